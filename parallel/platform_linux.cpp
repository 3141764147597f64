/* What the Linux build of the parallel library reports differently. */
#include "parallel_state.h"

const char interfaceVersion[] = "0.02";
int eepromSize = 0;
