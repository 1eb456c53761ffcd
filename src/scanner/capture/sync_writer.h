#pragma once

#include <mutex>
#include <string_view>

#include "scanner/capture/writer.h"

namespace orv::scanner::capture {

// Serialises writes to the writer it guards, so the writers behind it see one chunk at a time in stream
// order. Gives what the guarded writer gives; any thread may call it.
class syncWriter final : public Writer {
 public:
  explicit syncWriter(Writer& w) : w_(w) {}
  WriteResult Write(std::string_view chunk) override {
    std::lock_guard lock(mu_);
    return w_.Write(chunk);
  }

 private:
  std::mutex mu_;  // order: this one, then the line filter's, then the tail's
  Writer& w_;
};

}  // namespace orv::scanner::capture
