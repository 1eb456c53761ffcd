#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

namespace orv::scanner {

// The parts of an error-reporting DSN: scheme://publickey[:secret]@host[:port][/path]/projectid.
struct SentryDSN {
  std::string Scheme;     // http or https
  std::string PublicKey;  // identifies the project; sent in the auth header, never in an event
  std::string Host;
  std::string Port;
  std::string Path;  // between host and project id, without trailing slash ("" or "/prefix")
  std::string ProjectID;
  // Where envelopes go: scheme://host[:port]/path/api/<project>/envelope/
  std::string EnvelopeURL() const;
};

// Fails with kInvalid when dsn is not of the form above. A secret key, if present, is dropped.
base::Result<SentryDSN> ParseSentryDSN(std::string_view dsn);

// A minimal client of the error-reporting service's envelope protocol: it captures exception events
// carrying an error and its chain of causes, and delivers them when flushed. Without Init, or after
// Init with an empty DSN, reporting is off: captures do nothing and Flush succeeds. Any thread.
class SentryClient {
 public:
  SentryClient();
  ~SentryClient();
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  // Empty dsn turns reporting off; a dsn that does not parse fails (kInvalid). Call once, before
  // the first capture. http selects the proxy behaviour (the environment's proxy rule by default).
  base::Result<> Init(std::string_view dsn, net::HttpClientOptions http = {});
  bool Enabled() const;

  // Texts that must never leave the process: every occurrence in an event is replaced by
  // "[redacted]". Add the API key or token as soon as it is known.
  void AddSecret(std::string secret);

  // Queues one exception event for err: one exception value per link of its chain, innermost cause
  // first, the outermost (err itself, named typeName when given) last. Non-blocking.
  void CaptureError(const base::Error& err, std::string_view typeName = "");

  // Delivers the queued events, blocking at most limit. True when every event was accepted; events
  // that could not be sent stay queued for a later Flush.
  bool Flush(std::chrono::milliseconds limit);

  // The envelope CaptureError would queue for err, for tests.
  std::string EnvelopeFor(const base::Error& err, std::string_view typeName) const;

 private:
  std::string redact(std::string text) const;

  SentryDSN dsn_;
  bool enabled_ = false;
  std::unique_ptr<net::HttpClient> http_;
  mutable std::mutex mu_;  // guards secrets_ and pending_
  std::vector<std::string> secrets_;
  std::vector<std::string> pending_;
};

}  // namespace orv::scanner
