/* Formatting of 16-bit values for the debug trace. */
#include "hexword.h"

namespace {

char hexWordText[5] = "    ";

} // namespace

const char* hexWord(int value)
{
    static const char digits[] = "0123456789ABCDEF";
    const unsigned word = static_cast<unsigned>(value) & 0xFFFFu;
    for (int i = 0; i < 4; ++i)
        hexWordText[i] = digits[(word >> (12 - 4 * i)) & 0xF];
    hexWordText[4] = '\0';
    return hexWordText;
}
