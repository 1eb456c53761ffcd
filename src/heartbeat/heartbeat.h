#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "falco/exceptions.h"

namespace orv::heartbeat {

// The whole exchange of one heartbeat: connecting, sending and reading the answer.
inline constexpr std::chrono::seconds kRequestTimeout{30};

// The largest answer read. Rules and exceptions are short texts: tens of thousands of exceptions fit, and
// a larger answer fails the beat ("failed to send heartbeat: ... response body larger than ...") instead
// of growing the agent by several times its size while it is decoded.
inline constexpr size_t kMaxResponseBytes = 16u << 20;

// What the cloud says about runtime detection. A list that was not sent (absent or null) is nullopt and
// means "keep what was applied before"; an empty list is a real empty list.
struct ThreatDetectionHeartbeat {
  bool Enabled = false;
  std::optional<std::vector<std::string>> Rules;
  std::optional<std::vector<falco::ThreatDetectionException>> Exceptions;
};

struct Response {
  ThreatDetectionHeartbeat ThreatDetection;
};

// Decodes the first JSON value of body: member names match regardless of letter case, unknown members
// are ignored and a wrong JSON type fails the whole answer. Pure; any thread.
base::Result<Response> DecodeResponse(std::string_view body);

// Sends heartbeats over one HTTP client for the life of the process; the proxy comes from the
// environment. Send blocks for at most kRequestTimeout or until ctx ends. One caller at a time.
class Client {
 public:
  explicit Client(net::HttpClientOptions options = {});

  base::Result<ThreatDetectionHeartbeat> Send(const base::Context& ctx, const std::string& url,
                                              const std::string& token, const std::string& hostname);

 private:
  net::HttpClient http_;
};

}  // namespace orv::heartbeat
