#pragma once

// Who owns the other end of a loopback TCP connection, from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag): both ends live on this machine, so the kernel can tell which user
// created the peer's socket. One query per connection, answered from the kernel's socket tables.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace orv::net {

// What the kernel says of one socket.
struct SocketOwner {
  std::uint32_t Uid = 0;
  // 0 for a socket no process holds any more (closed, still finishing its TCP close); the kernel then
  // reports uid 0 whoever created it, so such a socket has no owner to speak of.
  std::uint32_t Inode = 0;
  std::uint8_t State = 0;  // TCP state, as in the kernel's tcp_states.h (1 = established)
};

// The request for the socket whose own address is `self` and whose peer is `peer` (both AF_INET or both
// AF_INET6), tagged with seq.
std::string BuildSocketQuery(const sockaddr_storage& self, const sockaddr_storage& peer, std::uint32_t seq);

// Reads the kernel's reply to the query tagged seq; messages tagged otherwise are skipped. The socket,
// or kNotFound when no such socket exists (it has gone), or kInvalid for a reply that does not parse, or
// the errno error the kernel returned.
base::Result<SocketOwner> ParseSocketReply(std::string_view reply, std::uint32_t seq);

// A netlink socket for queries; not for concurrent use.
class SockDiag {
 public:
  // Opens the netlink socket and asks for this machine's listening TCP sockets once, so that a kernel
  // without inet_diag, or a policy that denies the socket, is known at once (the error says which).
  static base::Result<SockDiag> Open();

  // The owner of the socket at the other end of the connected loopback socket fd.
  base::Result<SocketOwner> PeerOf(int fd);

 private:
  explicit SockDiag(base::Fd fd) : fd_(std::move(fd)) {}
  base::Result<std::string> exchange(const std::string& request);

  base::Fd fd_;
  std::uint32_t seq_ = 0;
};

}  // namespace orv::net
