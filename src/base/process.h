#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/event.h"

namespace orv::base {

// How a child ended.
struct ExitStatus {
  bool Exited = false;  // ended by exit(); Code holds the status
  int Code = 0;
  int Signal = 0;  // the signal that ended it, when !Exited
  bool CoreDumped = false;

  static ExitStatus FromWait(int waitStatus);
  bool Success() const { return Exited && Code == 0; }
  // "exit status 3", "signal: killed", "signal: terminated", "signal: segmentation fault (core dumped)".
  std::string Text() const;
  // Ok for exit status 0, otherwise an error whose text is Text().
  Result<> AsError() const;
};

// A started child process. The real one is made by a ProcessStarter; tests implement their own.
class Child {
 public:
  virtual ~Child() = default;
  virtual pid_t Pid() const = 0;
  // Fires once the child has ended and been reaped; Status() is valid from then on.
  virtual const Event& Exited() const = 0;
  virtual ExitStatus Status() const = 0;
  // Sends sig to the child. Fails (kNotFound) once the child has been reaped, so a reused process id
  // is never signalled. Non-blocking; any thread.
  virtual Result<> Signal(int sig) = 0;
  // Sends sig to the child's whole process group (the child was started with NewProcessGroup).
  // Members that outlive the child are still reached. Non-blocking; any thread.
  virtual Result<> SignalGroup(int sig) = 0;

  // Blocks until the child has ended (its exit status as an error, see ExitStatus::AsError) or ctx ends
  // (ctx's error; the child keeps running). Any thread.
  Result<> Wait(const Context& ctx) const;
};

// A file descriptor for one of the child's standard streams.
struct StdStream {
  static constexpr int kNull = -1;     // the null device
  static constexpr int kInherit = -2;  // the same descriptor as this process's
};

struct Command {
  // The program. A name without a slash is looked up on this process's PATH (LookPath).
  std::string Path{};
  // The argument vector, program name first; empty means {Path}.
  std::vector<std::string> Args{};
  // The complete environment as NAME=value entries; absent means this process's environment.
  std::optional<std::vector<std::string>> Env{};
  // A descriptor of this process, StdStream::kNull or StdStream::kInherit. The child gets a copy;
  // the caller keeps and closes its own.
  int Stdin = StdStream::kNull;
  int Stdout = StdStream::kNull;
  int Stderr = StdStream::kNull;
  // The child leads a new process group, so SignalGroup reaches everything it starts.
  bool NewProcessGroup = false;
  // Working directory; empty means this process's.
  std::string Dir{};
};

// Starts child processes; the seam where tests plug in fakes.
class ChildStarter {
 public:
  virtual ~ChildStarter() = default;
  // Starts cmd. Fails when the program cannot be found or executed; the text then names the program
  // (`exec: "name": executable file not found in $PATH`). Non-blocking; any thread.
  virtual Result<std::unique_ptr<Child>> Start(const Command& cmd) = 0;
};

// Starts real processes: no shell; every descriptor but the three standard streams is closed in the
// child; signal dispositions and mask are reset to their defaults. One waiter thread per child waits
// for that pid alone and fires Exited(). Destroying the Child waits for that thread, that is for the
// process to end: stop it first.
class ProcessStarter final : public ChildStarter {
 public:
  Result<std::unique_ptr<Child>> Start(const Command& cmd) override;
};

// Looks file up in the directories of this process's PATH, as a shell would; a name with a slash is
// checked as it stands. Fails with kNotFound: `exec: "file": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view file);
// The same, against the given PATH value.
Result<std::string> LookPathIn(std::string_view file, std::string_view pathList);

struct Pipe {
  Fd Read;
  Fd Write;
};
// A pipe whose two ends are close-on-exec. Fails only if the system call does.
Result<Pipe> MakePipe();

}  // namespace orv::base
