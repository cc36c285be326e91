#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "platform/network_interfaces.h"

namespace vm::app {
// The console banner: a box 50 characters wide with the local address and one line per network
// interface address.
std::string WelcomeMessage(const std::string& version, const std::string& port,
                           const std::vector<std::string>& addresses);
// Prints the banner with one "Network:" line per entry of `interfaces`, in their order.
void PrintWelcomeMessage(const std::string& port, const std::vector<platform::NetworkInterface>& interfaces);
// True as soon as a TCP connection to the port on the loopback host opens; false when the limit
// passes first.
bool WaitUntilReady(const std::string& port, std::chrono::milliseconds limit);
}  // namespace vm::app
