// Drives the event-forwarding benchmarks (bench/run_event_bench.sh runs them):
//   event_bench serve PORT                 the proxy with one route to a sender that accepts at once
//   event_bench agent PORT ENDPOINT        the proxy routing to a batch client, as the agent wires them
//   event_bench cloud PORT [DELAY_MS]      a stand-in cloud that counts the alerts it receives
//   event_bench post PORT ALERT N CONNS    posts N copies of an alert, each with its own sequence number
// serve, agent and cloud run until SIGTERM or SIGINT and then print their figures on standard output.
// EVENT_BENCH_NO_LOG=1 makes serve drop its log lines (to see what logging costs).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "net/gzip.h"
#include "net/http_client.h"
#include "base/logger.h"
#include "base/signals.h"
#include "base/task.h"
#include "base/select.h"
#include "base/timer.h"
#include "batchclient/client.h"
#include "net/http_server.h"
#include "intake/proxy.h"

namespace {

using namespace orv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Peak and current resident set of this process, in kB.
std::pair<long, long> rssKb() {
  // A line such as "VmHWM:   12345 kB" loses its six-character label, then stol skips the blanks
  // and stops before the unit, giving 12345. A figure whose line is absent stays 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  long hwm = 0, rss = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) hwm = std::stol(line.substr(6));
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
  }
  return {hwm, rss};
}

// Runs until SIGTERM or SIGINT; returns the context that ends then.
struct Stopper {
  // The callback captures this, so a Stopper must stay where it was built; each mode that uses one
  // keeps it as a local. The context and cancelFn are filled in before the watcher starts, because
  // a signal may arrive at once.
  Stopper() {
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx.emplace(c);
    cancelFn = cancel;
    watcher = base::SignalWatcher::Start([this](int) { cancelFn(); }).value();
  }
  std::optional<base::Context> ctx;
  base::CancelFunc cancelFn;
  // Declared last so that it is destroyed first, while the cancelFn its callback uses still
  // exists.
  std::unique_ptr<base::SignalWatcher> watcher;
};

// Accepts each event without keeping it, so serve measures the proxy and not a sender. The counter
// is atomic because sends may come from several threads; relaxed order is enough for a plain
// tally.
class Discard : public intake::EventSender {
 public:
  base::Result<> Close(const base::Context&) override { return {}; }
  base::Result<> SendContext(const base::Context&, std::string) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // Returning true reports the event as taken; the string is left untouched.
  bool TrySend(std::string&) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<long> count{0};
};

int serve(int port) {
  Stopper stop;
  // Done before the proxy is created, so its start-up lines are dropped too.
  if (std::getenv("EVENT_BENCH_NO_LOG")) base::SetLogDestinations({});
  // Shared with the route, so the count can still be read here after the proxy has stopped.
  auto sink = std::make_shared<Discard>();
  auto proxy = intake::NewProxy(port, {{"orvane:threat-detection", sink, nullptr, nullptr}});
  // Blocks until the Stopper's context ends or the proxy fails. The memory figures are read
  // afterwards, so the peak covers the whole run.
  auto r = proxy->Start(*stop.ctx);
  auto [hwm, rss] = rssKb();
  fmt::print("serve: events={} peak_rss_kb={} rss_kb={} result={}\n", sink->count.load(), hwm, rss,
             r ? "ok" : r.error().Text());
  return r ? 0 : 1;
}

int agent(int port, const std::string& endpoint) {
  Stopper stop;
  auto client = batchclient::NewBatchClient({.Endpoint = endpoint,
                                             .Hostname = "bench-vm",
                                             .MaxBatch = 100,
                                             .FlushEvery = 1s,
                                             .MaxConcurrentRequests = 3,
                                             .CompressionEnabled = true,
                                             .APIToken = "bench-token"})
                    .value();
  // A route takes a shared sender, so the client's ownership moves into a shared_ptr to the
  // interface.
  std::shared_ptr<intake::EventSender> sender(std::move(client));
  auto proxy = intake::NewProxy(port, {{"orvane:threat-detection", sender, nullptr, nullptr}});
  auto r = proxy->Start(*stop.ctx);
  auto [hwm, rss] = rssKb();
  fmt::print("agent: peak_rss_kb={} rss_kb={} result={}\n", hwm, rss, r ? "ok" : r.error().Text());
  return r ? 0 : 1;
}

// The handler reads, waits, unzips and parses without the lock, and takes it only to count, so
// concurrent requests hold each other up as little as possible. The counters are captured by
// reference and must outlive the server's task.
int cloud(int port, int delayMs) {
  Stopper stop;
  std::mutex mu;
  // Indexed by sequence number: how often that number has arrived. post numbers its alerts from 0,
  // so the vector stays dense.
  std::vector<std::uint8_t> seen;
  long requests = 0, events = 0, duplicates = 0, malformed = 0;
  // Both start equal, so a run with no requests reports 0 seconds, as does a run with just one.
  Clock::time_point first{}, last{};
  net::HttpServer server(
      "localhost", port,
      [&](net::ServerResponse& w, net::ServerRequest& r) {
        // The bound is 256 MiB. A body that cannot be read is answered before any counting, so it
        // appears in neither requests nor malformed.
        auto body = r.Body->ReadAll(256 << 20);
        if (!body) {
          w.Error(400, "bad body");
          return;
        }
        // Waits before taking the lock, so delayed requests overlap instead of queueing. The
        // background context means a stop signal does not cut the wait short.
        if (delayMs > 0) {
          base::Timer t{std::chrono::milliseconds(delayMs)};
          (void)t.Wait(base::Background());
        }
        auto json = net::Gunzip(*body);
        boost::system::error_code ec;
        // With an error_code, parse reports bad JSON through ec instead of throwing. If unzipping
        // failed, doc is a null value and the check below counts the request as malformed.
        auto doc = json ? boost::json::parse(*json, ec) : boost::json::value();
        std::lock_guard lock(mu);
        auto now = Clock::now();
        // Malformed requests count here too, and they move the first and last times.
        if (requests++ == 0) first = now;
        last = now;
        if (!json || ec || !doc.is_object()) {
          ++malformed;
          w.Status = 400;
          return;
        }
        for (const auto& e : doc.as_object().at("events").as_array()) {
          ++events;
          const auto* of = e.as_object().if_contains("output_fields");
          const auto* seq = of ? of->as_object().if_contains("bench.seq") : nullptr;
          // An event without a sequence number counts as both an event and malformed, and the rest
          // of the batch is still read.
          if (!seq) {
            ++malformed;
            continue;
          }
          auto n = static_cast<size_t>(seq->to_number<std::int64_t>());
          // If 7 is the first number to arrive, seen grows to eight entries and seen[7] becomes 1;
          // a second 7 then adds one duplicate.
          if (n >= seen.size()) seen.resize(n + 1, 0);
          if (seen[n]++ > 0) ++duplicates;
        }
        w.Status = 200;
      },
      net::ServerOptions{.ReadLimit = 5s});
  // Serving runs in its own task so that this thread can wait for the stop signal, then shut the
  // server down with a limit of 5 seconds.
  base::Task serving = base::Go("cloud", [&] { (void)server.ListenAndServe(); });
  base::SelectFirst({&stop.ctx->DoneEvent()});
  (void)server.Shutdown(base::WithTimeout(base::Background(), 5s).first);
  // Joined before the totals are read and before the locals used by the handler go away.
  serving.Join();
  std::lock_guard lock(mu);
  long unique = 0;
  for (auto s : seen) unique += s > 0;
  double secs = std::chrono::duration<double>(last - first).count();
  fmt::print("cloud: requests={} events={} unique={} duplicates={} malformed={} first_to_last_s={:.3f}\n",
             requests, events, unique, duplicates, malformed, secs);
  return 0;
}

// Posts alerts over one keep-alive connection per thread; counts 202 answers.
int post(int port, const std::string& alertFile, long n, int conns) {
  // A file that cannot be opened leaves the alert empty, which ends in the "no output_fields"
  // error below.
  std::ifstream in(alertFile, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string alert = ss.str();
  while (!alert.empty() && (alert.back() == '\n' || alert.back() == ' ')) alert.pop_back();
  auto of = alert.find("\"output_fields\"");
  auto brace = alert.find('{', of);
  if (of == std::string::npos || brace == std::string::npos) {
    fmt::print(stderr, "alert has no output_fields object\n");
    return 2;
  }
  // Cuts the alert just after the opening brace so a number can be put in as the first field. With
  // {"output_fields":{"a":1}} and number 5 the body becomes
  // {"output_fields":{"bench.seq":5,"a":1}}. The tail starts with a comma, so the object must
  // already hold a field.
  std::string head = alert.substr(0, brace + 1) + "\"bench.seq\":";
  std::string tail = "," + alert.substr(brace + 1);

  // Shared by all workers: each fetch_add on next hands out a number once, whatever the number of
  // connections.
  std::atomic<long> next{0}, accepted{0}, refused{0};
  auto start = Clock::now();
  std::vector<base::Task> workers;
  for (int c = 0; c < conns; ++c)
    workers.push_back(base::Go("poster", [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      // Sends each small request at once instead of letting the kernel hold it back to merge with
      // later data.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string req, resp;
      char buf[4096];
      for (;;) {
        long seq = next.fetch_add(1);
        // Each worker that gets this far takes one number too many, so next can end above n.
        if (seq >= n) break;
        std::string body = head + std::to_string(seq) + tail;
        req = fmt::format("POST /detection HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          body.size(), body);
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end
        // the process. A partial send also ends this worker.
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
        resp.clear();
        size_t end;
        // The header may arrive in several pieces, so the whole response is searched again after
        // each one. If the connection ends first, end stays npos and the worker stops.
        while ((end = resp.find("\r\n\r\n")) == std::string::npos) {
          ssize_t got = ::recv(fd, buf, sizeof buf, 0);
          if (got <= 0) break;
          resp.append(buf, static_cast<size_t>(got));
        }
        if (end == std::string::npos) break;
        // Stays 0 when the header is missing, which means no body is awaited. The 16 is the length
        // of "Content-Length: ", matched in exactly this spelling.
        size_t cl = 0;
        if (auto p = resp.find("Content-Length: "); p != std::string::npos) cl = std::stoul(resp.substr(p + 16));
        // Reads the body to its end so that none of it is left in front of the next answer on this
        // connection. A header ending at 80 with a length of 2 needs 80 + 4 + 2 = 86 bytes.
        while (resp.size() < end + 4 + cl) {
          ssize_t got = ::recv(fd, buf, sizeof buf, 0);
          if (got <= 0) break;
          resp.append(buf, static_cast<size_t>(got));
        }
        (resp.compare(9, 3, "202") == 0 ? accepted : refused).fetch_add(1);
      }
      ::close(fd);
    }));
  for (auto& w : workers) w.Join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Capped at n because the workers overshoot. It counts numbers handed out, so it can exceed
  // accepted plus refused when a connection broke. The rate counts accepted alerts only.
  fmt::print("post: sent={} accepted={} refused={} seconds={:.3f} rate={:.0f}/s\n", std::min(next.load(), n),
             accepted.load(), refused.load(), secs, static_cast<double>(accepted.load()) / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    fmt::print(stderr, "usage: event_bench serve|agent|cloud|post ...\n");
    return 2;
  }
  // Must come before any thread starts: new threads inherit the signal mask, and a thread without
  // it could let SIGTERM end the process before the figures are printed.
  if (!base::BlockTermSignals()) return 1;
  if (!net::InitHttp()) return 1;
  const std::string& mode = args[0];
  if (mode == "serve" && args.size() == 2) return serve(std::stoi(args[1]));
  if (mode == "agent" && args.size() == 3) return agent(std::stoi(args[1]), args[2]);
  if (mode == "cloud" && args.size() >= 2) return cloud(std::stoi(args[1]), args.size() > 2 ? std::stoi(args[2]) : 0);
  if (mode == "post" && args.size() == 5)
    return post(std::stoi(args[1]), args[2], std::stol(args[3]), std::stoi(args[4]));
  fmt::print(stderr, "bad arguments\n");
  return 2;
}
