/* The parallel library's module state and its values at load. */
#include "parallel_state.h"

int lp_baseport = 0;
const int portAddress[PORT_COUNT] = {0x378, 0x278, 0x3BC};
const char* const portNames[PORT_COUNT] = {"378", "278", "3BC"};
char portName[PORT_NAME_SIZE] = "";
char signature[SIGNATURE_SIZE] = {};
const int eepromAddress = 0;
bool portGranted = false;
