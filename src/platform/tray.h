#pragma once
// The tray's menu and what its items do. This platform offers no tray that could show an icon, so
// the menu is kept as data, its four actions are plain functions anyone can call, and the tray
// loop is a wait until the shutdown path has run.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace vm {
class LifecycleService;
}

namespace vm::platform {

class BrowserManager;

// The icon's tooltip.
inline constexpr const char* kTrayTooltip = "VornaMarks System";
// Restart and Exit answer the click at once and ask for the stop this much later.
inline constexpr std::chrono::milliseconds kTrayStopDelay{200};
// Log viewers being started at once; a click beyond it opens nothing and logs a warning.
inline constexpr std::size_t kMaxLogOpeners = 4;
// The program that opens a file in the user's program for its type.
inline constexpr const char* kFileOpener = "xdg-open";

enum class TrayAction { OpenApp, Restart, OpenSystemLogs, Separator, Exit };

struct TrayMenuItem {
  std::string title;    // empty for the separator
  std::string tooltip;  // empty for the separator
  TrayAction action;
};

// The menu in its order: Open VornaMarks, Restart, Open System Logs, a separator, Exit.
const std::vector<TrayMenuItem>& TrayMenu();

// The folder of the running executable joined with data/logs/system.log.
std::filesystem::path LogPathBeside(const std::filesystem::path& executable);

class Tray {
 public:
  struct Options {
    // The running executable's path; empty: read from /proc/self/exe.
    std::function<Result<std::filesystem::path>()> executable;
    // Waits before Restart and Exit ask for the stop; answers false when `stop` was requested
    // meanwhile (the tray is going away). Empty: waits kTrayStopDelay.
    std::function<bool(std::stop_token)> pause;
  };

  // `port` is the tray's port: server.port, for the window's address.
  Tray(BrowserManager& browser, LifecycleService& lifecycle, std::string port, Options options = {});
  // Ends a pending pause without asking for the stop, and joins every task the tray started.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the item's action; the separator does nothing.
  void Activate(TrayAction action);
  // "Open VornaMarks": the UI window at the loopback address and the tray's port.
  void OpenApp();
  // "Restart" and "Exit": log their line and return at once; a background task asks the lifecycle
  // service for the stop kTrayStopDelay later. Only the first of them asks: the stop it starts
  // ends the process, and a second request would wait for a stop queue nobody empties again.
  void Restart();
  void Exit();
  // "Open System Logs": the executable's log file in the user's program for text files.
  void OpenSystemLogs();

  // The menu as it stands now ("Open System Logs" shows the file it opened).
  std::vector<TrayMenuItem> Items() const;
  std::string Tooltip(TrayAction action) const;
  const std::string& Port() const { return port_; }

 private:
  void HandStop(bool restart);
  void SetTooltip(TrayAction action, std::string tooltip);

  struct Opener {
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  BrowserManager& browser_;
  LifecycleService& lifecycle_;
  const std::string port_;
  Options options_;
  mutable std::mutex mu_;
  std::vector<TrayMenuItem> items_;
  bool stopHanded_ = false;
  std::list<std::unique_ptr<Opener>> openers_;  // each starts one viewer and waits for it to end
  std::jthread stopTask_;                       // the one hand-over of Restart or Exit
};

// Runs the tray's loop on the calling thread until `stop` is requested (the shutdown path has
// run). There is no tray on this platform: the loop is that wait, and the actions are called
// directly.
void RunTrayLoop(Tray& tray, std::stop_token stop);

}  // namespace vm::platform
