#pragma once
// The one path by which the process stops or restarts, whatever asked for it: an operating-system
// signal, the tray, or POST /api/system/lifecycle.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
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
    // Closes the HTTP listener (open connections are served on); the stop's first step.
    std::function<void()> stopAccepting;
  };

  LifecycleService(Hooks hooks, std::vector<std::string> args);
  // Stops the signal watcher.
  ~LifecycleService();
  LifecycleService(const LifecycleService&) = delete;
  LifecycleService& operator=(const LifecycleService&) = delete;

  // Blocks SIGINT and SIGTERM in the calling thread (and every thread it starts afterwards) so
  // they are taken by the signal watcher alone. Call first thing in main.
  static void BlockStopSignals();
  // Starts the task that turns SIGINT and SIGTERM into stop requests.
  void WatchSignals();

  // An in-process request to leave (restart true: start the executable again). Waits while an
  // earlier request is still queued.
  void Shutdown(bool restart);
  // The same request `delay` from now, on a task the service owns, so that an answer can go out
  // first. The service's destructor ends such a task whether it is still waiting or not.
  void ShutdownAfter(std::chrono::milliseconds delay, bool restart);
  // Blocks until the first stop request, then runs the first half of the shutdown path: the log
  // line of its cause, "SYSTEM_SHUTDOWN", the switch-off of timed outputs, the 1 s pause and the
  // HTTP server's stop. Answers whether a restart was asked for. The caller then stops the
  // services in its order and calls Finish.
  bool WaitShutdown();
  // The end of the shutdown path: a restart starts the new process; otherwise the UI windows are
  // closed and "Server exited gracefully. Goodbye!" is logged. Ends the process with code 0 (1
  // when a restart cannot start).
  [[noreturn]] void Finish(bool restart);
  bool RestartPending() const { return restartPending_.load(); }

  // Starts the same executable with the same arguments and VM_RESTART_MODE=true appended to the
  // environment, then ends this process; never returns.
  [[noreturn]] void ExecuteRestart();

 private:
  Hooks hooks_;
  std::vector<std::string> args_;  // all but the program path
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<int> signal_;         // the stop queue (capacity 1)
  std::optional<bool> internalExit_;  // the in-process queue (capacity 1)
  std::atomic<bool> restartPending_{false};
  std::jthread signals_;  // the signal watcher
  std::mutex delayedMu_;
  std::vector<std::jthread> delayed_;  // ShutdownAfter's tasks; last, so they end first
};

}  // namespace vm
