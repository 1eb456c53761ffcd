#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::scanner {

// Where the fatal path sends its error: the error-reporting service, or nowhere when the program was
// built without an endpoint. Main thread.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  // Queues one exception event carrying err and its chain of causes.
  virtual void Capture(const base::Error& err) = 0;
  // Sends what is queued, waiting at most limit.
  virtual void Flush(std::chrono::milliseconds limit) = 0;
  // A text that must never leave the process in an event (the API key).
  virtual void AddSecret(std::string secret) = 0;
};

// The reporter for the built-in endpoint (DSN); an empty DSN gives one that sends nothing. Fails when
// the DSN cannot be used.
base::Result<std::unique_ptr<ErrorReporter>> newErrorReporter(std::string_view dsn);

}  // namespace orv::scanner
