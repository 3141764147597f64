/* The virtual port's one lock. Every function of the model holds it for its
 * own duration, so threads may use the model at once. The model is plain
 * C++ without threads of its own; each build that links it supplies the
 * lock: vport_lock.cpp where the standard library has std::mutex, the
 * Windows stand-in driver library a lock of its system. Not recursive: no
 * function of the model calls another one that takes it. */
#ifndef QX5_VPORT_LOCK_H
#define QX5_VPORT_LOCK_H

namespace vport {

void lockModel();
void unlockModel();

} // namespace vport

#endif
