/* glibc forgets a library's fork handlers when the library is unloaded, so
 * the library may be unloaded as usual. */
#include "lock_platform.h"

void qx5KeepLoadedForForks() {}
