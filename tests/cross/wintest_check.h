/* What the Windows test programs share: the pass and fail counts, the group
 * being checked (named in every failure), checks that print what failed,
 * the look-up of a DLL's exports by name, and the plain functions both
 * libraries export. Included by one source file
 * of each program. */
#ifndef QX5_WINTEST_CHECK_H
#define QX5_WINTEST_CHECK_H

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int passed = 0;
int failed = 0;
const char* currentGroup = "";

void check(bool ok, const std::string& what, int line)
{
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("FAILED [%s] line %d: %s\n", currentGroup, line, what.c_str());
    std::fflush(stdout);
}

#define CHECK(cond) check((cond), #cond, __LINE__)

std::string show(const char* text)
{
    return text ? std::string("\"") + text + "\"" : std::string("null");
}

void checkText(const char* actual, const char* expected, const char* what, int line)
{
    const bool same = (actual == nullptr || expected == nullptr)
                          ? actual == expected
                          : std::strcmp(actual, expected) == 0;
    check(same,
          same ? std::string(what)
               : std::string(what) + ": expected " + show(expected) + ", got " + show(actual),
          line);
}

#define CHECK_TEXT(actual, expected) checkText((actual), (expected), #actual, __LINE__)

/* The export `name` of `module`; a missing one counts as a failure. */
template <typename F>
F lookUp(HMODULE module, const char* name)
{
    FARPROC p = GetProcAddress(module, name);
    if (p == nullptr) {
        std::printf("FAILED: %s is not exported\n", name);
        ++failed;
    }
    return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

/* The plain functions both libraries export, the host contract's; each
 * program's own extras come after them. */
struct PlainApi {
    const char* (*getInterfaceName)();
    const char* (*getInterfaceVersion)();
    const char* (*openRemote)(const char*);
    int (*closeRemote)();
    const char* (*getRemoteSignature)();
    int (*getRemoteEepromAddress)();
    int (*getRemoteEepromSize)();
    int (*readRemote)(int, unsigned char*, int);
    int (*writeRemote)(int, const unsigned char*, int);
};

#define LOOK_UP_PLAIN(module, api, f) (api).f = lookUp<decltype((api).f)>((module), #f)

/* Looks up every function of PlainApi in `module`, by its export name. */
inline void bindPlain(HMODULE module, PlainApi& api)
{
    LOOK_UP_PLAIN(module, api, getInterfaceName);
    LOOK_UP_PLAIN(module, api, getInterfaceVersion);
    LOOK_UP_PLAIN(module, api, openRemote);
    LOOK_UP_PLAIN(module, api, closeRemote);
    LOOK_UP_PLAIN(module, api, getRemoteSignature);
    LOOK_UP_PLAIN(module, api, getRemoteEepromAddress);
    LOOK_UP_PLAIN(module, api, getRemoteEepromSize);
    LOOK_UP_PLAIN(module, api, readRemote);
    LOOK_UP_PLAIN(module, api, writeRemote);
}

} // namespace

#endif
