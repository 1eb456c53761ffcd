#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace orv::json {

// The JSON writers' output: bytes written through a raw pointer into buf, which is either kept whole as
// the result or, with a sink, copied to the sink whenever it fills (with a Take, handed over whole).
// Growing the string one push_back at a time costs the writers a third of their time; this does one
// bounds check per call instead.
class JsonOut {
 public:
  // Appends after what buf already holds, which becomes the whole result; firstChunk bytes of room first.
  JsonOut(std::string& buf, std::size_t firstChunk) : buf_(buf) {
    len_ = buf_.size();
    open(firstChunk);
  }
  // With a sink, buf is a scratch buffer of firstChunk bytes, handed to the sink whenever it fills.
  JsonOut(std::string& buf, const JsonSink* sink, std::size_t firstChunk) : buf_(buf), sink_(sink) {
    len_ = buf_.size();
    open(firstChunk);
  }
  // Hands over whole buffers instead: whenever buf fills (and at Finish), take receives it, trimmed to what
  // was written, and may move it away; writing goes on in whatever string it leaves in buf. No copy.
  using Take = std::function<base::Result<>(std::string& full)>;
  JsonOut(std::string& buf, const Take* take, std::size_t chunk) : buf_(buf), take_(take), chunk_(chunk) {
    len_ = buf_.size();
    open(chunk);
  }
  // Without Finish (an error or exception on the way), buf keeps what was written and no spare bytes.
  ~JsonOut() { buf_.resize(len_); }
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  void Put(char c) {
    if (len_ == cap_) makeRoom(1);
    p_[len_++] = c;
  }
  void Append(const char* d, std::size_t n) {
    if (cap_ - len_ < n) makeRoom(n);
    std::memcpy(p_ + len_, d, n);
    len_ += n;
  }
  void Append(std::string_view s) { Append(s.data(), s.size()); }
  void Fill(char c, std::size_t n) {
    if (cap_ - len_ < n) makeRoom(n);
    std::memset(p_ + len_, c, n);
    len_ += n;
  }
  // Text that is already whole: handed to the sink as it is, after what is buffered.
  void Pass(std::string_view s) {
    if (sink_ == nullptr) {  // a Take gets it with the buffer
      Append(s);
      return;
    }
    flush();
    if (!err_ && !s.empty()) {
      if (auto r = (*sink_)(s); !r) err_ = r.error();
    }
  }
  bool Failed() const { return err_.has_value(); }
  // Trims buf to what was written (without a sink, the whole result) and reports a sink's failure.
  base::Result<> Finish() {
    if (sink_ != nullptr) flush();
    buf_.resize(len_);
    if (take_ != nullptr && len_ > 0 && !err_) {
      if (auto r = (*take_)(buf_); !r) err_ = r.error();
      len_ = buf_.size();
    }
    if (err_) return base::Fail(*err_);
    return {};
  }

 private:
  void flush() {
    if (len_ > 0 && !err_) {
      if (auto r = (*sink_)(std::string_view(p_, len_)); !r) err_ = r.error();
    }
    len_ = 0;
  }
  void makeRoom(std::size_t n) {
    if (sink_ != nullptr) {
      flush();
      if (cap_ >= n) return;
    }
    buf_.resize(len_);
    if (take_ != nullptr) {
      if (len_ > 0 && !err_) {
        if (auto r = (*take_)(buf_); !r) err_ = r.error();
      }
      buf_.clear();
      len_ = 0;
      open(std::max(chunk_, n));
      return;
    }
    buf_.reserve(std::max(cap_ * 2, len_ + n));
    setSize(buf_.capacity());
  }
  // Makes room for at least n bytes after the len_ written ones.
  void open(std::size_t n) { setSize(std::max(buf_.capacity(), len_ + n)); }
  // Resizes without zeroing the bytes past len_: they are written before anything reads them.
  void setSize(std::size_t n) {
    buf_.resize_and_overwrite(n, [](char*, std::size_t m) { return m; });
    p_ = buf_.data();
    cap_ = buf_.size();
  }

  std::string& buf_;
  const JsonSink* sink_ = nullptr;
  const Take* take_ = nullptr;
  std::size_t chunk_ = 0;
  char* p_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
  std::optional<base::Error> err_;
};

}  // namespace orv::json
