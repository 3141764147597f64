// The serial library's own port listing, reached through its JNI entry point
// with a small JNIEnv of qx5's own that supports exactly the calls the
// listing makes (FindClass, NewObjectArray, NewStringUTF,
// SetObjectArrayElement, DeleteLocalRef). The listing opens and closes every
// candidate device, as it does for the Java host.
#pragma once

#include <string>
#include <vector>

namespace qx5 {

// False when the entry point is missing or returned null.
bool libraryPortNames(void* getPortNamesEntry, std::vector<std::string>& names);

} // namespace qx5
