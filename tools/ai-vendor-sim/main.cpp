// ai-vendor-sim: the AI vendors' stand-in next to a running server, for trying the assistant by
// hand (VM_OPENAI_BASE_URL, VM_ANTHROPIC_BASE_URL, VM_GEMINI_BASE_URL or a configured base URL
// pointed at it, VM_CA_FILE at the CA of its certificate).
//
//   ai-vendor-sim [--cert FILE.pem --key FILE.pem] [--port PORT] [--reply TEXT]...
//
// Without a certificate it speaks plain HTTP (a local Ollama server). --reply gives the pieces of
// every reply. Prints "HTTPS <port>" (or "HTTP <port>") and runs until SIGTERM/SIGINT or until
// standard input reaches its end, as board-sim does.

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ai_vendor_sim.h"
#include "stand_in_args.h"
#include "stop_wait.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "ai-vendor-sim: " << why << "\n"
            << "usage: ai-vendor-sim [--cert FILE.pem --key FILE.pem] [--port PORT] [--reply TEXT]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key;
  int port = 0;
  std::vector<std::string> pieces;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a != "--cert" && a != "--key" && a != "--port" && a != "--reply") return Usage("unknown argument " + a);
    if (i + 1 >= argc) return Usage(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--cert") cert = v;
    if (a == "--key") key = v;
    if (a == "--reply") pieces.push_back(v);
    if (a == "--port" && !vm::tools::ParsePort(v, port)) return Usage("--port: not a port");
  }
  vm::aisim::Options options{.port = static_cast<unsigned short>(port)};
  if (std::string why = vm::tools::ReadTlsIdentity(cert, key, options.tls); !why.empty()) return Usage(why);

  // Before the server's threads start, which inherit the blocked stop signals.
  const int sigFd = vm::tools::BlockStopSignals();
  if (sigFd < 0) return Usage(std::string("signalfd: ") + std::strerror(errno));

  vm::aisim::VendorSim sim(std::move(options));
  if (!sim.Ok()) {
    std::cerr << "ai-vendor-sim: " << sim.Error() << "\n";
    return 1;
  }
  if (!pieces.empty())
    for (auto vendor : {vm::aisim::Vendor::kOpenAI, vm::aisim::Vendor::kAnthropic, vm::aisim::Vendor::kGemini})
      sim.SetScript(vendor, {.pieces = pieces});
  std::cout << (cert.empty() ? "HTTP " : "HTTPS ") << sim.Port() << std::endl;

  vm::tools::WaitForStop(sigFd);
  return 0;
}
