# The unplug scenario with the port left open across the second unplug: the
# kernel keeps the old minor until the last close and names the new adapter
# /dev/ttyUSB1; a scan must find it.
#@ ttyUSB0 packet,adr=4,layout=length,size=8192,pace=1
#@ timeout 300
exec bash "$(dirname "$0")/unplug.sh" open
