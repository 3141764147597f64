/* The few C++ runtime functions the in-process line needs, for the macOS
 * build: like the shipped library it links nothing but libSystem, so the
 * allocation operators, the guard of function-local statics and the
 * pure-virtual trap are defined here (libc++'s std::string members are
 * instantiated in the library itself: _LIBCPP_DISABLE_EXTERN_TEMPLATE).
 * Calls into the library come one at a time (the call lock), so a static's
 * guard needs no lock of its own. The operators are the library's own and
 * kept out of its export set (CMakeLists.txt). */
#include <stdlib.h>

#include <new>

void* operator new(size_t size)
{
    void* p = malloc(size ? size : 1);
    if (p == nullptr)
        abort(); /* no exceptions in this build */
    return p;
}

void* operator new[](size_t size)
{
    return operator new(size);
}

void operator delete(void* p) noexcept
{
    free(p);
}

void operator delete[](void* p) noexcept
{
    free(p);
}

void operator delete(void* p, size_t) noexcept
{
    free(p);
}

void operator delete[](void* p, size_t) noexcept
{
    free(p);
}

extern "C" {

/* The guard's first byte is set once the static is made. */
int __cxa_guard_acquire(unsigned long long* guard)
{
    return *reinterpret_cast<unsigned char*>(guard) == 0;
}

void __cxa_guard_release(unsigned long long* guard)
{
    *reinterpret_cast<unsigned char*>(guard) = 1;
}

void __cxa_guard_abort(unsigned long long*) {}

void __cxa_pure_virtual()
{
    abort();
}
}

/* The members libc++ keeps out of line in its own library, built here. */
#include <string>

template class std::basic_string<char>;
template std::string std::operator+(const char*, const std::string&);
