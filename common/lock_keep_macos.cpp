/* macOS keeps fork handlers after the library that registered them is
 * unloaded, and a later fork would call into unmapped code: once handlers
 * are registered, the library stays loaded until the process ends. */
#include "lock_platform.h"

#include <dlfcn.h>

void qx5KeepLoadedForForks()
{
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&qx5KeepLoadedForForks), &self) != 0 &&
        self.dli_fname != nullptr)
        dlopen(self.dli_fname, RTLD_NOLOAD | RTLD_NODELETE);
}
