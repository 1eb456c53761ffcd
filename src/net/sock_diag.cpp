/*
 * Asks the kernel over a netlink socket which user owns the far end of a connected TCP socket.
 * Opening sends a trial dump and hands the socket over only once the kernel has finished answering
 * it. After that, each lookup reads both addresses of the connection, builds a fixed-size request
 * with the two ends swapped, sends it, and parses the single datagram that comes back. A sequence
 * number, raised for every request, ties a reply to its query.
 */
#include "net/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace orv::net {
namespace {

// Used as a bit position in idiag_states: 1u << 10 is 0x400, which selects listening sockets
// alone.
constexpr std::uint32_t kListenState = 10;  // TCP_LISTEN

// Sent as raw bytes, so the layout is the wire format: a 16-byte header directly followed by the
// 56-byte body, 72 bytes in all.
struct Request {
  nlmsghdr head;
  inet_diag_req_v2 body;
};

Request blankRequest(std::uint8_t family, std::uint32_t seq) {
  // Value-initialised because whatever is not set below goes to the kernel as zero, including the
  // three address words IPv4 leaves unused.
  Request r{};
  r.head.nlmsg_len = sizeof r;
  r.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.head.nlmsg_flags = NLM_F_REQUEST;
  r.head.nlmsg_seq = seq;
  r.body.sdiag_family = family;
  r.body.sdiag_protocol = IPPROTO_TCP;
  // Both halves set to this value tell the kernel not to compare cookies; the caller knows only
  // the addresses, not the socket's cookie.
  r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

// Copies an address and port into the kernel's form (network byte order, as sockaddr holds them).
void putAddress(const sockaddr_storage& ss, __be16& port, __be32 (&addr)[4]) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    port = in.sin_port;
    // IPv4 fills the first of the four words only; the other three keep the zeros from
    // blankRequest.
    std::memcpy(&addr[0], &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    port = in6.sin6_port;
    std::memcpy(addr, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
}

}  // namespace

std::string BuildSocketQuery(const sockaddr_storage& self, const sockaddr_storage& peer, std::uint32_t seq) {
  Request r = blankRequest(static_cast<std::uint8_t>(self.ss_family), seq);
  // An exact lookup (no dump flag) names the socket by its own address as "source": the peer's socket
  // has the peer's address as its own.
  r.body.idiag_states = ~0u;
  putAddress(peer, r.body.id.idiag_sport, r.body.id.idiag_src);
  putAddress(self, r.body.id.idiag_dport, r.body.id.idiag_dst);
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

base::Result<SocketOwner> ParseSocketReply(std::string_view reply, std::uint32_t seq) {
  while (!reply.empty()) {
    nlmsghdr head;
    if (reply.size() < sizeof head) return base::Fail(base::Error("sock_diag: truncated reply", base::Code::kInvalid));
    // Copied out rather than cast, since a string_view's bytes need not be aligned for the struct.
    std::memcpy(&head, reply.data(), sizeof head);
    if (head.nlmsg_len < sizeof head || head.nlmsg_len > reply.size())
      return base::Fail(base::Error("sock_diag: bad message length", base::Code::kInvalid));
    // nlmsg_len counts the header too, so a length of 88 leaves a 72-byte payload. The check above
    // keeps the subtraction from going below zero.
    std::string_view payload = reply.substr(NLMSG_HDRLEN, head.nlmsg_len - NLMSG_HDRLEN);
    // Step past the message before judging it, so that each continue below moves on. Messages
    // start on 4-byte boundaries (length 21 advances 24), but the last may come without its
    // padding, hence the min.
    reply.remove_prefix(std::min<size_t>(NLMSG_ALIGN(head.nlmsg_len), reply.size()));
    // Must precede the type checks: an error or end mark belonging to an earlier query would
    // otherwise be taken for this one's result.
    if (head.nlmsg_seq != seq) continue;  // a late answer to an earlier query
    if (head.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr err;
      if (payload.size() < sizeof err.error) return base::Fail(base::Error("sock_diag: truncated error", base::Code::kInvalid));
      std::memcpy(&err.error, payload.data(), sizeof err.error);
      if (err.error == 0) continue;  // an acknowledgement
      // The kernel sends errno values negated: -2 arrives for ENOENT and is turned back into 2.
      return base::Fail(base::Error::FromErrno("sock_diag", -err.error));
    }
    if (head.nlmsg_type == NLMSG_DONE) break;
    if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg msg;
    if (payload.size() < sizeof msg) return base::Fail(base::Error("sock_diag: truncated socket", base::Code::kInvalid));
    std::memcpy(&msg, payload.data(), sizeof msg);
    return SocketOwner{msg.idiag_uid, msg.idiag_inode, msg.idiag_state};
  }
  // Reached on an empty reply, an end mark, or when every message was skipped; reported just as
  // when the kernel itself answers ENOENT.
  return base::Fail(base::Error::FromErrno("sock_diag", ENOENT));
}

base::Result<SockDiag> SockDiag::Open() {
  base::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.Valid()) return base::Fail(base::Error::FromErrno("netlink socket", errno));
  SockDiag d(std::move(fd));
  // A dump of the listening sockets: answered with NLMSG_DONE when inet_diag is there, with an error
  // (ENOENT) when the kernel has no handler for the family.
  Request r = blankRequest(AF_INET, ++d.seq_);
  r.head.nlmsg_flags |= NLM_F_DUMP;
  r.body.idiag_states = 1u << kListenState;
  std::string request(reinterpret_cast<const char*>(&r), sizeof r);
  if (::send(d.fd_.Get(), request.data(), request.size(), 0) < 0)
    return base::Fail(base::Error::FromErrno("inet_diag", errno));
  char buf[16384];
  // A dump may span several datagrams, each holding several messages. The listed sockets
  // themselves are passed over; only the end mark or an error settles the outcome.
  for (;;) {
    ssize_t n = ::recv(d.fd_.Get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read sets no errno, so EPIPE stands in for it.
    if (n <= 0) return base::Fail(base::Error::FromErrno("inet_diag", n < 0 ? errno : EPIPE));
    std::string_view part(buf, static_cast<size_t>(n));
    while (part.size() >= sizeof(nlmsghdr)) {
      nlmsghdr head;
      std::memcpy(&head, part.data(), sizeof head);
      if (head.nlmsg_len < sizeof head || head.nlmsg_len > part.size()) break;
      if (head.nlmsg_type == NLMSG_DONE) return d;
      if (head.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr err;
        std::memcpy(&err.error, part.data() + NLMSG_HDRLEN, sizeof err.error);
        if (err.error != 0) return base::Fail(base::Error::FromErrno("inet_diag", -err.error));
      }
      part.remove_prefix(std::min<size_t>(NLMSG_ALIGN(head.nlmsg_len), part.size()));
    }
  }
}

base::Result<std::string> SockDiag::exchange(const std::string& request) {
  ssize_t sent;
  do sent = ::send(fd_.Get(), request.data(), request.size(), 0);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) return base::Fail(base::Error::FromErrno("sock_diag send", errno));
  // One socket's answer is well under a page.
  std::string reply(8192, '\0');
  ssize_t n;
  do n = ::recv(fd_.Get(), reply.data(), reply.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::Error::FromErrno("sock_diag recv", errno));
  // Cut to what was received, so that the parser's length checks run against real data and not the
  // zero filling.
  reply.resize(static_cast<size_t>(n));
  return reply;
}

base::Result<SocketOwner> SockDiag::PeerOf(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0)
    return base::Fail(base::Error::FromErrno("getsockname", errno));
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    return base::Fail(base::Error::FromErrno("getpeername", errno));
  // The request carries one family for both ends, taken from self, and putAddress reads anything
  // other than AF_INET as IPv6; other or mixed families have to be stopped here.
  if ((self.ss_family != AF_INET && self.ss_family != AF_INET6) || peer.ss_family != self.ss_family)
    return base::Fail(base::Error("sock_diag: not an internet socket", base::Code::kInvalid));
  // Kept in a local because the same number must go into the request and into the parser. The
  // unguarded increment is one reason calls must not overlap.
  std::uint32_t seq = ++seq_;
  auto reply = exchange(BuildSocketQuery(self, peer, seq));
  if (!reply) return base::Fail(reply.error());
  return ParseSocketReply(*reply, seq);
}

}  // namespace orv::net
