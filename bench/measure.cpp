// Runs one command and prints "wall_seconds peak_rss_kB" for it alone.
//
//   measure [--stdout FILE] -- COMMAND [ARGS...]
//
// The clock starts just before the command is spawned and stops once it has been reaped, and the peak
// resident memory is the kernel's figure for that child (wait4), so no wrapper's own start-up is
// counted: a shell or /usr/bin/time in between costs several ms per run on a virtual machine, which for
// a run of a few tens of ms distorts a ratio. This process is small, so the child's figure (which
// includes what this process held when the child was made) is the command's own. Standard output goes
// to FILE (or is discarded), standard error is discarded. Exits 1 when the command fails.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  int i = 1;
  const char* out = "/dev/null";
  if (i + 1 < argc && std::strcmp(argv[i], "--stdout") == 0) {
    out = argv[i + 1];
    i += 2;
  }
  if (i < argc && std::strcmp(argv[i], "--") == 0) ++i;
  if (i >= argc) {
    std::fprintf(stderr, "usage: %s [--stdout FILE] -- COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[i], &actions, nullptr, argv + i, environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[i]);
    return 1;
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", argv[i]);
    return 1;
  }
  std::printf("%.4f %ld\n", wall, usage.ru_maxrss);
  return 0;
}
