// The commands of qx5; each returns its exit code or throws Failure.
#pragma once

#include "tool.h"

namespace qx5 {

int commandInfo(const Options& options);
int commandRead(const Options& options);
int commandWrite(const Options& options);
int commandVerify(const Options& options);
int commandReset(const Options& options);
int commandPorts(const Options& options);
int commandDoctor(const Options& options);

} // namespace qx5
