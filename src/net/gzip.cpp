/*
 * Compresses a buffer into one gzip stream and back with zlib, wholly in memory. Both functions
 * keep a z_stream on the stack, let a guard release zlib's own state on every return after a
 * successful init, and call zlib in a loop that enlarges the output string when it is full. At the
 * end the string is cut to the bytes written.
 */
#include "net/gzip.h"

#include <zlib.h>

#include <memory>

namespace orv::net {
namespace {

// zlib's gzip wrapper: window bits 15 plus 16.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kDefaultLevel = 6;
constexpr int kMemLevel = 8;
// zlib counts in uInt; feed it at most this much at a time.
constexpr std::size_t kMaxChunk = 1u << 30;

// Frees only what zlib allocated; the z_stream itself is a local variable and must not be deleted.
struct DeflateEnd {
  void operator()(z_stream* s) const { deflateEnd(s); }
};
struct InflateEnd {
  void operator()(z_stream* s) const { inflateEnd(s); }
};

}  // namespace

base::Result<std::string> Gzip(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, kDefaultLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail("gzip: failed to initialise the compressor");
  std::unique_ptr<z_stream, DeflateEnd> guard(&zs);

  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 64);
  const auto* in = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  std::size_t written = 0;
  int rc = Z_OK;
  // Runs at least once, so empty input still gets Z_FINISH and yields a complete stream. Input of
  // 2.5 GiB goes in as 1, 1 and 0.5 GiB, with Z_FINISH on the last piece.
  do {
    std::size_t take = std::min(left, kMaxChunk);
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(take);
    in += take;
    left -= take;
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      if (written == out.size()) out.resize(out.size() * 2 + 64);
      std::size_t room = std::min(out.size() - written, kMaxChunk);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return base::Fail("gzip: compression failed");
      // Spare output room means deflate has taken the whole piece; the last piece also has to
      // reach Z_STREAM_END, or the trailer would be missing.
      written += room - zs.avail_out;
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (left > 0);
  out.resize(written);
  return out;
}

base::Result<std::string> Gunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return base::Fail("gunzip: failed to initialise the decompressor");
  std::unique_ptr<z_stream, InflateEnd> guard(&zs);

  std::string out;
  out.resize(gz.size() * 4 + 256);
  std::size_t written = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  if (gz.size() > kMaxChunk) return base::Fail(base::Error("gunzip: input too large", base::Code::kInvalid));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (written == out.size()) out.resize(out.size() * 2);
    std::size_t room = std::min(out.size() - written, kMaxChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    written += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // There is always output room here, so no progress with no input left means the stream was cut
    // short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return base::Fail(base::Error("gunzip: unexpected end of stream", base::Code::kInvalid));
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return base::Fail(base::Error(std::string("gunzip: ") + (zs.msg ? zs.msg : "corrupt stream"), base::Code::kInvalid));
  }
  // inflate stops at the end of the first gzip member, so a second one appended to it is refused
  // too.
  if (zs.avail_in != 0) return base::Fail(base::Error("gunzip: trailing bytes after the stream", base::Code::kInvalid));
  out.resize(written);
  return out;
}

}  // namespace orv::net
