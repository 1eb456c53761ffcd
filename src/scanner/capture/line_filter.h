#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "scanner/capture/finder.h"
#include "scanner/capture/line_splitter.h"
#include "scanner/capture/writer.h"

namespace orv::scanner::capture {

// Passes on, line by line, the lines that do not contain `drop`, each with one newline and in one write
// to the destination (whose result is ignored). An unterminated last line is never passed on. Write
// never fails, takes every chunk whole and may be called from any thread; it holds its lock while it
// writes downstream.
class lineFilter final : public Writer {
 public:
  lineFilter(Writer& w, std::string drop);
  WriteResult Write(std::string_view chunk) override;

 private:
  Writer& w_;
  const substringFinder drop_;
  std::mutex mu_;  // order: syncWriter's, then this one, then the tail's
  lineSplitter splitter_;
  std::string line_;  // scratch for line + newline, reused
};

}  // namespace orv::scanner::capture
