#pragma once
// The desktop side of the process on this platform: the single-instance guard, the debug console,
// the modal error box and the UI window in a browser. The tray is in platform/tray.h.
#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vm::platform {

// The host name that always means this machine.
inline constexpr const char* kLoopbackHost = "localhost";

// The guard's name: machine-wide, whatever the port or the user. VM_INSTANCE_NAME names another
// guard (tests run several servers side by side).
std::string GuardName();

// Takes the single-instance guard or ends the process with code 0 after asking the running
// instance on `port` to open its window. A restarted process (VM_RESTART_MODE "true") waits up to
// `restartWait` for the guard that the process it replaces still holds.
void CheckAndLock(const std::string& port, std::chrono::milliseconds restartWait = std::chrono::seconds(10));

// Tries to take the guard named `name` once; true when taken (held until the process ends).
bool TryTakeGuard(const std::string& name);

// The wake call of a second instance; answers the error text, empty on success.
std::string SendWakeCall(const std::string& url, std::chrono::milliseconds timeout);

// Opens a console for the process. On this platform the process writes to the terminal it was
// started from, so there is nothing to open.
void ShowConsole();
void RebindStdout();

// A modal error box; here the title and message go to standard error.
void FatalAlert(const std::string& title, const std::string& message);

// The window's own browser profile, under the working folder. A browser started on a profile of
// its own cannot hand the window over to a copy of itself already running for the user, so the
// process started is the window and ending it closes the window.
inline constexpr const char* kBrowserProfileDir = "data/browser_profile";

// The program names tried for a window without browser controls, in order.
const std::vector<std::string>& AppModeCandidates();

// The arguments a candidate is started with: the app-mode URL, the four switches and the profile.
std::vector<std::string> AppModeArguments(const std::string& url, const std::string& profileDir);

// Opens the URL in a browser window without browser controls on the profile `profileDir`, else in
// the default browser. Answers the error text, empty on success; `started` receives the pid of the
// app-mode browser, -1 when none was started.
std::string OpenURL(const std::string& url, const std::string& profileDir, pid_t* started = nullptr);

// Serialises opening and closing the UI window and leaves windows alone after a restart.
class BrowserManager {
 public:
  // `profileDir` relative to the working folder, or absolute.
  explicit BrowserManager(std::filesystem::path profileDir = kBrowserProfileDir);
  void Start(const std::string& url);
  void Close();

 private:
  std::filesystem::path profileDir_;
  std::mutex mu_;
  std::vector<pid_t> started_;
};

bool RestartMode();

}  // namespace vm::platform
