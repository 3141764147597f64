/* Debug trace of the Windows build: each text is one OutputDebugStringA
 * call with no line ending added. */
#include <windows.h>

#include "hexword.h"
#include "port_io.h"

void trace_text(const char* text)
{
    OutputDebugStringA(text);
}

void trace_word(int value)
{
    OutputDebugStringA(hexWord(value));
}
