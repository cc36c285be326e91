#pragma once
// What the parts of the native runtime share: the stop request, waiting, restarting, and the
// environment knobs a test sets.
#include <stdint.h>

#include <optional>
#include <string>

namespace vmstub {

// True once SIGTERM or SIGINT came.
bool StopRequested();
// Ends the program cleanly (exit status 0) when a stop was requested; every wait calls it.
void ExitIfStopRequested();
// Sleeps `ms` milliseconds in short steps, ending the program when a stop comes meanwhile.
void SleepMs(uint64_t ms);
// Starts the program again from the beginning: same executable, arguments and environment.
[[noreturn]] void Restart();

// The value of environment variable `name`, when set.
std::optional<std::string> Env(const std::string& name);
// The port a sketch's port `port` really uses: VM_STUB_PORT_<port> when set to a valid port.
uint16_t MappedPort(uint16_t port);
// The file named `name` under VM_STUB_STATE_DIR; empty when that is not set.
std::string StatePath(const std::string& name);

}  // namespace vmstub
