#pragma once
// Network namespaces made by a test, so that what sends broadcasts or lists the machine's
// interfaces (discovery, the interface listing) never touches the host's network.
//
//   std::string why;
//   auto server = testsupport::NetNamespace::Create(&why);
//   auto boards = testsupport::NetNamespace::Create(&why);
//   if (!server || !boards) GTEST_SKIP() << why;
//   ASSERT_EQ(testsupport::ConnectVeth(*server, "vs", "10.77.0.5/24", *boards, "vb", "10.77.0.6/24"), "");
//   testsupport::InNamespace in(*server);  // this thread, and what it starts, now lives there
//
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2's `ip`. A namespace is anonymous: it
// goes when its object is gone and no process runs in it, also when the test crashes.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vm::testsupport {

class NetNamespace {
 public:
  // A new namespace holding only its loopback, which is up. nullptr and the reason when the
  // machine does not allow it.
  static std::unique_ptr<NetNamespace> Create(std::string* why) {
    if (IpPath().empty()) {
      if (why) *why = "no ip command (iproute2) on this machine";
      return nullptr;
    }
    int fd = -1;
    int err = 0;
    // unshare moves only the calling thread, so a short-lived thread makes the namespace and
    // leaves a handle to it behind.
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        err = errno;
        return;
      }
      fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (fd < 0) err = errno;
    }).join();
    if (fd < 0) {
      if (why) *why = std::string("cannot create a network namespace: ") + std::strerror(err);
      return nullptr;
    }
    std::unique_ptr<NetNamespace> ns(new NetNamespace(fd));
    if (std::string out = ns->Ip({"link", "set", "lo", "up"}); !out.empty()) {
      if (why) *why = "cannot set up the namespace's loopback: " + out;
      return nullptr;
    }
    return ns;
  }

  ~NetNamespace() { ::close(fd_); }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  int Fd() const { return fd_; }
  // A path any process of this machine can open to reach the namespace (while this object lives).
  std::string Path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

  // Runs `ip <args>` inside the namespace; answers "" on success, else what it printed (or why
  // it could not run).
  std::string Ip(const std::vector<std::string>& args) const {
    std::string out;
    int status = Run(args, &out);
    if (status == 0) return "";
    return out.empty() ? "ip exited with status " + std::to_string(status) : out;
  }
  // Runs `ip <args>` inside the namespace and answers what it printed.
  std::string IpOutput(const std::vector<std::string>& args) const {
    std::string out;
    Run(args, &out);
    return out;
  }

 private:
  explicit NetNamespace(int fd) : fd_(fd) {}

  static std::string IpPath() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(p, X_OK) == 0) return p;
    return {};
  }

  int Run(const std::vector<std::string>& args, std::string* out) const {
    std::string ip = IpPath();
    std::vector<std::string> argv = {ip};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipeFd[1], 1);
      ::dup2(pipeFd[1], 2);
      if (::setns(fd_, CLONE_NEWNET) != 0) _exit(125);
      ::execv(cargv[0], cargv.data());
      _exit(127);
    }
    ::close(pipeFd[1]);
    if (pid < 0) {
      ::close(pipeFd[0]);
      return -1;
    }
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out->append(buf, static_cast<size_t>(n));
    ::close(pipeFd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int fd_;
};

// Puts the calling thread into `ns` until destroyed. Sockets it opens, threads it starts and
// processes it forks from now on belong to the namespace; ones made before stay where they are.
class InNamespace {
 public:
  explicit InNamespace(const NetNamespace& ns) {
    old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = old_ >= 0 && ::setns(ns.Fd(), CLONE_NEWNET) == 0;
  }
  ~InNamespace() {
    if (old_ >= 0) {
      if (ok_) ::setns(old_, CLONE_NEWNET);
      ::close(old_);
    }
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool ok() const { return ok_; }

 private:
  int old_ = -1;
  bool ok_ = false;
};

// A veth pair: `aName` with `aCidr` in `a`, `bName` with `bCidr` in `b`, both up. Answers "" or
// what went wrong.
inline std::string ConnectVeth(const NetNamespace& a, const std::string& aName, const std::string& aCidr,
                               const NetNamespace& b, const std::string& bName, const std::string& bCidr) {
  std::string err = a.Ip({"link", "add", aName, "type", "veth", "peer", "name", bName, "netns", b.Path()});
  if (err.empty()) err = a.Ip({"addr", "add", aCidr, "dev", aName});
  if (err.empty()) err = b.Ip({"addr", "add", bCidr, "dev", bName});
  if (err.empty()) err = a.Ip({"link", "set", aName, "up"});
  if (err.empty()) err = b.Ip({"link", "set", bName, "up"});
  return err;
}

}  // namespace vm::testsupport
