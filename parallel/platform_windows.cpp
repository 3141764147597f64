/* What the Windows build of the parallel library reports differently. */
#include "parallel_state.h"

const char interfaceVersion[] = "0.12";
int eepromSize = -1;
