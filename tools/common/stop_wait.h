#pragma once
// How a tool run beside the server (board-sim, stand-in) waits for its end: SIGTERM or SIGINT,
// or the end of standard input when that is a pipe, a socket or a terminal, so that a launcher
// that dies takes the tool with it. A standard input on /dev/null or a file is not watched, so a
// launcher that silences the child still keeps it alive.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vm::tools {

// Blocks the stop signals in the calling thread, which every thread started later inherits, and
// answers a descriptor that takes them; -1 when none could be made (errno tells why). Call it
// before any thread starts.
inline int BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
}

// Waits until a stop signal arrives on `signals` or a watched standard input ends.
inline void WaitForStop(int signals) {
  struct stat st {};
  const bool watchStdin =
      ::fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDIN_FILENO));
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int n = ::poll(fds, watchStdin ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (watchStdin && fds[1].revents) {
      char buf[512];
      const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

}  // namespace vm::tools
