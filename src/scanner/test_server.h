#pragma once

// A one-request-at-a-time HTTP/1.1 server on 127.0.0.1 for tests: it records each request and answers
// with a fixed status, or holds the connection without answering.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace orv::scanner::testing_support {

struct RecordedRequest {
  std::string head;  // request line and headers
  std::string body;
};

class TestServer {
 public:
  explicit TestServer(int status, std::string body = "", bool answer = true)
      : status_(status), body_(std::move(body)), answer_(answer) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_, 8);
    thread_ = std::jthread([this] { serve(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  std::string URL(std::string_view path = "/upload") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    while (waitReadable(listen_)) {
      int conn = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
      close(conn);
    }
  }
  void handle(int conn) {
    std::string data;
    char buf[1 << 16];
    size_t headEnd = std::string::npos;
    size_t length = 0;
    while (waitReadable(conn)) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = data.substr(0, headEnd);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (size_t p = lower.find("content-length:"); p != std::string::npos)
          length = std::stoul(lower.substr(p + 15));
        if (lower.find("expect: 100-continue") != std::string::npos) {
          std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
          (void)!send(conn, cont.data(), cont.size(), MSG_NOSIGNAL);
        }
      }
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + length) break;
    }
    if (headEnd == std::string::npos) return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({data.substr(0, headEnd), data.substr(headEnd + 4, length)});
    }
    if (!answer_) {
      while (waitReadable(conn)) {
        if (read(conn, buf, sizeof buf) <= 0) return;
      }
      return;
    }
    std::string resp = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status_,
                                   body_.size(), body_);
    (void)!send(conn, resp.data(), resp.size(), MSG_NOSIGNAL);
  }

  int status_;
  std::string body_;
  bool answer_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // guards requests_
  std::vector<RecordedRequest> requests_;
  std::jthread thread_;
};

}  // namespace orv::scanner::testing_support
