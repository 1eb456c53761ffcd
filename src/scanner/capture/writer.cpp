#include "scanner/capture/writer.h"

#include <utility>

namespace orv::scanner::capture {

FanOut::FanOut(std::vector<Writer*> writers) : writers_(std::move(writers)) {}

WriteResult FanOut::Write(std::string_view chunk) {
  for (Writer* w : writers_) {
    WriteResult r = w->Write(chunk);
    if (r.Err) return r;
    if (r.Taken != chunk.size()) return {r.Taken, base::Error("short write")};
  }
  return {chunk.size(), std::nullopt};
}

}  // namespace orv::scanner::capture
