/*
 * Puts a SentryClient behind the ErrorReporter interface, so callers get it only as the abstract
 * type, through the factory.
 */
#include "scanner/error_reporting.h"

#include "scanner/sentry.h"

namespace orv::scanner {

namespace {

class SentryReporter : public ErrorReporter {
 public:
  base::Result<> Init(std::string_view dsn) { return client_.Init(dsn); }
  void Capture(const base::Error& err) override { client_.CaptureError(err, "ScanError"); }
  // The client's result is dropped, since the interface has no way to return it.
  void Flush(std::chrono::milliseconds limit) override { (void)client_.Flush(limit); }
  void AddSecret(std::string secret) override { client_.AddSecret(std::move(secret)); }

 private:
  scanner::SentryClient client_;
};

}  // namespace

base::Result<std::unique_ptr<ErrorReporter>> newErrorReporter(std::string_view dsn) {
  auto reporter = std::make_unique<SentryReporter>();
  // The unique_ptr destroys the reporter on this path, so no caller receives one whose Init
  // failed.
  if (auto r = reporter->Init(dsn); !r) return base::Fail(r.error());
  return std::unique_ptr<ErrorReporter>(std::move(reporter));
}

}  // namespace orv::scanner
