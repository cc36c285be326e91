// The native board's program: setup() once, then loop() until SIGTERM / SIGINT, which end it
// cleanly between two steps of the sketch (or inside any wait).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Arduino.h"
#include "runtime.h"

namespace {

// volatile sig_atomic_t is the type a signal handler may portably write while normal code reads
// it.
volatile sig_atomic_t g_stop = 0;
std::vector<char*> g_argv;
// Zero point of millis() and micros(). The steady clock does not jump when the system time is set,
// and a restart takes a new value.
const auto g_boot = std::chrono::steady_clock::now();

// Just sets the flag: flushing and exiting are not allowed inside a handler, so
// ExitIfStopRequested() does them from normal code.
void OnStopSignal(int) { g_stop = 1; }

void FlushAll() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

namespace vmstub {

bool StopRequested() { return g_stop != 0; }

void ExitIfStopRequested() {
  if (g_stop == 0) return;
  FlushAll();
  std::exit(0);
}

void SleepMs(uint64_t ms) {
  // A fixed deadline, so neither interrupted naps nor the slicing add up to a longer wait. Slices
  // of at most 20 ms bound the delay until a stop is noticed: 50 ms is slept as about 20, 20 and
  // 10.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    ExitIfStopRequested();
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    const long step = left < 20000 ? static_cast<long>(left) : 20000L;
    timespec ts{0, step * 1000L};
    ::nanosleep(&ts, nullptr);
  }
}

void Restart() {
  // Text still in the stdio buffers would be lost when execv replaces the process.
  FlushAll();
  ::execv("/proc/self/exe", g_argv.data());
  // Reached only when execv fails, since on success it does not return.
  std::perror("restart: execv /proc/self/exe");
  std::_Exit(1);
}

std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Unset and set-but-empty stay distinct: the first has no value, the second is an empty string.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

uint16_t MappedPort(uint16_t port) {
  const auto v = Env("VM_STUB_PORT_" + std::to_string(port));
  if (!v || v->empty()) return port;
  char* end = nullptr;
  const unsigned long p = std::strtoul(v->c_str(), &end, 10);
  // Trailing text, 0 or a number above 65535 leaves the port unmapped. With
  // VM_STUB_PORT_4210=5210, port 4210 becomes 5210.
  if (*end != '\0' || p == 0 || p > 65535) return port;
  return static_cast<uint16_t>(p);
}

std::string StatePath(const std::string& name) {
  const auto dir = Env("VM_STUB_STATE_DIR");
  // An empty path tells the caller that no state directory is configured.
  if (!dir || dir->empty()) return {};
  return *dir + "/" + name;
}

}  // namespace vmstub

unsigned long millis() {
  // Lets a sketch that busy-waits on millis() still be stopped.
  vmstub::ExitIfStopRequested();
  return static_cast<unsigned long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_boot).count());
}

unsigned long micros() {
  return static_cast<unsigned long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_boot).count());
}

void delay(unsigned long ms) { vmstub::SleepMs(ms); }

void delayMicroseconds(unsigned int us) {
  // Split because tv_nsec must stay below one second: 1500000 us is 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(us / 1000000U), static_cast<long>(us % 1000000U) * 1000L};
  ::nanosleep(&ts, nullptr);
}

void yield() { vmstub::ExitIfStopRequested(); }

int main(int argc, char** argv) {
  g_argv.assign(argv, argv + argc);
  // execv needs a null-terminated list, and Restart() passes this one on.
  g_argv.push_back(nullptr);
  // Line buffering makes each line appear at once even when the output is a pipe. It is set before
  // setup() prints.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The flags stay zero, without SA_RESTART, so a blocking call is interrupted and the flag is
  // seen sooner.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  setup();
  for (;;) {
    vmstub::ExitIfStopRequested();
    loop();
    // A board's loop spins; a short pause keeps a polling sketch from taking a whole core.
    timespec ts{0, 500000L};
    ::nanosleep(&ts, nullptr);
  }
}
