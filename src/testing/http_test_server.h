#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the tests of every HTTP client. It serves each connection on its
// own thread, keeps connections alive, answers "Expect: 100-continue", records every request, and can hang
// to let tests exercise limits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "testing/sockets.h"

namespace orv::testing {

class TestHttpServer {
 public:
  struct Request {
    std::string Method, Target;
    net::HttpHeaders Headers;
    std::string Body;
    std::string Header(std::string_view name) const {
      net::HttpResponse r;
      r.Headers = Headers;
      return r.Header(name);
    }
  };
  struct Reply {
    int Status = 200;
    net::HttpHeaders Headers{};
    std::string Body{};
    bool Hang = false;             // send nothing and wait until the client goes away
    bool HangAfterHeaders = false;  // send the headers and part of the body, then wait
    bool Close = false;            // close the connection after this reply
  };
  using Handler = std::function<Reply(const Request&)>;

  // A handler that gives every request the same reply.
  static Handler Always(Reply reply) {
    return [reply = std::move(reply)](const Request&) { return reply; };
  }

  struct Options {
    // Off: request bodies are read and thrown away as they arrive (recorded requests have none), so that a
    // benchmark in the same process measures only the client's memory.
    bool KeepBodies = true;
  };

  explicit TestHttpServer(Handler handler) : TestHttpServer(std::move(handler), Options()) {}
  TestHttpServer(Handler handler, Options options) : handler_(std::move(handler)), keepBodies_(options.KeepBodies) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe2(stop_, O_CLOEXEC) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestHttpServer() {
    (void)!write(stop_[1], "x", 1);  // never read: stays readable and wakes every poll
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (std::thread& t : conns) t.join();
    close(listen_);
    close(stop_[0]);
    close(stop_[1]);
  }

  // The server's address followed by path ("/upload").
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }
  // Bytes of request bodies received so far, kept or not.
  size_t BodyBytes() const { return bodyBytes_.load(); }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits until fd is readable; false when the server stops first.
  bool waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void acceptLoop() {
    for (;;) {
      if (!waitReadable(listen_)) return;
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_++;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] {
        serve(c);
        close(c);
      });
    }
  }

  void serve(int c) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(c, buf)) return;
      Request req;
      std::string_view head(buf.data(), end);
      size_t lineEnd = head.find("\r\n");
      std::string_view first = head.substr(0, lineEnd);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.Method = std::string(first.substr(0, sp1));
      req.Target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
      size_t contentLength = 0;
      bool expectContinue = false;
      while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        std::string_view line = head.substr(0, lineEnd);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::string value(line.substr(colon + 1));
        value.erase(0, value.find_first_not_of(' '));
        if (strcasecmp(name.c_str(), "Content-Length") == 0) contentLength = std::stoul(value);
        if (strcasecmp(name.c_str(), "Expect") == 0 && strcasecmp(value.c_str(), "100-continue") == 0)
          expectContinue = true;
        req.Headers.emplace_back(name, value);
      }
      buf.erase(0, end + 4);
      if (expectContinue && buf.size() < contentLength && !SendAll(c, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      if (keepBodies_) {
        while (buf.size() < contentLength)
          if (!readMore(c, buf)) return;
        req.Body = buf.substr(0, contentLength);
        buf.erase(0, contentLength);
        bodyBytes_ += contentLength;
      } else {
        for (size_t left = contentLength; left > 0;) {
          if (buf.empty() && !readMore(c, buf)) return;
          const size_t take = std::min(left, buf.size());
          buf.erase(0, take);
          left -= take;
          bodyBytes_ += take;
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      Reply reply = handler_(req);
      if (reply.Hang) {
        drainUntilClosed(c);
        return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.Status) + " Whatever\r\n";
      for (const auto& [k, v] : reply.Headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
      if (reply.Close) out += "Connection: close\r\n";
      out += "\r\n";
      if (reply.HangAfterHeaders) {
        SendAll(c, out + reply.Body.substr(0, reply.Body.size() / 2));
        drainUntilClosed(c);
        return;
      }
      if (!SendAll(c, out + reply.Body) || reply.Close) return;
    }
  }

  bool readMore(int c, std::string& buf) {
    if (!waitReadable(c)) return false;
    char chunk[16384];
    ssize_t n = recv(c, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void drainUntilClosed(int c) {
    std::string ignored;
    while (readMore(c, ignored)) ignored.clear();
  }

  Handler handler_;
  const bool keepBodies_;
  std::atomic<size_t> bodyBytes_{0};
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;  // guards conns_ and requests_
  std::vector<std::thread> conns_;
  std::vector<Request> requests_;
  std::thread acceptor_;
};

}  // namespace orv::testing
