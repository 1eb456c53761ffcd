/*
 * Exercises child processes from start to reaping, mostly with real programs, and also covers
 * program lookup and the fake child. A typical test fills a Command, gives it to a ProcessStarter
 * and follows the child through its Exited event, its Status and Wait. Tests that read output
 * depend on one order: the parent closes its own copy of the pipe's write end before reading,
 * since end of file comes only when no writer is left.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "testing/process_fake.h"
#include "base/select.h"
#include "base/timer.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

// Reads fd until end of file or until the limit passes; the test then fails instead of hanging.
std::string readAll(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  int flags = fcntl(fd, F_GETFL);
  // In non-blocking mode an empty pipe makes read return -1 at once, so the loop reaches the clock
  // check instead of sleeping inside read.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return out;
    // Reached only when a read brought no data; a steady flow of output is not cut off by the
    // limit.
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "no end of file within the limit; read so far: " << out;
      return out;
    }
    // A short pause between polls of a non-blocking pipe; only tests do this.
    std::this_thread::sleep_for(2ms);
  }
}

struct Started {
  std::unique_ptr<Child> child;
  std::string output;
};

// Runs /bin/sh -c script with stdout and stderr on one pipe and waits for it.
Started runShell(const std::string& script, std::optional<std::vector<std::string>> env = std::nullopt) {
  // The write end serves as both stdout and stderr, so the output keeps the order in which the
  // script wrote it.
  auto pipe = MakePipe();
  EXPECT_TRUE(pipe);
  // Args starts with the program's own name, as argv does; the script is the operand of -c.
  Command cmd{.Path = "/bin/sh", .Args = {"sh", "-c", script}, .Env = std::move(env)};
  cmd.Stdout = pipe->Write.Get();
  cmd.Stderr = pipe->Write.Get();
  ProcessStarter starter;
  auto child = starter.Start(cmd);
  EXPECT_TRUE(child) << child.error().Text();
  pipe->Write.Reset();  // the child holds the only write end now
  // The output is drained before the wait below: a child that fills the pipe would block in its
  // write and never exit. Braced initialisers run left to right, so the child is moved into s
  // first.
  Started s{std::move(*child), readAll(pipe->Read.Get())};
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  EXPECT_TRUE(s.child->Exited().Wait(ctx));
  cancel();
  return s;
}

// The inputs are raw wait statuses. W_EXITCODE(3, 0) puts the exit code in the second byte, 3 << 8
// = 768, while a bare signal number in the low seven bits means death by that signal. Number 40 is
// a real-time signal without a name of its own, so its text falls back to the number.
TEST(ExitStatus, TextLikeTheScanAndFalcoLogsExpect) {
  struct Case {
    int wait;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {W_EXITCODE(0, 0), "exit status 0"},
           {W_EXITCODE(3, 0), "exit status 3"},
           {W_EXITCODE(255, 0), "exit status 255"},
           {SIGKILL, "signal: killed"},
           {SIGTERM, "signal: terminated"},
           {SIGINT, "signal: interrupt"},
           {SIGSEGV | WCOREFLAG, "signal: segmentation fault (core dumped)"},
           {40, "signal: signal 40"},
       })
    EXPECT_EQ(ExitStatus::FromWait(c.wait).Text(), c.want);
  // Only the conversion to a Result is checked here: status 0 becomes success, status 3 an error
  // with the same text.
  EXPECT_TRUE(ExitStatus::FromWait(0).AsError());
  auto err = ExitStatus::FromWait(W_EXITCODE(3, 0)).AsError();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "exit status 3");
}

TEST(Process, ExitStatusEnvironmentAndSharedOutput) {
  // Env holds nothing but FOO, so an unset HOME shows that the list replaces the parent's
  // environment. Stdin is not set in the Command, and read must meet end of file at once rather
  // than wait for input.
  Started s = runShell("echo \"out=$FOO home=${HOME-unset}\"; echo err >&2; read x || echo stdin-empty; exit 3",
                       std::vector<std::string>{"FOO=bar baz"});
  EXPECT_EQ(s.output, "out=bar baz home=unset\nerr\nstdin-empty\n");
  EXPECT_EQ(s.child->Status().Text(), "exit status 3");
  // The wait itself works; the error carries the child's non-zero exit.
  auto waited = s.child->Wait(Background());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "exit status 3");
  // Reaped: the pid may belong to someone else now, so it is never signalled again.
  auto sig = s.child->Signal(SIGTERM);
  ASSERT_FALSE(sig);
  EXPECT_TRUE(sig.error().Is(Code::kNotFound));
}

TEST(Process, OnlyTheStandardStreamsReachTheChild) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // A descriptor without O_CLOEXEC survives exec, so "closed" for the fourth number shows that the
  // starter kept it from the child.
  Started s = runShell("for fd in 0 1 2 " + std::to_string(leaked) +
                       "; do if [ -e /proc/self/fd/$fd ]; then echo open; else echo closed; fi; done");
  close(leaked);
  EXPECT_EQ(s.output, "open\nopen\nopen\nclosed\n");
}

// A signal mask is inherited through fork and exec. If the starter left it alone, SIGTERM would
// stay pending in the child and sleep would run its full 30 seconds, past the 10 second limit.
TEST(Process, SignalsReachAChildOfAThreadThatBlocksThem) {
  // The programs block SIGTERM for their signal task before starting any child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  ProcessStarter starter;
  auto child = starter.Start({.Path = "sleep", .Args = {"sleep", "30"}});
  // Restored before the first assertion, so that a failed start does not leave SIGTERM blocked for
  // later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE((*child)->Signal(SIGTERM));
  Timer limit{10s};
  // Index 0 is the child and 1 the timer. After a timeout the SIGKILL lets the unbounded wait
  // below finish.
  if (SelectFirst({&(*child)->Exited(), &limit}) == 1) {
    ADD_FAILURE() << "SIGTERM did not end the child";
    (void)(*child)->Signal(SIGKILL);
  }
  ASSERT_TRUE((*child)->Exited().Wait(Background()));
  EXPECT_EQ((*child)->Status().Text(), "signal: terminated");
}

TEST(Process, GroupSignalReachesGrandchildren) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  ProcessStarter starter;
  // A non-interactive shell has no job control, so the background sleep stays in the shell's
  // process group. The closing wait keeps the shell alive until the signal comes.
  Command cmd{.Path = "/bin/sh", .Args = {"sh", "-c", "sleep 30 & echo started; wait"}, .NewProcessGroup = true};
  cmd.Stdout = pipe->Write.Get();
  auto child = starter.Start(cmd);
  ASSERT_TRUE(child) << child.error().Text();
  pipe->Write.Reset();
  char buf[8];
  ASSERT_EQ(read(pipe->Read.Get(), buf, 8), 8);  // "started\n": the grandchild exists
  EXPECT_EQ(getpgid((*child)->Pid()), (*child)->Pid());
  ASSERT_TRUE((*child)->SignalGroup(SIGKILL));
  // The grandchild held the pipe too: end of file means it is gone as well.
  EXPECT_EQ(readAll(pipe->Read.Get()), "");
  ASSERT_TRUE((*child)->Exited().Wait(Background()));
  EXPECT_EQ((*child)->Status().Text(), "signal: killed");
}

TEST(Process, WaitGivesUpWithTheContextAndTheChildKeepsRunning) {
  ProcessStarter starter;
  auto child = starter.Start({.Path = "sleep", .Args = {"sleep", "30"}});
  ASSERT_TRUE(child);
  // 20 ms against a 30 second sleep: the deadline passes first by a wide margin.
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto waited = (*child)->Wait(ctx);
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(Code::kDeadlineExceeded));
  // Giving up on the wait must neither end nor reap the child; the second Wait below still
  // collects its status.
  EXPECT_FALSE((*child)->Exited().Fired());
  ASSERT_TRUE((*child)->Signal(SIGKILL));
  auto killed = (*child)->Wait(Background());
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Text(), "signal: killed");
  EXPECT_FALSE((*child)->SignalGroup(SIGKILL));  // not started as a group leader
}

TEST(Process, StartFailuresNameTheProgram) {
  ProcessStarter starter;
  auto missing = starter.Start({.Path = "orvane-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"orvane-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(missing.error().Is(Code::kNotFound));
  auto absent = starter.Start({.Path = "/nonexistent/falco"});
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().Text().find("/nonexistent/falco"), std::string::npos) << absent.error().Text();
  EXPECT_TRUE(absent.error().Is(Code::kNotFound));
  // The program exists, so the failure can only come from the working directory.
  auto dir = starter.Start({.Path = "/bin/sh", .Dir = "/nonexistent-dir"});
  EXPECT_FALSE(dir);
}

TEST(LookPath, SearchesEachDirectoryInOrder) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/orv-lookpath-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string plain = dir + "/plain", tool = dir + "/tool";
  close(open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));  // not executable
  close(open(tool.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
  struct Case {
    std::string file, path, want;  // want "" means an error
  };
  // Directories are tried from left to right and one that does not exist is passed over:
  // "/nonexistent:" + dir still finds tool. The file plain exists but lacks the execute bit, so it
  // is refused both by search and by full path.
  for (const Case& c : std::initializer_list<Case>{
           {"tool", "/nonexistent:" + dir, tool},
           {"tool", dir + ":/usr/bin", tool},
           {"plain", dir, ""},
           {"tool", "", ""},
           {"tool", "relative/dir", ""},
           {tool, "", tool},  // a name with a slash is taken as it stands
           {plain, "/usr/bin", ""},
           {"sh", "/usr/bin:/bin", "/usr/bin/sh"},
       }) {
    auto got = LookPathIn(c.file, c.path);
    EXPECT_EQ(got ? *got : "", c.want) << c.file << " in " << c.path;
  }
  unlink(plain.c_str());
  unlink(tool.c_str());
  rmdir(dir.c_str());
}

TEST(FakeChild, StandsInForAChildThatObeysSIGTERM) {
  testing::FakeStarter starter;
  starter.Make = [](const Command&) {
    auto c = std::make_unique<testing::FakeChild>(77);
    // Only SIGTERM ends this fake; other signals leave it running.
    c->OnSignal = [](testing::FakeChild& self, int sig) {
      if (sig == SIGTERM) self.Kill(SIGTERM);
    };
    return c;
  };
  auto child = starter.Start({.Path = "/opt/falco"});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->Signal(SIGTERM));
  auto waited = (*child)->Wait(Background());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "signal: terminated");
  // The fake has ended by now, so signalling it fails as it does for a reaped child.
  EXPECT_FALSE((*child)->Signal(SIGKILL));
  starter.FailNext(Error("exec: \"falco\": executable file not found in $PATH", Code::kNotFound));
  EXPECT_FALSE(starter.Start({.Path = "falco"}));
  // Two starts, one of them failed: the failed one is recorded as well.
  EXPECT_EQ(starter.Commands().size(), 2u);
}

}  // namespace
}  // namespace orv::base
