/*
 * Carries out the tray menu's actions without an icon: Activate routes each action to the browser,
 * the lifecycle service or a log viewer. Restart and Exit share HandStop, which pauses and then
 * asks for the shutdown on a background thread, so the caller returns at once. Each log viewer
 * gets its own thread, kept in a list that later calls prune and the destructor empties. One mutex
 * guards the menu items, the hand-over flag and that list, and no thread is joined while it is
 * held.
 */
#include "platform/tray.h"

#include <sys/wait.h>

#include <condition_variable>
#include <system_error>

#include "core/log.h"
#include "platform/desktop.h"
#include "platform/lifecycle.h"
#include "platform/process.h"

namespace vm::platform {
namespace {

// The link does not depend on the working directory or argv[0]. The error_code overload turns a
// failed read into a Result instead of an exception.
Result<std::filesystem::path> ReadExecutable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  return exe;
}

// Nothing notifies `cv` and the predicate stays false, so only the timeout or a stop request ends
// the wait. A stop after 50 of the 200 ms returns false at once.
bool WaitStopDelay(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, kTrayStopDelay, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

const std::vector<TrayMenuItem>& TrayMenu() {
  static const std::vector<TrayMenuItem> menu = {
      {"Open VornaMarks", "Opens the web interface in the browser", TrayAction::OpenApp},
      {"Restart", "Restart the system (Hard Restart)", TrayAction::Restart},
      {"Open System Logs", "Opens the log file in your text editor", TrayAction::OpenSystemLogs},
      {"", "", TrayAction::Separator},
      {"Exit", "Safely stop and exit the program", TrayAction::Exit},
  };
  return menu;
}

// For /opt/app/server this gives /opt/app/data/logs/system.log.
std::filesystem::path LogPathBeside(const std::filesystem::path& executable) {
  return executable.parent_path() / "data" / "logs" / "system.log";
}

Tray::Tray(BrowserManager& browser, LifecycleService& lifecycle, std::string port, Options options)
    : browser_(browser),
      lifecycle_(lifecycle),
      port_(std::move(port)),
      options_(std::move(options)),
      items_(TrayMenu()) {
  // Filled in here because calling an empty std::function throws.
  if (!options_.executable) options_.executable = ReadExecutable;
  if (!options_.pause) options_.pause = WaitStopDelay;
}

Tray::~Tray() {
  if (stopTask_.joinable()) {
    // The request must precede the join: it cuts the pause short. If the pause is already over,
    // the join lasts until Shutdown returns.
    stopTask_.request_stop();
    stopTask_.join();
  }
  std::list<std::unique_ptr<Opener>> openers;
  {
    std::lock_guard lk(mu_);
    openers.swap(openers_);
  }
  // A viewer cannot be hurried: each task ends when its opener has.
  for (auto& o : openers) o->thread.join();
}

void Tray::Activate(TrayAction action) {
  switch (action) {
    case TrayAction::OpenApp:
      return OpenApp();
    case TrayAction::Restart:
      return Restart();
    case TrayAction::OpenSystemLogs:
      return OpenSystemLogs();
    case TrayAction::Exit:
      return Exit();
    case TrayAction::Separator:
      return;
  }
}

void Tray::OpenApp() { browser_.Start(std::string("http://") + kLoopbackHost + ":" + port_); }

void Tray::Restart() {
  log::Info("System Restart triggered from Tray Menu");
  HandStop(true);
}

void Tray::Exit() {
  log::Info("System Shutdown triggered from Tray Menu");
  HandStop(false);
}

void Tray::HandStop(bool restart) {
  std::string failure;
  {
    std::lock_guard lk(mu_);
    // The first choice stands: a Restart clicked during Exit's pause is dropped.
    if (stopHanded_) return;
    try {
      stopTask_ = std::jthread([this, restart](std::stop_token stop) {
        if (options_.pause(stop)) lifecycle_.Shutdown(restart);
      });
      // Set only once the thread exists, since its constructor may throw.
      stopHanded_ = true;
    } catch (const std::system_error& e) {
      failure = e.what();  // not handed over: a later click tries again
    }
  }
  if (!failure.empty()) log::Error("Tray action failed to start", {{"error", failure}});
}

void Tray::OpenSystemLogs() {
  auto exe = options_.executable();
  if (!exe.ok()) {
    log::Error("Failed to get executable path", {{"error", exe.error()}});
    return;
  }
  const std::string path = LogPathBeside(*exe).string();
  // SetTooltip locks `mu_` itself, so it has to run before the locked block below.
  SetTooltip(TrayAction::OpenSystemLogs, "File: " + path);
  // The line keeps the wording of the desktop it was first written for.
  log::Info("Opening log file via ShellExecute", {{"path", path}});

  std::list<std::unique_ptr<Opener>> finished;  // joined below, outside the lock
  std::size_t running = 0;
  std::string failure;
  {
    std::lock_guard lk(mu_);
    for (auto it = openers_.begin(); it != openers_.end();) {
      if ((*it)->done.load()) {
        // `it++` steps on before the node changes lists; afterwards the iterator would walk
        // `finished`.
        finished.splice(finished.end(), openers_, it++);
      } else {
        ++it;
      }
    }
    // Counted after pruning: with four entries and one done, this is 3 and a new viewer may start.
    running = openers_.size();
    if (running < kMaxLogOpeners) {
      auto opener = std::make_unique<Opener>();
      // The thread keeps this raw pointer. It stays valid because the Opener lives on the heap and
      // is joined before it is destroyed.
      Opener* self = opener.get();
      try {
        // The path is one argument and no shell sees it. The opener's result is ignored; waiting
        // for it keeps it from lingering as a zombie.
        opener->thread = std::jthread([self, path] {
          auto pid = SpawnProcess({kFileOpener, path}, SpawnOptions{{}, false, true});
          if (pid.ok()) waitpid(*pid, nullptr, 0);
          // Set last, also when the spawn failed, so joining an opener marked done hardly waits.
          self->done.store(true);
        });
        openers_.push_back(std::move(opener));
      } catch (const std::system_error& e) {
        failure = e.what();
      }
    }
  }
  for (auto& o : finished) o->thread.join();
  if (running >= kMaxLogOpeners) {
    log::Warn("Log viewer not opened: earlier ones are still starting", {{"running", static_cast<double>(running)}});
  } else if (!failure.empty()) {
    log::Error("Tray action failed to start", {{"error", failure}});
  }
}

std::vector<TrayMenuItem> Tray::Items() const {
  std::lock_guard lk(mu_);
  return items_;
}

std::string Tray::Tooltip(TrayAction action) const {
  std::lock_guard lk(mu_);
  for (const auto& item : items_)
    if (item.action == action) return item.tooltip;
  return {};
}

void Tray::SetTooltip(TrayAction action, std::string tooltip) {
  std::lock_guard lk(mu_);
  for (auto& item : items_)
    if (item.action == action) item.tooltip = tooltip;
}

void RunTrayLoop(Tray&, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // Returns at once if the stop was requested before the call.
  cv.wait(lk, stop, [] { return false; });
}

}  // namespace vm::platform
