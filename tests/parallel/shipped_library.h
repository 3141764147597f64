/* The shipped Linux parallel library, loaded with dlopen as a host loads it,
 * with its exported plain functions looked up by name. Each instance loads
 * it afresh, so its module state starts from the values at load. */
#ifndef QX5_TESTS_SHIPPED_LIBRARY_H
#define QX5_TESTS_SHIPPED_LIBRARY_H

#include <dlfcn.h>

#include <gtest/gtest.h>

/* The direct path (ioperm and the port instructions) is x86's alone: the
 * other builds ask for no ioperm and go to the kernel's device at once. */
#if defined(__i386__) || defined(__x86_64__)
constexpr bool HAS_DIRECT_PATH = true;
#else
constexpr bool HAS_DIRECT_PATH = false;
#endif

struct ShippedLibrary {
    void* handle;
    explicit ShippedLibrary(const char* path = QX5_PARALLEL_LIBRARY)
        : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
    }
    ~ShippedLibrary()
    {
        if (handle)
            dlclose(handle);
    }
    ShippedLibrary(const ShippedLibrary&) = delete;
    ShippedLibrary& operator=(const ShippedLibrary&) = delete;

    template <typename F>
    F* get(const char* name) const
    {
        return handle ? reinterpret_cast<F*>(dlsym(handle, name)) : nullptr;
    }

    const char* (*openRemote)(const char*) = get<const char*(const char*)>("openRemote");
    int (*closeRemote)() = get<int()>("closeRemote");
    int (*readRemote)(int, unsigned char*, int) = get<int(int, unsigned char*, int)>("readRemote");
    int (*writeRemote)(int, const unsigned char*,
                       int) = get<int(int, const unsigned char*, int)>("writeRemote");
    const char* (*getRemoteSignature)() = get<const char*()>("getRemoteSignature");
    const char* (*getInterfaceVersion)() = get<const char*()>("getInterfaceVersion");
    int (*getRemoteEepromSize)() = get<int()>("getRemoteEepromSize");

    bool complete() const
    {
        return openRemote && closeRemote && readRemote && writeRemote && getRemoteSignature &&
               getInterfaceVersion && getRemoteEepromSize;
    }
};

#endif
