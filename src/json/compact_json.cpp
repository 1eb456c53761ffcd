#include "json/compact_json.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/event.h"
#include "base/hash.h"
#include "json/json_out.h"
#include "base/task.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace orv::json {

namespace {

// Bytes of zeros after the input, so that scans may read a 16-byte block past the last byte and stop at
// the zero (a control character, which ends every scan).
constexpr std::size_t kPad = 64;
constexpr std::uint32_t kKindMask = 7;
constexpr std::uint32_t kPlainBit = 8;
constexpr int kNameShift = 4;
constexpr std::uint32_t kMaxNames = (1u << (32 - kNameShift)) - 2;
// Node blocks start small for small documents and grow to 16 MiB.
constexpr std::size_t kFirstNodeBlock = 1 << 10;
constexpr std::size_t kLastNodeBlock = 1 << 20;
constexpr std::size_t kTextBlock = 1 << 20;
constexpr std::size_t kMapAtLeast = 2 << 20;
constexpr std::size_t kHugePage = 2 << 20;
constexpr std::size_t kSinkChunk = 4 << 20;
// The pieces that writers of later parts queue for the sink.
constexpr std::size_t kPartPiece = 1 << 20;
constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
// Threads that parse or write one document: at most this many, so that the stretches stay long.
constexpr int kMaxThreads = 8;

using Kind = CompactJson::Kind;

Kind kindOf(std::uint32_t tag) { return static_cast<Kind>(tag & kKindMask); }
std::uint32_t nameOf(std::uint32_t tag) { return tag >> kNameShift; }  // id + 1, 0 for none

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// a == b for the short texts of member names, without a call for the usual lengths.
bool sameText(std::string_view a, std::string_view b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  if (n >= 8 && n <= 16)
    return load8(a.data()) == load8(b.data()) && load8(a.data() + n - 8) == load8(b.data() + n - 8);
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
}

// Advances p to the first '"', '\\' or control byte (the zero padding stops it at the end). Sets
// special when it passes a byte that the writer may have to escape or check: <, >, & or any non-ASCII.
const char* scanString(const char* p, bool& special) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1f);
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (;;) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    __m128i markup = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_cmpeq_epi8(v, amp));
    auto stopBits = static_cast<unsigned>(_mm_movemask_epi8(stop));
    auto specialBits = static_cast<unsigned>(_mm_movemask_epi8(markup) | _mm_movemask_epi8(v));
    if (stopBits != 0) {
      unsigned i = static_cast<unsigned>(__builtin_ctz(stopBits));
      if ((specialBits & ((1u << i) - 1)) != 0) special = true;
      return p + i;
    }
    if (specialBits != 0) special = true;
    p += 16;
  }
#else
  for (;; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (c >= 0x80 || c == '<' || c == '>' || c == '&') special = true;
  }
#endif
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A number read the way a reader that keeps numbers as doubles reads it: correctly rounded, 0 or a
// subnormal on underflow, infinity on overflow.
double readDouble(std::string_view text) {
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc()) return d;
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

bool isIntegerSyntax(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

// Member names, stored once each, with what the writer needs: each name's rank in byte order and its
// written form ("name":).
struct CompactJson::Names {
  std::vector<std::string_view> text;  // by id
  std::vector<std::uint32_t> rank;
  std::string written;
  std::vector<std::size_t> writtenAt;  // id -> offset in written; one extra entry at the end

  std::vector<std::uint32_t> slots;  // id + 1, 0 for empty
  std::vector<std::uint64_t> hashes;
  // Names that do not lie in the input (they had escapes) are kept here.
  const char* inputBegin = nullptr;
  const char* inputEnd = nullptr;
  std::deque<std::string> owned;

  static constexpr std::uint32_t kMissing = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t Find(std::string_view s, std::uint64_t h) const {
    if (slots.empty()) return kMissing;
    std::size_t mask = slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      std::uint32_t id = slots[i];
      if (id == 0) return kMissing;
      if (hashes[id - 1] == h && text[id - 1] == s) return id - 1;
    }
  }
  std::uint32_t Find(std::string_view s) const { return Find(s, base::HashBytes(s)); }

  // The id of s (hash h), adding it when new: as a view when it lies in the input, else as a copy.
  // kMissing when there are too many.
  std::uint32_t Intern(std::string_view s, std::uint64_t h) {
    if (std::uint32_t id = Find(s, h); id != kMissing) return id;
    if (text.size() >= kMaxNames) return kMissing;
    if (2 * (text.size() + 1) > slots.size()) grow();
    auto id = static_cast<std::uint32_t>(text.size());
    if (s.data() < inputBegin || s.data() + s.size() > inputEnd) s = owned.emplace_back(s);
    text.push_back(s);
    hashes.push_back(h);
    place(id);
    return id;
  }

  void place(std::uint32_t id) {
    std::size_t mask = slots.size() - 1;
    std::size_t i = hashes[id] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = id + 1;
  }
  void grow() {
    slots.assign(slots.empty() ? 64 : slots.size() * 2, 0);
    for (std::uint32_t id = 0; id < text.size(); ++id) place(id);
  }

  void PrepareForWriting() {
    std::vector<std::uint32_t> order(text.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return text[a] < text[b]; });
    rank.assign(text.size(), 0);
    for (std::uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
    written.clear();
    writtenAt.assign(text.size() + 1, 0);
    for (std::uint32_t id = 0; id < text.size(); ++id) {
      writtenAt[id] = written.size();
      AppendJsonString(written, text[id]);
      written += ':';
    }
    writtenAt[text.size()] = written.size();
  }
};

// ---- parsing ----

namespace {

constexpr std::size_t wholeHugePages(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// Anonymous memory for at least bytes, rounded up to whole huge pages (bytes becomes the mapped size),
// with transparent huge pages offered. Throws std::bad_alloc.
void* mapHugePages(std::size_t& bytes) {
  bytes = wholeHugePages(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only; fine if refused
  return p;
}

// A parser's stack of values whose container is still open. It grows by doubling; once large it lives in
// mapped memory with huge pages offered, which mremap enlarges without copying, so that the stack of a
// list of millions of elements costs neither copies nor thousands of page faults.
template <class T>
class GrowingStack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingStack() = default;
  GrowingStack(const GrowingStack&) = delete;
  GrowingStack& operator=(const GrowingStack&) = delete;
  ~GrowingStack() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() const { return data_; }
  const T& front() const { return data_[0]; }
  void push_back(const T& v) {
    if (size_ == cap_) grow(size_ + 1);
    data_[size_++] = v;
  }
  void append(const T* from, std::size_t n) {
    if (cap_ - size_ < n) grow(size_ + n);
    if (n > 0) std::memcpy(data_ + size_, from, n * sizeof(T));
    size_ += n;
  }
  void shrink(std::size_t n) { size_ = std::min(size_, n); }

 private:
  // Throws std::bad_alloc.
  void grow(std::size_t need) {
    std::size_t cap = std::max({need, cap_ * 2, std::size_t{4096} / sizeof(T)});
    std::size_t bytes = cap * sizeof(T);
    if (bytes < kMapAtLeast) {
      void* p = std::realloc(data_, bytes);
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<T*>(p);
      cap_ = cap;
      return;
    }
    void* p;
    if (mapped_) {
      bytes = wholeHugePages(bytes);
      p = ::mremap(data_, cap_ * sizeof(T), bytes, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      ::madvise(p, bytes, MADV_HUGEPAGE);  // the part added is new to the advice
    } else {
      p = mapHugePages(bytes);
      if (size_ > 0) std::memcpy(p, data_, size_ * sizeof(T));
      std::free(data_);
      mapped_ = true;
    }
    data_ = static_cast<T*>(p);
    cap_ = bytes / sizeof(T);
  }
  void release() {
    if (mapped_) {
      ::munmap(data_, cap_ * sizeof(T));
    } else {
      std::free(data_);
    }
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  bool mapped_ = false;
};

}  // namespace

// A parser over the document's text. The main parser reads the whole value. A helper starts at a place
// that looks like the start of an element of a long list and parses elements as if inside that list,
// into segments; the main parser takes a segment over when it arrives at its start inside a list (the
// same place in the same state), and otherwise parses that stretch itself, so a wrong guess costs time,
// never a different tree or error. Each parser has its own blocks and its own cache of member names;
// the document's name table is shared under a lock and consulted only for names a parser has not seen.
class CompactJson::Parser {
 public:
  // Elements a helper parsed as those of one list.
  struct Segment {
    const char* start;
    const char* end;  // the next element's start (atValue), or the ']' that closes the list
    bool atValue;
    std::size_t first;  // the elements' place on the helper's stack_
    std::size_t count;
    std::size_t depth;  // most containers open at once, the list itself included
  };

  Parser(Names& names, std::mutex& namesMu, std::vector<Block>& blocks, const char* begin, std::size_t size)
      : names_(names), namesMu_(namesMu), blocks_(blocks), begin_(begin), end_(begin + size), watch_(end_) {}

  // Sizes the first node block for about this much text (a node per 16 bytes at most, in practice), so
  // that a parser of a long stretch starts with one large block instead of many small ones, each of
  // which costs its own page faults.
  void Expect(std::size_t bytes) {
    nodeBlock_ = std::clamp(bytes / sizeof(Node), kFirstNodeBlock, kLastNodeBlock) / 2;
  }

  // Parses the first value into root, taking over the helpers' segments where it can; gives where the
  // value ends. The helpers are joined as the parse reaches them.
  // helpersFirst: wait for a helper to begin each stretch (only when helper threads run).
  base::Result<const char*> Run(Node& root, std::span<const std::unique_ptr<Helper>> helpers, bool helpersFirst) {
    helpers_ = helpers;
    helpersFirst_ = helpersFirst;
    if (!helpers_.empty()) watch_ = firstStart(0);
    return parse(begin_, &root);
  }

  std::size_t TakenOver() const { return takenOver_; }

  // Helper: parses segments from start (a likely element start) until one arrives at target or beyond
  // (nullptr: until the text ends); a segment whose list closes first is followed by one from the next
  // likely element start before target. Stops at the first error, or soon after stop is set.
  void RunSegments(const char* start, const char* target, std::size_t probe, const std::atomic<bool>& stop,
                   std::vector<Segment>& out) {
    helper_ = true;
    stop_ = &stop;
    probe_ = probe;
    const char* limit = target != nullptr ? target : end_;
    watch_ = limit;
    const char* p = start;
    while (p != nullptr && p < limit) {
      std::size_t first = stack_.size();
      frames_.assign(1, Frame{first, 0, false, 0, 0});
      maxFrames_ = 1;
      auto end = parse(p, nullptr);
      if (!end || stack_.size() == first) {
        stack_.shrink(first);
        return;
      }
      out.push_back(Segment{p, *end, atValue_, first, stack_.size() - first, maxFrames_});
      if (atValue_) return;
      p = NextElementStart(begin_, *end + 1, limit, end_, probe_);
    }
  }

  // The first place in [from, limit) that looks like the start of an element of a long list of objects:
  // a '{' after "}," (white space allowed around the comma) from which the text does not close the list
  // within probe bytes (lists inside elements are short); nullptr when there is none.
  static const char* NextElementStart(const char* begin, const char* from, const char* limit, const char* end,
                                      std::size_t probe) {
    const char* p = from;
    while (p < limit) {
      p = static_cast<const char*>(std::memchr(p, '{', static_cast<std::size_t>(limit - p)));
      if (p == nullptr) return nullptr;
      const char* q = p - 1;
      while (q >= begin && isSpace(*q)) --q;
      bool comma = q >= begin && *q == ',';
      if (comma) --q;
      while (q >= begin && isSpace(*q)) --q;
      if (!comma || q < begin || *q != '}') {
        ++p;
        continue;
      }
      const char* closed = listCloses(p, end, probe);
      if (closed == nullptr) return p;
      p = closed + 1;
    }
    return nullptr;
  }

 private:
  // Where the container around p closes, if it does within probe bytes, reading p as outside strings.
  static const char* listCloses(const char* p, const char* end, std::size_t probe) {
    const char* stop = end - p > static_cast<std::ptrdiff_t>(probe) ? p + probe : end;
    std::ptrdiff_t depth = 0;
    bool inString = false;
    for (; p < stop; ++p) {
      char c = *p;
      if (inString) {
        if (c == '\\') {
          ++p;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      switch (c) {
        case '"': inString = true; break;
        case '{':
        case '[': ++depth; break;
        case '}':
        case ']':
          if (--depth < 0) return p;
          break;
        default: break;
      }
    }
    return nullptr;
  }

  const char* firstStart(std::size_t helper) const;
  enum class Joined { kNone, kAtValue, kAtClose };
  Joined join(const char*& p);

  // The parse loop. Main parser: from the document's first value until it is complete (root set).
  // Helper: from an element inside the list that frames_ holds, until an element starts at watch_ or
  // later (atValue_) or the list closes.
  base::Result<const char*> parse(const char* p, Node* root) {
    std::uint32_t pending = 0;  // the member name tag bits for the next value
  value:
    p = skipSpace(p);
    if (p >= end_) return eof();
    if (p >= watch_) [[unlikely]] {
      if (helper_) {
        if (frames_.size() == 1) {
          atValue_ = true;
          return p;
        }
      } else {
        switch (join(p)) {
          case Joined::kNone: break;
          case Joined::kAtValue: goto value;
          case Joined::kAtClose: goto after;
        }
      }
    }
    switch (*p) {
      case '{':
      case '[': {
        if (frames_.size() >= kJsonMaxDepth) return base::Fail(base::Error("invalid JSON: exceeded max depth", base::Code::kInvalid));
        bool object = *p == '{';
        // An element of a list takes the list's name as its kind, for guessing member names.
        std::uint32_t kind = pending != 0 || frames_.empty() ? pending : frames_.back().kind;
        frames_.push_back(Frame{stack_.size(), pending, object, 0, kind});
        maxFrames_ = std::max(maxFrames_, frames_.size());
        pending = 0;
        p = skipSpace(p + 1);
        if (p >= end_) return eof();
        if (*p == (object ? '}' : ']')) {
          ++p;
          if (auto r = close(); !r) return base::Fail(r.error());
          goto after;
        }
        if (object) goto key;
        goto value;
      }
      case '"': {
        auto s = readString(p);
        if (!s) return base::Fail(s.error());
        push(Node{static_cast<std::uint32_t>(Kind::kString) | (s->plain ? kPlainBit : 0) | pending,
                  static_cast<std::uint32_t>(s->text.size()), s->text.data()});
        pending = 0;
        goto after;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
        const Kind kind = *p == 't' ? Kind::kTrue : *p == 'f' ? Kind::kFalse : Kind::kNull;
        if (end_ - p < static_cast<std::ptrdiff_t>(word.size())) return eof();
        if (std::memcmp(p, word.data(), word.size()) != 0) return syntax(p);
        push(Node{static_cast<std::uint32_t>(kind) | pending, 0, nullptr});
        p += word.size();
        pending = 0;
        goto after;
      }
      default: {
        if (*p != '-' && !isDigit(*p)) return syntax(p);
        const char* start = p;
        bool plain = false;
        if (auto r = readNumber(p, plain); !r) return base::Fail(r.error());
        push(Node{static_cast<std::uint32_t>(Kind::kNumber) | (plain ? kPlainBit : 0) | pending,
                  static_cast<std::uint32_t>(p - start), start});
        pending = 0;
        goto after;
      }
    }
  key:
    if (p >= end_) return eof();
    if (*p != '"') return syntax(p);
    {
      auto s = readString(p);
      if (!s) return base::Fail(s.error());
      std::uint32_t id = internName(s->text);
      if (id == Names::kMissing) return base::Fail(base::Error("invalid JSON: too many member names", base::Code::kInvalid));
      pending = (id + 1) << kNameShift;
    }
    p = skipSpace(p);
    if (p >= end_) return eof();
    if (*p != ':') return syntax(p);
    ++p;
    goto value;
  after:
    if (frames_.empty()) {
      *root = stack_.front();
      return p;
    }
    p = skipSpace(p);
    if (p >= end_) return eof();
    if (frames_.back().object) {
      if (*p == ',') {
        p = skipSpace(p + 1);
        goto key;
      }
      if (*p != '}') return syntax(p);
    } else {
      if (*p == ',') {
        ++p;
        if (helper_ && frames_.size() == 1 && stop_->load(std::memory_order_relaxed)) return eof();
        goto value;
      }
      if (*p != ']') return syntax(p);
      if (helper_ && frames_.size() == 1) {
        atValue_ = false;
        return p;
      }
    }
    ++p;
    if (auto r = close(); !r) return base::Fail(r.error());
    goto after;
  }

 private:
  struct Frame {
    std::size_t start;  // first child on stack_
    std::uint32_t name;
    bool object;
    std::uint32_t lastKey = 0;  // cache_ index + 1 of the latest member name read in this object
    std::uint32_t kind = 0;     // name of the nearest named container, for guessing member names
  };
  struct Text {
    std::string_view text;
    bool plain;
  };

  static std::unexpected<base::Error> eof() {
    return base::Fail(base::Error("invalid JSON: unexpected end of JSON input", base::Code::kInvalid));
  }
  std::unexpected<base::Error> syntax(const char* p) const {
    return base::Fail(base::Error(fmt::format("invalid JSON: syntax error at byte {}", p - begin_), base::Code::kInvalid));
  }

  const char* skipSpace(const char* p) const {
    while (p < end_ && isSpace(*p)) ++p;
    return p;
  }

  void push(const Node& n) { stack_.push_back(n); }

  // Objects of one kind repeat their member names in the same order, so the name that followed the
  // previous one last time in an object of the same name is tried before the hash table.
  std::uint32_t internName(std::string_view key) {
    Frame& f = frames_.back();
    std::uint32_t& guess = followedBy_[(f.kind * 0x9E3779B1u + f.lastKey * 0x85EBCA77u) >> (32 - kGuessBits)];
    std::uint32_t local;
    if (guess != 0 && sameText(cache_[guess - 1].text, key)) {
      local = guess - 1;
    } else {
      local = cachedName(key);
      if (local == Names::kMissing) return local;
      guess = local + 1;
    }
    f.lastKey = local + 1;
    return cache_[local].id;
  }

  // The index in cache_ of key, asking the document's table (under its lock) for a name not seen before.
  std::uint32_t cachedName(std::string_view key) {
    std::uint64_t h = base::HashBytes(key);
    std::size_t mask = cacheSlots_.size() - 1;
    if (!cacheSlots_.empty()) {
      for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        std::uint32_t e = cacheSlots_[i];
        if (e == 0) break;
        if (cache_[e - 1].hash == h && cache_[e - 1].text == key) return e - 1;
      }
    }
    std::uint32_t id;
    {
      std::lock_guard lock(namesMu_);
      id = names_.Intern(key, h);
    }
    if (id == Names::kMissing) return id;
    if (2 * (cache_.size() + 1) > cacheSlots_.size()) {
      cacheSlots_.assign(cacheSlots_.empty() ? 64 : cacheSlots_.size() * 2, 0);
      for (std::uint32_t i = 0; i < cache_.size(); ++i) placeCached(i);
    }
    cache_.push_back(CachedName{key, h, id});
    placeCached(static_cast<std::uint32_t>(cache_.size() - 1));
    return static_cast<std::uint32_t>(cache_.size() - 1);
  }

  void placeCached(std::uint32_t i) {
    std::size_t mask = cacheSlots_.size() - 1;
    std::size_t at = cache_[i].hash & mask;
    while (cacheSlots_[at] != 0) at = (at + 1) & mask;
    cacheSlots_[at] = i + 1;
  }

  // Moves the finished container's children into the tree, side by side, and leaves the container on the
  // stack as a child of its parent.
  base::Result<> close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    std::size_t n = stack_.size() - f.start;
    if (n > kMaxCount) return base::Fail(base::Error("invalid JSON: container too large", base::Code::kInvalid));
    Node* children = nullptr;
    if (n > 0) {
      children = allocNodes(n);
      std::memcpy(children, stack_.data() + f.start, n * sizeof(Node));
    }
    stack_.shrink(f.start);
    stack_.push_back(Node{static_cast<std::uint32_t>(f.object ? Kind::kObject : Kind::kArray) | f.name,
                          static_cast<std::uint32_t>(n), children});
    return {};
  }

  Node* allocNodes(std::size_t n) {
    if (n > nodesLeft_) {
      nodeBlock_ = std::min(nodeBlock_ * 2, kLastNodeBlock);
      std::size_t size = std::max(nodeBlock_, n);
      blocks_.emplace_back(size * sizeof(Node));
      nextNode_ = reinterpret_cast<Node*>(blocks_.back().Data());
      nodesLeft_ = size;
    }
    Node* out = nextNode_;
    nextNode_ += n;
    nodesLeft_ -= n;
    return out;
  }

  const char* storeText(std::string_view s) {
    if (s.size() > textLeft_) {
      std::size_t size = std::max(kTextBlock, s.size());
      blocks_.emplace_back(size);
      nextText_ = blocks_.back().Data();
      textLeft_ = size;
    }
    char* out = nextText_;
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    nextText_ += s.size();
    textLeft_ -= s.size();
    return out;
  }

  // p at the opening quote; leaves p after the closing one. Strings without escapes stay in the input.
  base::Result<Text> readString(const char*& p) {
    const char* start = ++p;
    bool special = false;
    p = scanString(p, special);
    if (p >= end_) return eof();
    if (*p == '"') {
      std::size_t n = static_cast<std::size_t>(p - start);
      ++p;
      if (n > kMaxCount) return base::Fail(base::Error("invalid JSON: string too long", base::Code::kInvalid));
      return Text{std::string_view(start, n), !special};
    }
    if (*p != '\\') return syntax(p);
    // Escapes: decode the whole string once into the tree's own blocks.
    scratch_.assign(start, p);
    for (;;) {
      if (p >= end_) return eof();
      char c = *p;
      if (c == '"') break;
      if (c != '\\') return syntax(p);
      if (p + 1 >= end_) return eof();
      switch (p[1]) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          std::uint32_t u1 = 0;
          if (auto r = hex4(p + 2, u1); !r) return base::Fail(r.error());
          p += 6;
          if (u1 < 0xD800 || u1 > 0xDFFF) {
            appendUtf8(scratch_, u1);
            goto scanned;
          }
          // A surrogate must be a leading one followed at once by an escaped trailing one.
          if (u1 > 0xDBFF) return base::Fail(base::Error("invalid JSON: illegal leading surrogate", base::Code::kInvalid));
          if (p + 1 >= end_) return eof();
          if (p[0] != '\\' || p[1] != 'u') return syntax(p);
          std::uint32_t u2 = 0;
          if (auto r = hex4(p + 2, u2); !r) return base::Fail(r.error());
          if (u2 < 0xDC00 || u2 > 0xDFFF) return base::Fail(base::Error("invalid JSON: illegal trailing surrogate", base::Code::kInvalid));
          p += 6;
          appendUtf8(scratch_, ((u1 - 0xD800) << 10) + (u2 - 0xDC00) + 0x10000);
          goto scanned;
        }
        default: return syntax(p + 1);
      }
      p += 2;
    scanned:
      const char* run = p;
      bool ignored = false;
      p = scanString(p, ignored);
      scratch_.append(run, p);
    }
    ++p;
    if (scratch_.size() > kMaxCount) return base::Fail(base::Error("invalid JSON: string too long", base::Code::kInvalid));
    return Text{std::string_view(storeText(scratch_), scratch_.size()), false};
  }

  base::Result<> hex4(const char* p, std::uint32_t& out) const {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p + i >= end_) return eof();
      int v = hexValue(p[i]);
      if (v < 0) return syntax(p + i);
      out = (out << 4) | static_cast<std::uint32_t>(v);
    }
    return {};
  }

  // p at '-' or a digit; leaves p after the number. plain: an integer of at most 15 digits (exact as a
  // double, and written back as it stands), other than -0.
  base::Result<> readNumber(const char*& p, bool& plain) {
    const char* start = p;
    bool negative = *p == '-';
    if (negative) ++p;
    const char* digits = p;
    if (p >= end_) return eof();
    if (*p == '0') {
      ++p;
    } else if (isDigit(*p)) {
      while (isDigit(*p)) ++p;
    } else {
      return syntax(p);
    }
    std::size_t intDigits = static_cast<std::size_t>(p - digits);
    bool integer = true;
    if (*p == '.') {
      ++p;
      if (!isDigit(*p)) return p >= end_ ? eof() : syntax(p);
      while (isDigit(*p)) ++p;
      integer = false;
    }
    if (*p == 'e' || *p == 'E') {
      ++p;
      if (*p == '+' || *p == '-') ++p;
      if (!isDigit(*p)) return p >= end_ ? eof() : syntax(p);
      while (isDigit(*p)) ++p;
      integer = false;
    }
    plain = integer && intDigits <= 15 && !(negative && *digits == '0');
    if (!integer || intDigits > 19) {
      if (!std::isfinite(readDouble(std::string_view(start, static_cast<std::size_t>(p - start)))))
        return base::Fail(base::Error("invalid JSON: number out of range", base::Code::kInvalid));
    }
    if (static_cast<std::size_t>(p - start) > kMaxCount) return base::Fail(base::Error("invalid JSON: number too long", base::Code::kInvalid));
    return {};
  }

  struct CachedName {
    std::string_view text;
    std::uint64_t hash;
    std::uint32_t id;  // in the document's table
  };

  Names& names_;
  std::mutex& namesMu_;
  std::vector<Block>& blocks_;
  const char* begin_;
  const char* end_;
  // Main parser: the next helper segment's start (end_ for none). Helper: where to stop.
  const char* watch_;
  bool helper_ = false;
  bool atValue_ = false;
  const std::atomic<bool>* stop_ = nullptr;
  std::size_t probe_ = 0;
  std::span<const std::unique_ptr<Helper>> helpers_;
  bool helpersFirst_ = false;
  std::size_t nextHelper_ = 0;
  std::size_t nextSegment_ = 0;
  std::size_t maxFrames_ = 0;
  std::size_t takenOver_ = 0;
  GrowingStack<Node> stack_;
  std::vector<Frame> frames_;
  std::vector<CachedName> cache_;
  std::vector<std::uint32_t> cacheSlots_;  // index in cache_ + 1, 0 for empty
  static constexpr int kGuessBits = 12;
  // (object's own name, previous member name) -> the cache_ index + 1 of the name that followed last time
  std::vector<std::uint32_t> followedBy_ = std::vector<std::uint32_t>(std::size_t{1} << kGuessBits, 0);
  std::string scratch_;
  Node* nextNode_ = nullptr;
  std::size_t nodesLeft_ = 0;
  std::size_t nodeBlock_ = kFirstNodeBlock / 2;
  char* nextText_ = nullptr;
  std::size_t textLeft_ = 0;
};

// A stretch of the text for a helper thread, and what the helper found there. Whoever moves state from
// kFree first parses it: a helper thread, or the main parse, which then reads the stretch itself. The
// main parser reads segments only after done has fired.
struct CompactJson::Helper {
  enum State : int { kFree, kHelped, kMain };
  const char* start = nullptr;   // its first segment's start
  const char* target = nullptr;  // the next stretch's start; nullptr for the last
  std::vector<Block> blocks;
  std::unique_ptr<Parser> parser;
  std::vector<Parser::Segment> segments;
  std::atomic<int> state{kFree};
  base::Event done;
  bool joined = false;
  bool used = false;  // a segment was taken over: its blocks join the document's
};

const char* CompactJson::Parser::firstStart(std::size_t helper) const {
  return helper < helpers_.size() ? helpers_[helper]->start : end_;
}

// Called at a value's start p at or beyond watch_: takes over the helper segment that starts at p when
// the parse is inside a list there (the state the helper assumed) and the helper's depth counted from
// there stays within the limit. Waits for a helper only once the parse has reached its stretch, and
// only if the helper has begun it; a stretch no helper has begun is parsed here.
CompactJson::Parser::Joined CompactJson::Parser::join(const char*& p) {
  while (nextHelper_ < helpers_.size()) {
    Helper& h = *helpers_[nextHelper_];
    if (!h.joined) {
      if (p < h.start) {
        watch_ = h.start;
        return Joined::kNone;
      }
      while (helpersFirst_ && h.state.load() == Helper::kFree) std::this_thread::yield();
      int free = Helper::kFree;
      if (h.state.compare_exchange_strong(free, Helper::kMain)) {
        ++nextHelper_;
        continue;
      }
      (void)h.done.Wait(base::Background());  // cannot fail: the background context never ends
      h.joined = true;
    }
    if (nextSegment_ == h.segments.size()) {
      ++nextHelper_;
      nextSegment_ = 0;
      continue;
    }
    const Segment& seg = h.segments[nextSegment_];
    if (seg.start < p) {
      ++nextSegment_;
      continue;
    }
    if (seg.start > p) {
      watch_ = seg.start;
      return Joined::kNone;
    }
    ++nextSegment_;
    if (frames_.empty() || frames_.back().object || frames_.size() - 1 + seg.depth > kJsonMaxDepth) continue;
    const Node* first = h.parser->stack_.data() + seg.first;
    stack_.append(first, seg.count);
    h.used = true;
    ++takenOver_;
    p = seg.end;
    return seg.atValue ? Joined::kAtValue : Joined::kAtClose;
  }
  watch_ = end_;
  return Joined::kNone;
}

CompactJson::CompactJson() : names_(std::make_unique<Names>()) {}
CompactJson::CompactJson(CompactJson&&) noexcept = default;
CompactJson& CompactJson::operator=(CompactJson&&) noexcept = default;
CompactJson::~CompactJson() = default;

namespace {

int threadsFor(std::size_t size, const CompactJsonParseOptions& opts) {
  if (size < opts.SplitAtLeast || opts.Threads <= 1) return 1;
  return std::min(opts.Threads, kMaxThreads);
}

}  // namespace

base::Result<CompactJson> CompactJson::parseOwned(Block buf, std::size_t size, bool firstOnly, const ParseOptions& opts) {
  try {
    CompactJson doc;
    doc.input_ = std::move(buf);
    doc.inputSize_ = size;
    const char* text = doc.input_.Data();
    doc.names_->inputBegin = text;
    doc.names_->inputEnd = text + size;
    std::mutex namesMu;
    std::atomic<bool> stop{false};
    // Whatever way this ends, the helpers stop soon and are joined before what they use goes.
    std::vector<std::unique_ptr<Helper>> helpers;

    // The main parse reads the first n-th of the text; the rest is cut into four stretches per helper
    // thread, so that threads done early take more (and the main parse, when it gets to a stretch no
    // helper has begun). A stretch begins at the first likely element start in its share.
    std::size_t n = static_cast<std::size_t>(threadsFor(size, opts));
    if (n > 1) {
      std::size_t stretches = 4 * (n - 1);
      std::size_t first = size / n;
      auto share = [&](std::size_t k) {  // where share k begins; k == stretches: the end
        return k == stretches ? text + size : text + first + (size - first) / stretches * k;
      };
      // A look reads up to ListAtLeast bytes per candidate, so the shares are looked at side by side; one
      // that the previous start has already passed is looked at again from there.
      std::vector<const char*> found(stretches);
      base::RunParts("json-parse", n, [&](std::size_t t) {
        for (std::size_t k = t; k < stretches; k += n)
          found[k] = Parser::NextElementStart(text, share(k), share(k + 1), text + size, opts.ListAtLeast);
      });
      const char* from = text;
      for (std::size_t k = 0; k < stretches; ++k) {
        const char* start = found[k];
        if (share(k) < from) start = Parser::NextElementStart(text, from, share(k + 1), text + size, opts.ListAtLeast);
        if (start == nullptr) continue;
        auto h = std::make_unique<Helper>();
        h->start = start;
        h->parser = std::make_unique<Parser>(*doc.names_, namesMu, h->blocks, text, size);
        h->parser->Expect(static_cast<std::size_t>(share(k + 1) - start));
        if (!helpers.empty()) helpers.back()->target = start;
        helpers.push_back(std::move(h));
        from = start + 1;
      }
    }
    std::atomic<std::size_t> nextStretch{0};
    auto help = [&] {
      for (std::size_t k; !stop.load(std::memory_order_relaxed) && (k = nextStretch.fetch_add(1)) < helpers.size();) {
        Helper& h = *helpers[k];
        int free = Helper::kFree;
        if (!h.state.compare_exchange_strong(free, Helper::kHelped)) continue;
        try {
          h.parser->RunSegments(h.start, h.target, opts.ListAtLeast, stop, h.segments);
        } catch (const std::bad_alloc&) {
          // The segments so far stand; the main parse reads the rest itself.
        }
        h.done.Fire();
      }
    };
    std::vector<base::Task> threads;
    base::Defer joinHelpers{[&] {
      stop.store(true, std::memory_order_relaxed);
      for (base::Task& t : threads) t.Join();
    }};
    // Without a thread (none could be started) the main parse reads every stretch itself.
    for (std::size_t t = 1; t < n && !helpers.empty(); ++t) {
      try {
        threads.push_back(base::Go("json-parse", help));
      } catch (const std::system_error&) {
        break;
      }
    }

    Parser parser(*doc.names_, namesMu, doc.blocks_, text, size);
    if (!helpers.empty()) parser.Expect(static_cast<std::size_t>(helpers.front()->start - text));
    auto end = parser.Run(doc.root_, helpers, opts.HelpersFirst && !threads.empty());
    stop.store(true, std::memory_order_relaxed);
    if (opts.TakenOver != nullptr) *opts.TakenOver = parser.TakenOver();
    for (base::Task& t : threads) t.Join();
    for (auto& h : helpers) {
      if (h->used)
        for (Block& b : h->blocks) doc.blocks_.push_back(std::move(b));
    }
    if (!end) return base::Fail(end.error());
    if (!firstOnly) {
      const char* p = *end;
      const char* last = text + size;
      while (p < last && isSpace(*p)) ++p;
      if (p != last) return base::Fail(base::Error("invalid JSON: extra data", base::Code::kInvalid));
    }
    doc.names_->PrepareForWriting();
    return doc;
  } catch (const std::bad_alloc&) {
    return base::Fail(base::Error("invalid JSON: out of memory", base::Code::kInvalid));
  }
}

CompactJson::Block::Block(std::size_t bytes) : size_(bytes) {
  if (bytes >= kMapAtLeast) {
    std::size_t mapped = bytes;
    data_ = static_cast<char*>(mapHugePages(mapped));
    size_ = mapped;
    mapped_ = true;
  } else {
    data_ = static_cast<char*>(::operator new(bytes, std::align_val_t(alignof(Node))));
  }
}

CompactJson::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(other.size_), mapped_(other.mapped_) {}

CompactJson::Block& CompactJson::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    this->~Block();
    data_ = std::exchange(other.data_, nullptr);
    size_ = other.size_;
    mapped_ = other.mapped_;
  }
  return *this;
}

CompactJson::Block::~Block() {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, size_);
  } else {
    ::operator delete(data_, std::align_val_t(alignof(Node)));
  }
  data_ = nullptr;
}

base::Result<CompactJson> CompactJson::Parse(std::string_view text) { return ParseText(text, false); }

base::Result<CompactJson> CompactJson::ParseFirst(std::string_view text) { return ParseText(text, true); }

base::Result<CompactJson> CompactJson::ParseText(std::string_view text, bool firstOnly, const ParseOptions& opts) {
  Block buf;
  try {
    buf = Block(text.size() + kPad);
  } catch (const std::bad_alloc&) {
    return base::Fail(base::Error("invalid JSON: out of memory", base::Code::kInvalid));
  }
  if (!text.empty()) std::memcpy(buf.Data(), text.data(), text.size());
  std::memset(buf.Data() + text.size(), 0, kPad);
  return parseOwned(std::move(buf), text.size(), firstOnly, opts);
}

std::expected<CompactJson, CompactJson::FileError> CompactJson::ParseFile(const std::filesystem::path& path,
                                                                          bool firstOnly, const ParseOptions& opts) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError{Step::kOpen, base::Error::FromErrno("open " + path.string(), errno)});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The size is a hint: a file that grows or is not a regular file is read to its end all the same.
  struct stat st {};
  std::size_t cap = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16;
  Block buf;
  std::size_t size = 0;
  // Read, not mapped: the tree points into these bytes until the document is written, and a mapped file
  // that someone truncated meanwhile would end the process with SIGBUS instead of an error.
  try {
    buf = Block(cap + kPad);
    int threads = S_ISREG(st.st_mode) ? threadsFor(cap - 1, opts) : 1;
    if (threads > 1) {
      // Pieces of a large file read side by side: the copies, and the faults of the fresh memory they
      // go to, are split over the threads. Whatever the pieces give up to the first short one counts;
      // the loop below reads on from there to the end, wherever it now is.
      auto pieces = static_cast<std::size_t>(threads);
      std::size_t piece = (cap - 1) / pieces;
      std::vector<std::size_t> got(pieces, 0);
      std::vector<int> errs(pieces, 0);
      auto readPiece = [&](std::size_t k) {
        std::size_t at = k * piece;
        std::size_t want = k + 1 == pieces ? cap - 1 - at : piece;
        while (got[k] < want) {
          ssize_t r = ::pread(fd, buf.Data() + at + got[k], want - got[k], static_cast<off_t>(at + got[k]));
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) errs[k] = errno;
          if (r <= 0) return;
          got[k] += static_cast<std::size_t>(r);
        }
      };
      base::RunParts("json-read", pieces, readPiece);
      for (std::size_t k = 0; k < pieces; ++k) {
        if (errs[k] != 0)
          return std::unexpected(FileError{Step::kRead, base::Error::FromErrno("read " + path.string(), errs[k])});
        size += got[k];
        if (got[k] < (k + 1 == pieces ? cap - 1 - k * piece : piece)) break;
      }
      if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0)
        return std::unexpected(FileError{Step::kRead, base::Error::FromErrno("read " + path.string(), errno)});
    }
    for (;;) {
      if (size == cap) {
        std::size_t bigger = cap * 2;
        Block grown(bigger + kPad);
        std::memcpy(grown.Data(), buf.Data(), size);
        buf = std::move(grown);
        cap = bigger;
      }
      ssize_t n = ::read(fd, buf.Data() + size, cap - size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(FileError{Step::kRead, base::Error::FromErrno("read " + path.string(), errno)});
      }
      if (n == 0) break;
      size += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(FileError{Step::kRead, base::Error("read " + path.string() + ": out of memory")});
  }
  std::memset(buf.Data() + size, 0, kPad);
  auto doc = parseOwned(std::move(buf), size, firstOnly, opts);
  if (!doc) return std::unexpected(FileError{Step::kParse, doc.error()});
  return std::move(*doc);
}

std::string_view CompactJson::KindName(Kind k) {
  switch (k) {
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kTrue:
    case Kind::kFalse: return "bool";
    case Kind::kNull: return "null";
  }
  return "null";
}

// ---- values ----

CompactJson::Kind CompactJson::Value::GetKind() const { return node_ == nullptr ? Kind::kNull : kindOf(node_->tag); }

std::string_view CompactJson::Value::String() const {
  if (GetKind() != Kind::kString) return {};
  return std::string_view(static_cast<const char*>(node_->ptr), node_->count);
}

std::string_view CompactJson::Value::NumberText() const {
  if (GetKind() != Kind::kNumber) return {};
  return std::string_view(static_cast<const char*>(node_->ptr), node_->count);
}

std::size_t CompactJson::Value::Size() const {
  Kind k = GetKind();
  return k == Kind::kArray || k == Kind::kObject ? node_->count : 0;
}

CompactJson::Value CompactJson::Value::operator[](std::size_t i) const {
  return Value(doc_, static_cast<const Node*>(node_->ptr) + i);
}

CompactJson::Name CompactJson::Value::NameOf(std::string_view key) const {
  if (doc_ == nullptr) return Name();
  std::uint32_t id = doc_->names_->Find(key);
  return id == Names::kMissing ? Name() : Name(id + 1);
}

CompactJson::Value CompactJson::Value::Find(std::string_view key) const {
  if (GetKind() != Kind::kObject) return {};
  return Find(NameOf(key));
}

CompactJson::Value CompactJson::Value::Find(Name name) const {
  if (name.id_ == 0 || GetKind() != Kind::kObject) return {};
  const auto* children = static_cast<const Node*>(node_->ptr);
  for (std::size_t i = node_->count; i-- > 0;)
    if (nameOf(children[i].tag) == name.id_) return Value(doc_, children + i);
  return {};
}

std::string_view CompactJson::Value::StringMember(std::string_view key) const { return Find(key).String(); }

std::string_view CompactJson::Value::MemberName(std::size_t i) const {
  const auto* children = static_cast<const Node*>(node_->ptr);
  return doc_->names_->text[nameOf(children[i].tag) - 1];
}

// ---- writing ----

class CompactJson::Writer {
  struct Frame {
    const Node* children;
    std::size_t next;
    std::size_t count;
    std::size_t base;  // objects: start of the member order in order_
    std::size_t written;
    const std::vector<bool>* keep;
    bool object;
  };

 public:
  Writer(const CompactJson& doc, JsonOut& out, const WriteOptions& opts) : doc_(doc), names_(*doc.names_), out_(out), opts_(opts) {}

  // Where two writers meet: the first stops before element `element` of the root member at position
  // `member` of the written order (or, with element kWholeMember, before that member); the second
  // starts there.
  static constexpr std::size_t kWholeMember = std::numeric_limits<std::size_t>::max();
  struct Split {
    std::size_t member;
    std::size_t element;
    bool keptBefore = true;  // inside a list: some element before `element` is written
  };

  // Writes the document, or with stop set its part before the split.
  base::Result<> Run(const Split* stop = nullptr) {
    if (stop != nullptr) stopAt(*stop);
    if (auto r = begin(doc_.root_); !r) return r;
    return loop();
  }

  // Writes the part of the document from the split on, up to stop when set.
  base::Result<> RunFrom(const Split& from, const Split* stop = nullptr) {
    if (stop != nullptr) stopAt(*stop);
    const Node& root = doc_.root_;
    const auto* members = static_cast<const Node*>(root.ptr);
    std::size_t kept = sortMembers(members, root.count);
    bool inside = from.element != kWholeMember;
    frames_.push_back(Frame{members, from.member + (inside ? 1 : 0), kept, 0, 1, nullptr, true});
    if (inside) {
      const Node& list = members[order_[from.member]];
      frames_.push_back(Frame{static_cast<const Node*>(list.ptr), from.element, list.count, 0,
                              from.keptBefore ? std::size_t{1} : 0, filterFor(list), false});
    }
    return loop();
  }

  // Splits that give each of `parts` writers about as much of the text, in written order, judged by
  // where the root's members and the elements of large lists begin in the input; fewer (none) where the
  // document offers no place, as when the root is not an object.
  std::vector<Split> ChooseSplits(const char* input, std::size_t size, std::size_t parts) {
    std::vector<Split> splits;
    const Node& root = doc_.root_;
    if (kindOf(root.tag) != Kind::kObject || root.count == 0) return splits;
    const auto* members = static_cast<const Node*>(root.ptr);
    std::size_t kept = sortMembers(members, root.count);
    std::vector<std::uint32_t> order(order_.begin(), order_.end());
    order_.clear();
    auto firstText = [&](const Node& n) { return textIn(n, input, size); };
    std::vector<std::pair<const char*, std::size_t>> starts;  // input position, position in order
    for (std::size_t j = 0; j < kept; ++j)
      if (const char* p = firstText(members[order[j]])) starts.emplace_back(p, j);
    if (starts.empty()) return splits;
    std::sort(starts.begin(), starts.end());
    std::vector<std::size_t> span(kept, 0);
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const char* end = k + 1 < starts.size() ? starts[k + 1].first : input + size;
      span[starts[k].second] = static_cast<std::size_t>(end - starts[k].first);
    }
    std::size_t total = 0;
    for (std::size_t x : span) total += x;

    // The split where `goal` bytes of the text (in written order) lie before it.
    auto splitAt = [&](std::size_t goal) -> std::optional<Split> {
      std::size_t done = 0;
      for (std::size_t j = 0; j < kept; ++j) {
        if (done + span[j] < goal) {
          done += span[j];
          continue;
        }
        const Node& value = members[order[j]];
        if (kindOf(value.tag) == Kind::kArray && value.count >= 2) {
          // The first element that begins at least at the goal; elements begin in index order.
          const auto* elements = static_cast<const Node*>(value.ptr);
          const char* from = firstText(value);
          std::size_t lo = 1, hi = value.count - 1;
          while (lo < hi) {
            std::size_t mid = lo + (hi - lo) / 2;
            const char* p = firstText(elements[mid]);
            if (p == nullptr) return std::nullopt;
            if (done + static_cast<std::size_t>(p - from) >= goal) {
              hi = mid;
            } else {
              lo = mid + 1;
            }
          }
          return Split{j, lo};
        }
        if (j + 1 < kept) return Split{j + 1, kWholeMember};
        return std::nullopt;
      }
      return std::nullopt;
    };
    // Where a split lies: before every element of a member, or just before one.
    auto place = [](const Split& s) {
      return std::pair(s.member, s.element == kWholeMember ? std::size_t{0} : s.element + 1);
    };
    for (std::size_t k = 1; k < parts; ++k) {
      auto s = splitAt(total / parts * k);
      if (s && (splits.empty() || place(*s) > place(splits.back()))) splits.push_back(*s);
    }
    // Whether a written element precedes each split inside a filtered list, counted once along each list.
    const Split* prev = nullptr;
    for (Split& s : splits) {
      if (s.element == kWholeMember) continue;
      const std::vector<bool>* keep = filterFor(members[order[s.member]]);
      if (keep == nullptr) continue;
      bool same = prev != nullptr && prev->member == s.member;
      std::size_t from = same ? prev->element : 0;
      bool any = same && prev->keptBefore;
      for (std::size_t i = from; !any && i < s.element && i < keep->size(); ++i) any = (*keep)[i];
      s.keptBefore = any;
      prev = &s;
    }
    return splits;
  }

 private:
  base::Result<> loop() {
    while (!frames_.empty()) {
      if (out_.Failed()) return {};
      Frame& f = frames_.back();
      if (stopping_ && stopsHere(f)) return {};
      if (f.next == f.count) {
        out_.Put(f.object ? '}' : ']');
        if (f.object) order_.resize(f.base);
        frames_.pop_back();
        continue;
      }
      const Node* child;
      if (f.object) {
        child = f.children + order_[f.base + f.next];
        ++f.next;
        if (f.written++ > 0) out_.Put(',');
        std::uint32_t id = nameOf(child->tag) - 1;
        out_.Append(names_.written.data() + names_.writtenAt[id], names_.writtenAt[id + 1] - names_.writtenAt[id]);
      } else {
        std::size_t i = f.next++;
        if (f.keep != nullptr && (i >= f.keep->size() || !(*f.keep)[i])) continue;
        child = f.children + i;
        if (f.written++ > 0) out_.Put(',');
      }
      if (auto r = begin(*child); !r) return r;  // f may dangle once begin() pushes
    }
    return {};
  }

  void stopAt(const Split& s) {
    stopping_ = true;
    stop_ = s;
    stopList_ = nullptr;
    if (s.element != kWholeMember) {
      const Node& root = doc_.root_;
      const auto* members = static_cast<const Node*>(root.ptr);
      sortMembers(members, root.count);
      stopList_ = static_cast<const Node*>(members[order_[s.member]].ptr);
      order_.clear();
    }
  }

  bool stopsHere(const Frame& f) const {
    if (stop_.element == kWholeMember) return frames_.size() == 1 && f.next == stop_.member;
    return frames_.size() == 2 && f.children == stopList_ && f.next == stop_.element;
  }

  const std::vector<bool>* filterFor(const Node& list) const {
    for (const ListFilter& f : opts_.Filters)
      if (f.List == &list) return f.Keep;
    return nullptr;
  }

  // Where in the input the first text (string or number) inside n begins; nullptr when none is found
  // within a few steps.
  static const char* textIn(const Node& n, const char* input, std::size_t size) {
    const Node* cur = &n;
    std::vector<std::pair<const Node*, std::size_t>> rest;  // following siblings still to look at
    for (int steps = 0; steps < 256; ++steps) {
      Kind k = kindOf(cur->tag);
      if (k == Kind::kString || k == Kind::kNumber) {
        const auto* p = static_cast<const char*>(cur->ptr);
        if (p >= input && p < input + size) return p;
      } else if ((k == Kind::kArray || k == Kind::kObject) && cur->count > 0) {
        const auto* children = static_cast<const Node*>(cur->ptr);
        rest.emplace_back(children + 1, cur->count - 1);
        cur = children;
        continue;
      }
      while (!rest.empty() && rest.back().second == 0) rest.pop_back();
      if (rest.empty()) return nullptr;
      cur = rest.back().first++;
      --rest.back().second;
    }
    return nullptr;
  }

 private:

  base::Result<> begin(const Node& n) {
    switch (kindOf(n.tag)) {
      case Kind::kNull: out_.Append("null", 4); return {};
      case Kind::kFalse: out_.Append("false", 5); return {};
      case Kind::kTrue: out_.Append("true", 4); return {};
      case Kind::kString: {
        const char* text = static_cast<const char*>(n.ptr);
        if ((n.tag & kPlainBit) != 0) {
          // Nothing to escape and still in the input: the quotes around it are there too.
          out_.Append(text - 1, n.count + 2);
        } else {
          scratch_.clear();
          AppendJsonString(scratch_, std::string_view(text, n.count));
          out_.Append(scratch_);
        }
        return {};
      }
      case Kind::kNumber: return number(n);
      case Kind::kArray: {
        if (n.count == 0) {
          out_.Append("[]", 2);
          return {};
        }
        out_.Put('[');
        frames_.push_back(Frame{static_cast<const Node*>(n.ptr), 0, n.count, 0, 0, filterFor(n), false});
        return {};
      }
      case Kind::kObject: {
        if (n.count == 0) {
          out_.Append("{}", 2);
          return {};
        }
        out_.Put('{');
        std::size_t base = order_.size();
        std::size_t kept = sortMembers(static_cast<const Node*>(n.ptr), n.count);
        frames_.push_back(Frame{static_cast<const Node*>(n.ptr), 0, kept, base, 0, nullptr, true});
        return {};
      }
    }
    return {};
  }

  // Appends the object's member indices to order_ in ascending name order, the last of repeated names
  // only; gives how many.
  std::size_t sortMembers(const Node* children, std::size_t count) {
    keys_.resize(count);
    for (std::size_t i = 0; i < count; ++i)
      keys_[i] = (static_cast<std::uint64_t>(names_.rank[nameOf(children[i].tag) - 1]) << 32) | i;
    if (count <= 16) {
      for (std::size_t i = 1; i < count; ++i) {
        std::uint64_t k = keys_[i];
        std::size_t j = i;
        for (; j > 0 && keys_[j - 1] > k; --j) keys_[j] = keys_[j - 1];
        keys_[j] = k;
      }
    } else {
      std::sort(keys_.begin(), keys_.end());
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count && (keys_[i] >> 32) == (keys_[i + 1] >> 32)) continue;  // a later one wins
      order_.push_back(static_cast<std::uint32_t>(keys_[i]));
      ++kept;
    }
    return kept;
  }

  base::Result<> number(const Node& n) {
    std::string_view text(static_cast<const char*>(n.ptr), n.count);
    if ((n.tag & kPlainBit) != 0) {
      out_.Append(text);
      return {};
    }
    // As a tree of int64, uint64 and double values would hold it.
    scratch_.clear();
    if (isIntegerSyntax(text)) {
      // An int64 if it fits, else a uint64 if it fits, else a double.
      auto asInteger = [&]<class I>(I value) -> std::optional<base::Result<>> {
        auto r = std::from_chars(text.data(), text.data() + text.size(), value);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
        if (opts_.NumbersAsDoubles) {
          if (auto w = AppendJsonDouble(scratch_, static_cast<double>(value)); !w) return w;
        } else {
          char buf[24];
          auto t = std::to_chars(buf, buf + sizeof buf, value);
          scratch_.assign(buf, t.ptr);
        }
        out_.Append(scratch_);
        return base::Result<>{};
      };
      if (auto done = asInteger(std::int64_t{0})) return *done;
      if (auto done = asInteger(std::uint64_t{0})) return *done;
    }
    if (auto w = AppendJsonDouble(scratch_, readDouble(text)); !w) return w;
    out_.Append(scratch_);
    return {};
  }

  const CompactJson& doc_;
  const Names& names_;
  JsonOut& out_;
  const WriteOptions& opts_;
  bool stopping_ = false;
  Split stop_{};
  const Node* stopList_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint64_t> keys_;
  std::string scratch_;
};

base::Result<> CompactJson::AppendCompactSorted(std::string& out, const WriteOptions& opts) const {
  try {
    JsonOut o(out, 4096);
    Writer w(*this, o, opts);
    auto r = w.Run();
    auto f = o.Finish();
    if (!r) return r;
    return f;
  } catch (const std::bad_alloc&) {
    return base::Fail("json: out of memory");
  }
}

base::Result<> CompactJson::WriteCompactSortedTo(const JsonSink& sink, const WriteOptions& opts) const {
  try {
    std::string buf;
    JsonOut o(buf, &sink, kSinkChunk);
    std::vector<Writer::Split> splits;
    std::size_t threads = static_cast<std::size_t>(std::clamp(opts.Threads, 1, kMaxThreads));
    if (threads > 1 && inputSize_ >= opts.SplitAtLeast) {
      std::string none;
      JsonOut unused(none, 0);
      Writer w(*this, unused, opts);
      // At least eight parts per thread: a thread done early takes another, and the first part, which this
      // thread waits for before anything reaches the sink, is short.
      std::size_t count = std::max(8 * threads, inputSize_ / std::max<std::size_t>(opts.PartBytes, 1));
      splits = w.ChooseSplits(input_.Data(), inputSize_, count);
    }
    if (splits.empty()) {
      Writer w(*this, o, opts);
      if (auto r = w.Run(); !r) return r;
      return o.Finish();
    }
    // The parts are written on other threads, each into pieces queued for this thread, which hands them
    // to the sink in order as they come; a piece is held only until its turn. Threads take the parts in
    // order, the next free one the next part, but only while fewer than `ahead` parts are taken and not
    // yet handed on: a thread that races ahead (or one that lags) does not pile up text in memory.
    // The pieces are the writers' buffers themselves, handed over whole and, once written out, handed back
    // through `spare` to be filled again.
    struct Part {
      base::Chan<std::string> pieces{std::numeric_limits<std::size_t>::max()};
      std::optional<base::Error> err;
    };
    std::vector<Part> parts(splits.size() + 1);
    std::size_t partBytes = std::max<std::size_t>(1, inputSize_ / parts.size());
    std::size_t ahead = std::max(threads + 2, std::min(opts.WriteAhead, inputSize_ / 8) / partBytes);
    std::size_t pieceBytes = std::min(kPartPiece, partBytes + partBytes / 4);
    base::Chan<char> window{ahead};  // one value per part taken and not yet handed on
    base::Chan<std::string> spare{ahead + threads};
    std::atomic<std::size_t> nextPart{0};
    std::atomic<bool> abandon{false};
    auto writeParts = [&] {
      std::string text;
      for (;;) {
        try {
          if (!window.Send(base::Background(), 0)) return;  // closed: all is written, or abandoned
        } catch (const std::bad_alloc&) {
          // Take the part anyway: a part that no thread takes would stall the sink for good.
        }
        std::size_t k = nextPart.fetch_add(1);
        if (k >= parts.size()) return;
        Part& part = parts[k];
        try {
          JsonOut::Take toQueue = [&](std::string& full) -> base::Result<> {
            if (abandon.load(std::memory_order_relaxed)) return base::Fail("json: writing abandoned");
            part.pieces.TrySend(std::move(full));
            full = spare.TryRecv().value_or(std::string());
            return {};
          };
          JsonOut so(text, &toQueue, pieceBytes);
          Writer sw(*this, so, opts);
          auto r = k == 0 ? sw.Run(&splits.front()) : sw.RunFrom(splits[k - 1], k < splits.size() ? &splits[k] : nullptr);
          auto f = so.Finish();
          if (!r) {
            part.err = r.error();
          } else if (!f) {
            part.err = f.error();
          }
        } catch (const std::bad_alloc&) {
          part.err = base::Error("json: out of memory");
        }
        part.pieces.Close();
      }
    };
    std::vector<base::Task> writers;
    base::Defer stopWriters{[&] {
      abandon.store(true, std::memory_order_relaxed);
      window.Close();
      for (base::Task& t : writers) t.Join();
    }};
    for (std::size_t t = 0; t < std::min(threads, parts.size()); ++t) {
      try {
        writers.push_back(base::Go("json-writer", writeParts));
      } catch (const std::system_error&) {
        break;
      }
    }
    if (writers.empty()) {  // no thread could be started: all on this one, straight to the sink
      Writer w(*this, o, opts);
      if (auto r = w.Run(); !r) return r;
      return o.Finish();
    }
    for (Part& part : parts) {
      for (;;) {
        auto piece = part.pieces.Recv(base::Background());
        if (!piece || o.Failed()) break;
        o.Pass(*piece);
        piece->clear();
        spare.TrySend(std::move(*piece));
      }
      if (o.Failed()) return o.Finish();
      // The queue is closed once the part is done: its error, if any, is there to read.
      if (part.err) return base::Fail(*part.err);
      window.TryRecv();
    }
    return o.Finish();
  } catch (const std::bad_alloc&) {
    return base::Fail("json: out of memory");
  }
}

}  // namespace orv::json
