#include "scanner/error_reporting.h"

namespace orv::scanner {

namespace {

class Disabled : public ErrorReporter {
 public:
  void Capture(const base::Error&) override {}
  void Flush(std::chrono::milliseconds) override {}
};

}  // namespace

base::Result<std::unique_ptr<ErrorReporter>> newErrorReporter(std::string_view dsn) {
  if (dsn.empty()) return std::unique_ptr<ErrorReporter>(std::make_unique<Disabled>());
  // TODO(scanner-driver): send through the base error-reporting client once it lands.
  return base::Fail("error-reporting client not built");
}

}  // namespace orv::scanner
