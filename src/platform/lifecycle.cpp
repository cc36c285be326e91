/*
 * Turns an operating-system signal or an in-process request into one ordered shutdown or restart.
 * Both kinds of request land in single-slot queues guarded by one mutex, and WaitShutdown sleeps
 * until either is filled, then runs the hooks. BlockStopSignals has to run before other threads
 * start, WatchSignals after it, and Finish last, because it ends the process.
 */
#include "platform/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "platform/process.h"

extern char** environ;

namespace vm {

LifecycleService::LifecycleService(Hooks hooks, std::vector<std::string> args)
    : hooks_(std::move(hooks)), args_(std::move(args)) {}

LifecycleService::~LifecycleService() {
  // The loop runs until a stop is requested, so the request comes before the join, which then
  // waits for about one 200 ms slice at most.
  signals_.request_stop();
  if (signals_.joinable()) signals_.join();
}

void LifecycleService::BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

void LifecycleService::WatchSignals() {
  if (signals_.joinable()) return;
  signals_ = std::jthread([this](std::stop_token stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Waits in slices, so the owner can stop the watcher.
    const timespec slice{0, 200 * 1000 * 1000};
    while (!stop.stop_requested()) {
      // Gives -1 when the slice passes without a signal, and the loop then looks at the stop token
      // again. The signals must be blocked in all threads, or their default action would end the
      // process before this call takes them.
      const int sig = sigtimedwait(&set, nullptr, &slice);
      if (sig < 0) continue;
      std::unique_lock lk(mu_);
      // The queue holds one signal; a later one finding it full is dropped: the stop it asks for
      // is under way already.
      if (signal_.has_value()) continue;
      signal_ = sig;
      cv_.notify_all();
    }
  });
}

void LifecycleService::Shutdown(bool restart) {
  // Stored before the request is queued, so the waiter that wakes up reads the right flag.
  restartPending_.store(restart);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !internalExit_.has_value(); });
  internalExit_ = true;
  cv_.notify_all();
}

void LifecycleService::ShutdownAfter(std::chrono::milliseconds delay, bool restart) {
  std::lock_guard guard(delayedMu_);
  delayed_.emplace_back([this, delay, restart](std::stop_token stop) {
    std::unique_lock lk(mu_);
    // Serves as a sleep that can be cancelled: the predicate is always false, so notifications for
    // other waiters don't cut the delay short. A cancelled task leaves the restart flag untouched.
    if (cv_.wait_for(lk, stop, delay, [] { return false; }) || stop.stop_requested()) return;
    restartPending_.store(restart);
    if (!cv_.wait(lk, stop, [&] { return !internalExit_.has_value(); })) return;
    internalExit_ = true;
    cv_.notify_all();
  });
}

bool LifecycleService::WaitShutdown() {
  std::optional<int> sig;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return signal_.has_value() || internalExit_.has_value(); });
    // When both queues are filled the signal names the cause in the log, while the return value
    // still comes from the restart flag.
    if (signal_) sig = signal_;
  }
  if (sig) {
    const char* name = *sig == SIGINT ? "interrupt" : *sig == SIGTERM ? "terminated" : strsignal(*sig);
    log::Info("OS signal received: initiating graceful shutdown...", {{"signal", std::string(name)}});
  } else {
    log::Info("Internal lifecycle signal received: initiating graceful shutdown...");
  }
  if (hooks_.stopAccepting) hooks_.stopAccepting();
  if (hooks_.announce) hooks_.announce(restartPending_.load());
  if (hooks_.switchOffOutputs) hooks_.switchOffOutputs();
  // Only the listener is closed so far, so open connections are still served during this second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (hooks_.stopServer) {
    std::string err = hooks_.stopServer(std::chrono::seconds(5));
    if (!err.empty()) log::Error("Server forced to shutdown", {{"error", err}});
  }
  return restartPending_.load();
}

void LifecycleService::Finish(bool restart) {
  if (restart) {
    log::Info("🚀 System RESTART initiated...");
    ExecuteRestart();
  }
  if (hooks_.closeWindows) hooks_.closeWindows();
  log::Info("Server exited gracefully. Goodbye!");
  // _Exit runs no destructors and flushes no streams, so the log and standard output are flushed
  // by hand.
  log::Flush();
  std::fflush(stdout);
  std::_Exit(0);
}

void LifecycleService::ExecuteRestart() {
  std::error_code ec;
  // The link names the running executable whatever the working folder or the name it was started
  // by.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    log::Fatal("Restart failed: could not get executable path", {{"error", ec.message()}});
  }
  std::string path = exe.string();
  std::vector<std::string> argv;
  argv.push_back(path);
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("VM_RESTART_MODE=true");
  log::Info("Spawning new process on Windows...", {{"path", path}});

  // The new process must not inherit this one's sockets and files: it opens its own.
  auto pid = platform::SpawnProcess(argv, platform::SpawnOptions{env, true, false});
  if (!pid.ok()) log::Fatal("Restart failed to start new process", {{"error", pid.error()}});
  std::printf("New process started. Exiting current one.\n");
  std::fflush(stdout);
  log::Flush();
  std::_Exit(0);
}

}  // namespace vm
