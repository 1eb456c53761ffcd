#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace orv::testing_support {

// A strict YAML 1.2 reader for tests: ruamel.yaml (Debian's python3-ruamel.yaml) in one Python process
// kept for the life of the reader. yaml-cpp, which Falco uses, lets through characters that YAML forbids
// (U+007F, U+FFFE, C1 controls) and reads some line breaks differently; a file that both read the same
// way is one any YAML reader takes. Every scalar comes back as a string, as Falco's rules loader takes
// them. Not thread-safe; one document at a time.
class StrictYamlReader {
 public:
  StrictYamlReader() {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], STDIN_FILENO);
      dup2(fromChild[1], STDOUT_FILENO);
      execl("/usr/bin/python3", "python3", "-c", kScript, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    // A reader that died must show as a failed Load, not end the test process.
    signal(SIGPIPE, SIG_IGN);
  }
  ~StrictYamlReader() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  StrictYamlReader(const StrictYamlReader&) = delete;
  StrictYamlReader& operator=(const StrictYamlReader&) = delete;

  struct Outcome {
    bool ok = false;
    std::string text;  // the document as JSON when ok, else the reader's complaint
  };

  // Reads one YAML document (bytes as they would be in the file).
  Outcome Load(std::string_view yaml) {
    if (pid_ <= 0) return {false, "the strict YAML reader could not be started"};
    std::string request = std::to_string(yaml.size()) + "\n";
    request.append(yaml);
    if (!writeAll(request)) return {false, "the strict YAML reader is gone (is python3-ruamel.yaml installed?)"};
    std::string header;
    char c;
    while (readExact(&c, 1) && c != '\n') header += c;
    if (header.empty() || header[0] == 'E') {
      return {false, header.empty() ? "the strict YAML reader is gone (is python3-ruamel.yaml installed?)"
                                    : readBody(header.substr(1))};
    }
    return {true, readBody(header.substr(1))};
  }

 private:
  static constexpr const char* kScript = R"PY(
import sys, json
from ruamel.yaml import YAML
yaml = YAML(typ="base", pure=True)
inp, out = sys.stdin.buffer, sys.stdout.buffer
while True:
    line = inp.readline()
    if not line:
        break
    data = inp.read(int(line))
    try:
        reply, kind = json.dumps(yaml.load(data), ensure_ascii=True), b"O"
    except Exception as e:
        reply, kind = type(e).__name__ + ": " + str(e), b"E"
    body = reply.encode("utf-8", "backslashreplace")
    out.write(kind + str(len(body)).encode() + b"\n" + body)
    out.flush()
)PY";

  bool writeAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = write(in_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool readExact(char* buf, size_t len) {
    while (len > 0) {
      ssize_t n = read(out_, buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  std::string readBody(const std::string& length) {
    std::string body(std::stoul(length), '\0');
    if (!readExact(body.data(), body.size())) return "the strict YAML reader is gone";
    return body;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

}  // namespace orv::testing_support
