/*
 * Starts child programs with posix_spawn and reports how they end. Start resolves the program,
 * turns the Command into argument, environment and descriptor lists, spawns, and hands the pid to
 * a ProcessChild. That object's waiter thread waits for the exit, reaps the child, stores the
 * status and then fires the event that Child::Wait blocks on. Reaping and Signal share a lock,
 * which keeps a signal from reaching a reused pid. FromWait and Text turn the raw wait status into
 * the wording callers see.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/task.h"

extern char** environ;

namespace orv::base {
namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

class ProcessChild final : public Child {
 public:
  // The thread starts in the body, when every member is constructed, because it may use the lock,
  // the event and the status at once.
  ProcessChild(pid_t pid, bool group) : pid_(pid), group_(group) {
    waiter_ = Go("wait-" + std::to_string(pid), [this] { waitForExit(); });
  }

  pid_t Pid() const override { return pid_; }
  const Event& Exited() const override { return exited_; }
  ExitStatus Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }

  // kill() is held under the lock on purpose: it is what keeps the reaping (and so the reuse of the pid)
  // from slipping in between the check and the signal. kill() does not block.
  Result<> Signal(int sig) override {
    std::lock_guard lock(mu_);
    if (reaped_) return Fail(Error("process already finished", Code::kNotFound));
    if (kill(pid_, sig) != 0) return Fail(Error::FromErrno("signal process " + std::to_string(pid_), errno));
    return {};
  }

  Result<> SignalGroup(int sig) override {
    // Without NewProcessGroup no group is known to carry the number pid_. Unlike Signal, this has
    // no reaped_ check, because members may outlive the leader.
    if (!group_) return Fail(Error("process " + std::to_string(pid_) + " does not lead a process group"));
    // The group id stays taken while any member lives, so it cannot name someone else's group then;
    // once every member is gone the kernel answers ESRCH.
    if (kill(-pid_, sig) != 0)
      return Fail(Error::FromErrno("signal process group " + std::to_string(pid_), errno));
    return {};
  }

 private:
  void waitForExit() {
    // Wait without reaping first, so Signal() can never hit a recycled pid.
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, which keeps its pid taken. This long wait runs
    // without the lock, so Signal and Status work meanwhile; the waitpid below then finds the
    // child already ended and holds the lock only briefly.
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mu_);
      int st = 0;
      pid_t r;
      while ((r = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
      }
      // If waitpid fails, the status stays unknown, but the child still counts as reaped and the
      // event still fires, so waiters are not left hanging.
      status_ = r == pid_ ? ExitStatus::FromWait(st) : ExitStatus{};
      reaped_ = true;
    }
    // Fires after the status is stored, because Child::Wait reads Status() as soon as it wakes.
    exited_.Fire();
  }

  const pid_t pid_;
  const bool group_;
  Event exited_;
  mutable std::mutex mu_;  // guards reaped_ and status_
  bool reaped_ = false;
  ExitStatus status_;
  Task waiter_;  // last: joined before the members it uses are destroyed
};

bool isExecutable(const std::string& path, int* err) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  // AT_EACCESS tests with the effective ids, which execution goes by, rather than the real ids.
  if ((st.st_mode & 0111) == 0 || faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// Cleans up on every return from Start. The flags are needed because destroying an object whose
// init failed or never ran is undefined. The copies must stay open until posix_spawn has returned.
struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false, haveAttr = false;
  std::vector<Fd> copies;
  ~SpawnResources() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<Pipe> MakePipe() {
  int fds[2];
  // Setting the flag within the call leaves no moment in which a program started by another thread
  // could inherit the ends.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

ExitStatus ExitStatus::FromWait(int waitStatus) {
  ExitStatus s;
  // With Linux's encoding, 768 is exit status 3, and 139 is 128 + 11, signal 11 with a core dump.
  // Anything else leaves the defaults, which read as unknown.
  if (WIFEXITED(waitStatus)) {
    s.Exited = true;
    s.Code = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    s.Signal = WTERMSIG(waitStatus);
    s.CoreDumped = WCOREDUMP(waitStatus);
  }
  return s;
}

std::string ExitStatus::Text() const {
  if (Exited) return "exit status " + std::to_string(Code);
  if (Signal == 0) return "exit status unknown";
  const char* name = signalName(Signal);
  std::string text = "signal: " + (name != nullptr ? std::string(name) : "signal " + std::to_string(Signal));
  if (CoreDumped) text += " (core dumped)";
  return text;
}

Result<> ExitStatus::AsError() const {
  if (Success()) return {};
  return Fail(Error(Text()));
}

Result<> Child::Wait(const Context& ctx) const {
  if (auto r = Exited().Wait(ctx); !r) return r;
  return Status().AsError();
}

Result<std::string> LookPathIn(std::string_view file, std::string_view pathList) {
  const std::string quoted = "exec: \"" + std::string(file) + "\"";
  // Reported only for a name with a slash. In the search below, a candidate that is missing or not
  // executable is passed over, and the final error is the same not-found text.
  int err = ENOENT;
  if (file.find('/') != std::string_view::npos) {
    if (isExecutable(std::string(file), &err)) return std::string(file);
    return Fail(Error::FromErrno(quoted, err));
  }
  if (!file.empty()) {
    for (;;) {
      size_t colon = pathList.find(':');
      // "/bin::/opt" tries /bin, then the current directory for the empty entry, then /opt.
      // Without a colon, substr takes the whole rest and the loop ends after it.
      std::string dir(pathList.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + std::string(file);
      if (isExecutable(candidate, &err)) {
        // A program found through a relative PATH entry depends on the working directory; refuse it.
        if (!dir.starts_with('/'))
          return Fail(Error(quoted + ": cannot run executable found relative to current directory"));
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      pathList = pathList.substr(colon + 1);
    }
  }
  return Fail(Error(quoted + ": executable file not found in $PATH", Code::kNotFound));
}

Result<std::string> LookPath(std::string_view file) {
  const char* path = std::getenv("PATH");
  return LookPathIn(file, path != nullptr ? path : "");
}

Result<std::unique_ptr<Child>> ProcessStarter::Start(const Command& cmd) {
  std::string path = cmd.Path;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return Fail(found.error());
    path = *found;
  }
  // Without Args, argv[0] stays the name as the caller gave it: Path "ls" may run /bin/ls but
  // still passes "ls".
  std::vector<std::string> args = cmd.Args.empty() ? std::vector<std::string>{cmd.Path} : cmd.Args;
  std::vector<char*> argv;
  // argv points into these strings, as envp does into envCopy, so neither vector may change or go
  // away before posix_spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  char** envArg = environ;
  // An Env that is present but empty gives the child an empty environment; only an absent one
  // passes on this process's.
  if (cmd.Env) {
    envCopy = *cmd.Env;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  SpawnResources res;
  auto failed = [&](int err) { return Fail(Error::FromErrno("start " + path, err)); };
  if (int rc = posix_spawn_file_actions_init(&res.actions); rc != 0) return failed(rc);
  res.haveActions = true;
  if (int rc = posix_spawnattr_init(&res.attr); rc != 0) return failed(rc);
  res.haveAttr = true;

  const int streams[3] = {cmd.Stdin, cmd.Stdout, cmd.Stderr};
  for (int slot = 0; slot < 3; ++slot) {
    int src = streams[slot];
    int rc = 0;
    if (src == StdStream::kInherit) continue;
    if (src == StdStream::kNull) {
      rc = posix_spawn_file_actions_addopen(&res.actions, slot, "/dev/null", slot == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      // Copy each source above the standard slots first, so that no dup2 below overwrites a source
      // another slot still needs (stdout onto stderr and back, for instance). dup2 then clears the
      // copy's close-on-exec flag in the child.
      int copy = fcntl(src, F_DUPFD_CLOEXEC, 3);
      if (copy < 0) return failed(errno);
      res.copies.emplace_back(copy);
      rc = posix_spawn_file_actions_adddup2(&res.actions, copy, slot);
    }
    if (rc != 0) return failed(rc);
  }
  // Actions run in the order added, so this must follow the dup2 calls, whose sources are copies
  // numbered 3 or higher.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&res.actions, 3); rc != 0) return failed(rc);
  // The child changes directory before the program is executed, so a relative Path with a slash,
  // such as ./tool, is found from Dir.
  if (!cmd.Dir.empty())
    if (int rc = posix_spawn_file_actions_addchdir_np(&res.actions, cmd.Dir.c_str()); rc != 0) return failed(rc);

  // The programs block SIGTERM and SIGINT for their signal task; the child must start with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&res.attr, &none);
  posix_spawnattr_setsigdefault(&res.attr, &all);
  if (cmd.NewProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means the child's own pid becomes the group id, which SignalGroup's kill(-pid_)
    // relies on.
    posix_spawnattr_setpgroup(&res.attr, 0);
  }
  posix_spawnattr_setflags(&res.attr, flags);

  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, path.c_str(), &res.actions, &res.attr, argv.data(), envArg); rc != 0)
    return failed(rc);
  return std::unique_ptr<Child>(std::make_unique<ProcessChild>(pid, cmd.NewProcessGroup));
}

}  // namespace orv::base
