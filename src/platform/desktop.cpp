/*
 * Handles the desktop side of the program: one running instance at a time, and a browser window as
 * its user interface. CheckAndLock either returns so that startup can go on, or asks the instance
 * already running to show itself and ends this process. BrowserManager opens the window through
 * OpenURL and remembers the process ids it started, under a mutex, so that Close signals only
 * those. Restart mode affects both halves: it makes the guard wait and keeps a second window from
 * opening.
 */
#include "platform/desktop.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "platform/process.h"

namespace vm::platform {
namespace {

// Reporting the full size tells curl that the data was consumed; without this callback curl would
// write the response to standard output.
size_t Discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

}  // namespace

bool RestartMode() {
  const char* v = std::getenv("VM_RESTART_MODE");
  return v && std::string(v) == "true";
}

std::string GuardName() {
  const char* v = std::getenv("VM_INSTANCE_NAME");
  if (v && *v) return v;
  return "VornaMarks_v5_5_Mutex";
}

bool TryTakeGuard(const std::string& name) {
  // An abstract Unix socket name is machine-wide (per network namespace), visible to every user,
  // and released by the kernel when the process ends, however it ends.
  static std::vector<int> held;
  // Close-on-exec keeps a launched browser from inheriting the socket, which would hold the name
  // after this process has ended.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // no guard can be made: go on without one
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string full = "VornaMarks-guard/" + name;
  // One byte is reserved for the leading zero that marks an abstract name. With Linux's 108-byte
  // sun_path, 107 bytes remain; the prefix takes 17, so a guard name counts up to its 90th byte.
  size_t len = std::min(full.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, full.data(), len);
  // The exact length matters: in an abstract name every byte within it counts, so passing the
  // whole structure would make the padding part of the name.
  socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), alen) != 0) {
    // Saved first, because close may overwrite errno. Only an address in use means that another
    // process holds the guard; any other failure lets the program go on without one.
    int err = errno;
    close(fd);
    return err != EADDRINUSE;
  }
  // Never closed, since closing the descriptor would release the name while the program is still
  // running.
  held.push_back(fd);
  return true;
}

// Returns an empty string on success and an error text otherwise. Only the transfer is judged, so
// a reply with any HTTP status counts as contact made.
std::string SendWakeCall(const std::string& url, std::chrono::milliseconds timeout) {
  CURL* c = curl_easy_init();
  if (!c) return "curl unavailable";
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps curl from using signals for its timeouts, which is required in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc == CURLE_OK) return {};
  return "Get \"" + url + "\": " + (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
}

void CheckAndLock(const std::string& port, std::chrono::milliseconds restartWait) {
  std::string name = GuardName();
  if (TryTakeGuard(name)) return;
  if (RestartMode()) {
    // The process this one replaces holds the guard until it exits, right after starting us.
    auto deadline = std::chrono::steady_clock::now() + restartWait;
    // Tries again every 50 ms until the old process has gone. If the deadline passes, this process
    // is treated like any second instance.
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (TryTakeGuard(name)) return;
    }
  }
  std::string url = std::string("http://") + kLoopbackHost + ":" + port + "/api/system/lifecycle/browser";
  std::printf("Instance already running. Sending wakeup call to %s\n", url.c_str());
  std::fflush(stdout);
  std::string err = SendWakeCall(url, std::chrono::seconds(3));
  if (!err.empty()) {
    std::printf("Failed to contact existing instance: %s\n", err.c_str());
    std::fflush(stdout);
  }
  std::fflush(stdout);
  // _Exit runs no destructors or exit handlers and need not flush stdio, hence the explicit
  // flushes before it.
  std::_Exit(0);
}

void ShowConsole() { RebindStdout(); }
void RebindStdout() {}

void FatalAlert(const std::string& title, const std::string& message) {
  std::fprintf(stderr, "%s\n%s\n", title.c_str(), message.c_str());
  std::fflush(stderr);
}

// In order of preference: OpenURL stops at the first one that starts.
const std::vector<std::string>& AppModeCandidates() {
  static const std::vector<std::string> c = {"microsoft-edge", "microsoft-edge-stable",
                                             "google-chrome",  "google-chrome-stable",
                                             "chromium",       "chromium-browser"};
  return c;
}

// A profile directory of its own makes the browser run as a separate process instead of handing
// the URL to one already open, so the started process id belongs to this window.
std::vector<std::string> AppModeArguments(const std::string& url, const std::string& profileDir) {
  return {"--app=" + url,   "--start-maximized",          "--disable-extensions",
          "--no-first-run", "--no-default-browser-check", "--user-data-dir=" + profileDir};
}

std::string OpenURL(const std::string& url, const std::string& profileDir, pid_t* started) {
  // Stays -1 on failure and for the system browser; only an app-mode window yields a process id
  // that can be closed later.
  if (started) *started = -1;
  const std::vector<std::string> args = AppModeArguments(url, profileDir);
  for (const auto& cand : AppModeCandidates()) {
    std::vector<std::string> argv{cand};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = SpawnProcess(argv, SpawnOptions{{}, false, true});
    if (pid.ok()) {
      log::Stderr("[Browser] Opened in app mode via: " + cand);
      if (started) *started = *pid;
      return {};
    }
  }
  log::Stderr("[Browser] App mode unavailable, falling back to system browser");
  auto pid = SpawnProcess({"xdg-open", url}, SpawnOptions{{}, false, true});
  if (!pid.ok()) return pid.error().Message();
  int status = 0;
  // xdg-open is a launcher, so its exit is waited for: this reaps the child and supplies the
  // status. An end by signal is reported as status 1.
  waitpid(*pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

BrowserManager::BrowserManager(std::filesystem::path profileDir) : profileDir_(std::move(profileDir)) {}

void BrowserManager::Start(const std::string& url) {
  std::lock_guard lk(mu_);
  // The window left from before the restart is reused and not recorded here, so Close does not end
  // it.
  if (RestartMode()) {
    log::Stderr("[BrowserManager] System restart detected. Reusing existing browser window.");
    return;
  }
  // The profile holds the window's cookies and session: the user's alone. A folder that cannot be
  // made is left to the browser to report.
  std::error_code ec;
  std::filesystem::path profile = std::filesystem::absolute(profileDir_, ec);
  // If the path cannot be made absolute, the one given is used as it stands.
  if (ec) profile = profileDir_;
  std::filesystem::create_directories(profile, ec);
  std::filesystem::permissions(profile, std::filesystem::perms::owner_all, ec);
  pid_t started = -1;
  std::string err = OpenURL(url, profile.string(), &started);
  if (!err.empty()) {
    log::Stderr("[BrowserManager] Failed to open browser: " + err);
    return;
  }
  if (started > 0) started_.push_back(started);
}

void BrowserManager::Close() {
  std::lock_guard lk(mu_);
  log::Stderr("[BrowserManager] Terminating UI windows...");
  // Only the windows this process opened are ours to close.
  for (pid_t pid : started_) {
    kill(pid, SIGTERM);
    // Reaps a child that has already ended without blocking on one that is still shutting down.
    waitpid(pid, nullptr, WNOHANG);
  }
  // Forgetting the ids keeps a second Close from signalling numbers the system may have given to
  // other processes.
  started_.clear();
}

}  // namespace vm::platform
