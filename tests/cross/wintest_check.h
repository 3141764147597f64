/* What the Windows test programs share: the pass and fail counts, the group
 * being checked (named in every failure), checks that print what failed,
 * and the look-up of a DLL's exports by name. Included by one source file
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

} // namespace

#endif
