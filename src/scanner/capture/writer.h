#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::scanner::capture {

// What one Write did: the bytes taken and, when it failed, why.
struct WriteResult {
  size_t Taken = 0;
  std::optional<base::Error> Err;
};

// A byte sink. Write takes a chunk whole: the chunk is an arbitrary piece of a stream (it may end inside
// a line and hold many lines) and is valid only during the call. The capture writers and watchers take
// every chunk whole and never fail. Which threads may call Write is up to each implementation.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view chunk) = 0;
};

// Passes every chunk to each of its writers in the order given. It stops at the first writer that fails
// or takes less than the whole chunk and gives that result (a short write without an error becomes
// "short write"). Holds no state and no lock of its own: put a syncWriter in front when several threads
// write. The writers are borrowed and must outlive the fan-out.
class FanOut final : public Writer {
 public:
  explicit FanOut(std::vector<Writer*> writers);
  WriteResult Write(std::string_view chunk) override;

 private:
  std::vector<Writer*> writers_;
};

}  // namespace orv::scanner::capture
