/* The virtual port's lock in the fuzz build: the fuzzer runs one thread, so
 * the model needs none, and a mutex on every port access would be most of
 * an input's cost. */
#include "vport_lock.h"

namespace vport {

void lockModel() {}

void unlockModel() {}

} // namespace vport
