# Sourced by the real-kernel runners (tests/kernel/run, tests/kernel/arm64/run)
# on this machine. The checkout, the build and the scenario's folder reach
# the guest on 9p shares of their own, mounted under /run/qx5 (a tmpfs of
# the guest) whatever their paths here: a checkout under /tmp or /run
# (which the guest replaces) or inside a folder other users cannot enter is
# reached all the same.

# kernel_share TAG DIR: QEMU's -virtfs value of a read-only share of DIR
# (QEMU's options double a comma inside a value).
kernel_share() { echo "local,path=${2//,/,,},mount_tag=$1,security_model=none,readonly=on,multidevs=remap"; }

# kernel_shares SRC BUILD SCENARIO RESULTS: the shares of the checkout, of
# the build the guest runs and, when it lies outside the checkout, of the
# scenario's folder. Sets shares (QEMU's options) and guest_scenario (the
# scenario's path in the guest) and writes RESULTS/shares, the "TAG DIR"
# lines the guest's init mounts.
kernel_shares() {
  local src=$1 build=$2 scenario=$3 results=$4
  shares=(-virtfs "$(kernel_share qx5src "$src")" -virtfs "$(kernel_share qx5build "$build")")
  printf '%s\n' "qx5src /run/qx5/src" "qx5build /run/qx5/build" >"$results/shares"
  case $scenario in
    "$src"/*) guest_scenario=/run/qx5/src/${scenario#"$src"/} ;;
    *)
      shares+=(-virtfs "$(kernel_share qx5scen "$(dirname "$scenario")")")
      echo "qx5scen /run/qx5/scenario" >>"$results/shares"
      guest_scenario=/run/qx5/scenario/$(basename "$scenario") ;;
  esac
}

# kernel_build_private BUILD: whether users other than the build's owner
# cannot read some of it (made with umask 077), object files aside.
kernel_build_private() {
  [ -n "$(find "$1" \( -name CMakeFiles -o -path "$1/kernel" \) -prune -o \
          \( -type d ! -perm -o=rx -o -type f ! -name '*.o' ! -perm -o=r \) -print -quit)" ]
}

# kernel_preload WORK LIBRARY...: sets preload, LD_PRELOAD's value naming
# the libraries in order. LD_PRELOAD splits at spaces and colons: a library
# whose path has them is named through a link in the folder WORK.
kernel_preload() {
  local work=$1 f
  shift
  preload=
  for f in "$@"; do
    if [[ $f == *[\ :]* ]]; then
      [[ $work != *[\ :]* ]] || { echo "neither $f nor $work can be named in LD_PRELOAD" >&2; exit 1; }
      ln -s "$f" "$work/$(basename "$f")"
      f=$work/$(basename "$f")
    fi
    preload+=${preload:+:}$f
  done
}

