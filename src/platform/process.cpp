/*
 * Starts another program by fork and exec and reports an exec failure to the caller as an error.
 * The child sends its errno through a pipe that a successful exec closes, so the parent's read
 * returns either the error or end of file.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vm::platform {

Result<pid_t> SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return Error("exec: no command");
  // exec wants mutable char pointers, so they point into local copies, which must not change
  // before the fork.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = options.env;
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // A close-on-exec pipe tells the parent whether exec succeeded.
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + strerror(errno));
  const pid_t parentPid = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    return Error(std::string("fork: ") + strerror(e));
  }
  if (pid == 0) {
    if (options.parentDeathSignal != 0) {
      prctl(PR_SET_PDEATHSIG, options.parentDeathSignal);
      // The parent may have gone between fork and prctl.
      if (getppid() != parentPid) _exit(127);
    }
    // Marks the descriptors instead of closing them, because the pipe must stay writable until
    // exec. The loop stands in where the system call fails.
    if (syscall(SYS_close_range, 3u, UINT_MAX, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (options.silence) {
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
    }
    // The signal mask survives exec, so without this the child would inherit a blocked SIGINT and
    // SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (options.useEnv) {
      execvpe(cargv[0], cargv.data(), cenv.data());
    } else {
      execvp(cargv[0], cargv.data());
    }
    int e = errno;
    ssize_t w = write(pipefd[1], &e, sizeof e);
    (void)w;
    _exit(127);
  }
  // While the parent held its own write end, the read below would never reach end of file.
  close(pipefd[1]);
  int err = 0;
  ssize_t n = read(pipefd[0], &err, sizeof err);
  close(pipefd[0]);
  if (n > 0) {
    // Reaps the failed child so that it doesn't stay as a zombie.
    waitpid(pid, nullptr, 0);
    if (err == ENOENT && argv[0].find('/') == std::string::npos)
      return Error("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    return Error("fork/exec " + argv[0] + ": " + strerror(err));
  }
  return pid;
}

}  // namespace vm::platform
