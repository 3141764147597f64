// The macOS port facts' folder walk, on its own so that it runs on Linux
// against a folder a test makes.
#pragma once

#include <string>
#include <vector>

namespace qx5 {

// "<folder>/cu.usbserial..." for each entry of `folder` whose name begins
// with "cu.usbserial", in the folder's order (the serial library's scan and
// listing on macOS); nothing is opened.
std::vector<std::string> usbSerialEntries(const std::string& folder);

// 0, or the errno of stat/access of `path` (nothing is opened).
int deviceCheckAt(const std::string& path);

} // namespace qx5
