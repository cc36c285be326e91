#pragma once
// The desktop side of the process on this platform: the single-instance guard, the debug console,
// the modal error box, the UI window in a browser, and the tray loop.
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <sys/types.h>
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

// Opens the URL in a browser window without browser controls, else in the default browser.
// Answers the error text, empty on success.
std::string OpenURL(const std::string& url);

// Serialises opening and closing the UI window and leaves windows alone after a restart.
class BrowserManager {
 public:
  void Start(const std::string& url);
  void Close();

 private:
  std::mutex mu_;
  std::vector<pid_t> started_;
};

// Runs the tray's loop on the calling thread until `stop` is requested (the shutdown path has
// run). There is no tray on this platform: the loop is that wait.
void RunTrayLoop(const std::string& port, std::stop_token stop);

bool RestartMode();

}  // namespace vm::platform
