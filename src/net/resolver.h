#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orv::net {

// Where the resolver reads its settings; the defaults are the machine's. Tests point ResolvConf at a file
// of their own.
struct ResolverOptions {
  std::string ResolvConf = "/etc/resolv.conf";
};

// Whether host is an IPv4 or IPv6 address rather than a name.
bool IsIPLiteral(const std::string& host);

// The addresses of host, as numeric text ("192.0.2.1", "2001:db8::1"), in the order to try them.
//
// Names are looked up as the machine's own files say, by a resolver linked into the program rather than
// the C library's: the programs are linked statically, and the C library's resolver would then load its
// name-service modules (those /etc/nsswitch.conf names) from whatever C library the machine has, which
// fails or crashes when it differs from ours. So /etc/hosts and DNS are asked in the order the "hosts"
// line of /etc/nsswitch.conf gives (modules other than files and dns are skipped); DNS as
// /etc/resolv.conf says: its servers in turn, search domains and ndots, timeout and attempts; an answer
// too large for UDP is asked again over TCP. An IP literal is returned as it is; "localhost" and names
// under it are the loopback addresses (RFC 6761) whatever the files say.
//
// Blocks until an answer, a failure, `until`, or the end of ctx (its error). Error texts read
// "could not resolve host: NAME (why)".
base::Result<std::vector<std::string>> ResolveHost(const base::Context& ctx, const std::string& host,
                                                   std::optional<std::chrono::steady_clock::time_point> until = {},
                                                   const ResolverOptions& options = {});

// Sets up the resolver library; InitHttp calls it before any thread starts.
base::Result<> InitResolver();

}  // namespace orv::net
