#pragma once
// Stand-in programs for the ones the server starts (a browser, the file opener): small shell
// scripts in a folder of their own that record how they were started. Put the folder alone on
// PATH; the scripts call their tools by absolute path.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vm::testsupport {

// True when the process has ended: gone, or a zombie nobody has reaped yet.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

// Polls `done` until it holds or `limit` passes; answers whether it held. For what another process
// does in its own time, such as a stand-in writing its record.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// True when `pid` runs with `marker` in its environment.
inline bool HasEnvMarker(pid_t pid, const std::string& marker) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry == marker) return true;
  return false;
}

class StandIns {
 public:
  explicit StandIns(std::filesystem::path dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }
  // Ends every stand-in still running.
  ~StandIns() {
    for (const auto& name : names_) {
      // Only our own stand-in: its pid may have been given to another process since.
      pid_t pid = Pid(name);
      if (pid > 0 && !ProcessEnded(pid) && HasEnvMarker(pid, Marker(name))) ::kill(pid, SIGKILL);
    }
  }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }

  // Writes the program `name`: it records its pid, then its arguments (one a line, the file
  // appearing whole), then stays running when `stay` is set.
  void Add(const std::string& name, bool stay) {
    names_.push_back(name);
    const std::string base = (dir_ / name).string();
    std::ofstream out(dir_ / name, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "echo $$ > '" << base << ".pid'\n"
        << "printf '%s\\n' \"$@\" > '" << base << ".args.part'\n"
        << "/bin/mv '" << base << ".args.part' '" << base << ".args'\n";
    if (stay) out << "export '" << Marker(name) << "'\nexec /bin/sleep 600\n";
    out.close();
    std::filesystem::permissions(dir_ / name, std::filesystem::perms(0755));
  }

  bool Ran(const std::string& name) const { return std::filesystem::exists(dir_ / (name + ".args")); }

  // The arguments the program was started with; empty before it ran.
  std::vector<std::string> Args(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".args"));
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  pid_t Pid(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".pid"));
    long pid = -1;
    in >> pid;
    return in ? static_cast<pid_t>(pid) : -1;
  }

 private:
  std::string Marker(const std::string& name) const { return "VM_STAND_IN=" + (dir_ / name).string(); }

  std::filesystem::path dir_;
  std::vector<std::string> names_;
};

}  // namespace vm::testsupport
