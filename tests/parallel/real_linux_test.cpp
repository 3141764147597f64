/* The shipped Linux library, loaded with dlopen as a host would load it.
 * On this machine ioperm is refused, so every probe must fail before any
 * port instruction (one without the grant would kill this process). */
#include <dlfcn.h>
#include <sys/io.h>

#include <gtest/gtest.h>

namespace {

struct Library {
    void* handle = dlopen(QX5_PARALLEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ~Library()
    {
        if (handle)
            dlclose(handle);
    }
    template <typename F>
    F* get(const char* name) const
    {
        return reinterpret_cast<F*>(dlsym(handle, name));
    }
};

TEST(RealLinuxBuild, RefusedGrantMakesEveryOpenFailWithoutTouchingAPort)
{
    if (ioperm(0x378, 2, 1) == 0) {
        ioperm(0x378, 2, 0);
        GTEST_SKIP() << "this machine grants I/O ports; no real port is probed by a test";
    }
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto open = lib.get<const char*(const char*)>("openRemote");
    auto read = lib.get<int(int, unsigned char*, int)>("readRemote");
    auto write = lib.get<int(int, const unsigned char*, int)>("writeRemote");
    auto sig = lib.get<const char*()>("getRemoteSignature");
    auto close = lib.get<int()>("closeRemote");
    auto version = lib.get<const char*()>("getInterfaceVersion");
    auto size = lib.get<int()>("getRemoteEepromSize");
    ASSERT_TRUE(open && read && write && sig && close && version && size);

    EXPECT_EQ(open(nullptr), nullptr);
    for (const char* name : {"378", "0x278", "3BC", "zz"})
        EXPECT_EQ(open(name), nullptr) << name;
    unsigned char buffer[8] = {};
    EXPECT_EQ(read(2, buffer, 8), -5);
    EXPECT_EQ(write(0, buffer, 8), -5);
    EXPECT_EQ(sig(), nullptr);
    EXPECT_EQ(close(), 1);
    EXPECT_STREQ(version(), "0.02");
    EXPECT_EQ(size(), 0);
}

} // namespace
