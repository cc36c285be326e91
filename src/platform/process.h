#pragma once
#include <sys/types.h>
#include <string>
#include <vector>

#include "core/error.h"

namespace vm::platform {

struct SpawnOptions {
  // The new process's environment ("NAME=value"); empty: this process's environment.
  std::vector<std::string> env;
  bool useEnv = false;
  // Point standard input, output and error at /dev/null instead of sharing this process's.
  bool silence = false;
  // Signal the child receives when this process ends (0: none), so a helper process such as the
  // broker never outlives the server. The kernel ties it to the spawning thread: spawn such a
  // child from a thread that lives as long as the process (the main thread).
  int parentDeathSignal = 0;
};

// Starts a program (looked up on PATH when the name holds no "/") without waiting for it. The
// child inherits none of this process's sockets or files beyond the standard three and starts
// with no signal blocked. Fails when the program could not be started (exec's error).
Result<pid_t> SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace vm::platform
