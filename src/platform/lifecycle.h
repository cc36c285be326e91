#pragma once
// The one path by which the process stops or restarts, whatever asked for it: an operating-system
// signal, the tray, or POST /api/system/lifecycle.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vm {

class LifecycleService {
 public:
  struct Hooks {
    // Stops the HTTP server gracefully within the limit; answers the error text, empty on success.
    std::function<std::string(std::chrono::milliseconds)> stopServer;
    // Closes the UI windows.
    std::function<void()> closeWindows;
    // Publishes "SYSTEM_SHUTDOWN" with the restart flag.
    std::function<void(bool restart)> announce;
    // Switches off what the server itself promised to switch off (timed runs in flight, armed
    // auto-offs that fall due meanwhile), within a few seconds; runs before the HTTP server stops.
    std::function<void()> switchOffOutputs;
    // Stops the child processes the server runs (the broker) before a restart starts the new
    // process, which needs their ports, and before the process ends.
    std::function<void()> stopChildren;
  };

  LifecycleService(Hooks hooks, std::vector<std::string> args);

  // Blocks SIGINT and SIGTERM in the calling thread (and every thread it starts afterwards) so
  // they are taken by the signal watcher alone. Call first thing in main.
  static void BlockStopSignals();
  // Starts the task that turns SIGINT and SIGTERM into stop requests.
  void WatchSignals();

  // An in-process request to leave (restart true: start the executable again).
  void Shutdown(bool restart);
  // Blocks until the first stop request, then runs the shutdown path; never returns.
  [[noreturn]] void WaitShutdown();
  bool RestartPending() const { return restartPending_.load(); }

  // Starts the same executable with the same arguments and VM_RESTART_MODE=true appended to the
  // environment, then ends this process; never returns.
  [[noreturn]] void ExecuteRestart();

 private:
  Hooks hooks_;
  std::vector<std::string> args_;  // all but the program path
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> signal_;        // the stop queue (capacity 1)
  std::optional<bool> internalExit_; // the in-process queue (capacity 1)
  std::atomic<bool> restartPending_{false};
};

}  // namespace vm
