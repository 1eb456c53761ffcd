#include "net/resolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <type_traits>

namespace orv::net {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// c-ares has no way to be woken by a context, so a lookup looks at it at least this often.
constexpr auto kCancelPoll = 50ms;

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (res == nullptr) return;
  for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (n->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
    if (n->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr;
    if (raw == nullptr || inet_ntop(n->ai_family, raw, text, sizeof text) == nullptr) continue;
    // The same address comes once per socket type it was asked for.
    if (std::find(l->addresses.begin(), l->addresses.end(), text) == l->addresses.end())
      l->addresses.emplace_back(text);
  }
  ares_freeaddrinfo(res);
}

bool isLocalhost(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
}


// "Domain name not found" -> "domain name not found", so it reads inside our own error text.
std::string aresText(int status) {
  std::string s = ares_strerror(status);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Code aresCode(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return base::Code::kNotFound;
    case ARES_ETIMEOUT:
      return base::Code::kTimeout;
    default:
      return base::Code::kOther;
  }
}

using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)>;

}  // namespace

base::Result<> InitResolver() {
  if (int rc = ares_library_init(ARES_LIB_INIT_ALL); rc != ARES_SUCCESS)
    return base::Fail("failed to initialise the resolver: " + aresText(rc));
  return {};
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

base::Result<std::vector<std::string>> ResolveHost(const base::Context& ctx, const std::string& host,
                                                   std::optional<Clock::time_point> until,
                                                   const ResolverOptions& options) {
  auto fail = [&](std::string why, base::Code code = base::Code::kOther) {
    return base::Fail(base::Error("could not resolve host: " + host + " (" + why + ")", code));
  };
  if (host.empty()) return fail("empty name", base::Code::kInvalid);
  if (IsIPLiteral(host)) return std::vector<std::string>{host};
  if (isLocalhost(host)) return std::vector<std::string>{"127.0.0.1", "::1"};
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (until && Clock::now() >= *until) return fail("time limit reached", base::Code::kTimeout);

  // A channel per lookup: it reads the files afresh, so a change to them is seen without a restart.
  ares_options opts{};
  std::string resolvConf = options.ResolvConf;
  opts.resolvconf_path = resolvConf.data();
  ares_channel raw = nullptr;
  if (int rc = ares_init_options(&raw, &opts, ARES_OPT_RESOLVCONF); rc != ARES_SUCCESS)
    return fail("resolver set-up failed: " + aresText(rc));
  Channel channel(raw, &ares_destroy);

  Lookup lookup;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No service: a service name would be looked up in the services database, through the C library.
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, &onAnswer, &lookup);

  while (!lookup.done) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto now = Clock::now();
    if (until && now >= *until) return fail("time limit reached", base::Code::kTimeout);

    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
    }
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(kCancelPoll);
    if (until) wait = std::min(wait, std::chrono::ceil<std::chrono::microseconds>(*until - now));
    timeval most{static_cast<time_t>(wait.count() / 1000000), static_cast<suseconds_t>(wait.count() % 1000000)};
    timeval next{};
    const timeval* t = ares_timeout(channel.get(), &most, &next);
    int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    int n = ::poll(fds.data(), fds.size(), ms);
    if (n < 0 && errno != EINTR) return fail("poll failed");
    if (n <= 0) {
      // Nothing to read: lets c-ares move on to the next try or server when a time-out passed.
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const pollfd& p : fds) {
      bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool writable = (p.revents & POLLOUT) != 0;
      if (readable || writable)
        ares_process_fd(channel.get(), readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  if (lookup.status != ARES_SUCCESS) return fail(aresText(lookup.status), aresCode(lookup.status));
  if (lookup.addresses.empty()) return fail("no address", base::Code::kNotFound);
  return lookup.addresses;
}

}  // namespace orv::net
