#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/error.h"

namespace vm::platform {

struct SpawnOptions {
  // The new process's environment ("NAME=value"); empty: this process's environment.
  std::vector<std::string> env;
  bool useEnv = false;
  // Point standard input, output and error at /dev/null instead of sharing this process's.
  bool silence = false;
};

// Starts a program (looked up on PATH when the name holds no "/") without waiting for it. The
// child inherits none of this process's sockets or files beyond the standard three and starts
// with no signal blocked. Fails when the program could not be started (exec's error).
Result<pid_t> SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace vm::platform
