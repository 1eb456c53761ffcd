// Parsing: one pass over the input bytes on the calling thread, helped on large texts by threads that
// parse stretches of the long lists ahead of it; and reading a file into the buffer the tree keeps.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/event.h"
#include "base/fd.h"
#include "base/hash.h"
#include "base/task.h"
#include "base/wait_group.h"
#include "base/utf8.h"
#include "json/compact_json.h"
#include "json/compact_json_internal.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace orv::json {

using namespace compact;

namespace {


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

  Parser(Names& names, std::mutex& namesMu, NodeSpace& space, const char* begin, std::size_t size)
      : names_(names), namesMu_(namesMu), space_(space), begin_(begin), end_(begin + size), watch_(end_) {
    Expect(size);
  }

  // Sizes the runs of slots this parser takes for about this much text (a node per 16 bytes, as in
  // practice): few runs for a long stretch, small ones for a small document.
  void Expect(std::size_t bytes) { runSlots_ = std::clamp<std::size_t>(bytes / 16 / 8, 64, 256 << 10); }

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
        push(Node{static_cast<std::uint32_t>(Kind::kString) | s->flags | pending, s->ref});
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
        push(Node{static_cast<std::uint32_t>(kind) | pending, 0});
        p += word.size();
        pending = 0;
        goto after;
      }
      default: {
        if (*p != '-' && !isDigit(*p)) return syntax(p);
        const char* start = p;
        bool plain = false;
        if (auto r = readNumber(p, plain); !r) return base::Fail(r.error());
        std::uint32_t flags = static_cast<std::uint32_t>(Kind::kNumber) | (plain ? kPlainBit : 0) | pending;
        if (frames_.empty()) {
          // A number alone: what follows it need not end it (ParseFirst ignores the rest), so its text
          // is kept with its size.
          push(Node{flags | kOwnBit, storeText(std::string_view(start, static_cast<std::size_t>(p - start)))});
        } else {
          push(Node{flags, static_cast<std::uint32_t>(start - begin_)});
        }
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
    std::uint32_t flags;  // kPlainBit, kOwnBit
    std::uint32_t ref;    // the node's ref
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
    std::uint32_t first = 0;
    if (n > 0) {
      // A large container's count goes in the slot before its children; a small one's in its tag.
      const bool many = n >= kManyChildren;
      std::uint32_t at = takeSlots(n + (many ? 1 : 0));
      Node* slots = space_.Base() + at;
      if (many) *slots++ = Node{static_cast<std::uint32_t>(n), 0};
      std::memcpy(slots, stack_.data() + f.start, n * sizeof(Node));
      first = at + (many ? 1 : 0);
    }
    stack_.shrink(f.start);
    const auto small = static_cast<std::uint32_t>(std::min<std::size_t>(n, kManyChildren));
    stack_.push_back(Node{static_cast<std::uint32_t>(f.object ? Kind::kObject : Kind::kArray) | (small << kCountShift) | f.name,
                          first});
    return {};
  }

  // n slots in a row: from this parser's current run, or (when it has too few left) a new run.
  std::uint32_t takeSlots(std::size_t n) {
    if (n > slotsLeft_) {
      if (n > runSlots_ / 4) return space_.Take(n);  // a large list: a run of its own, the current one kept
      nextSlot_ = space_.Take(runSlots_);
      slotsLeft_ = runSlots_;
    }
    std::uint32_t out = nextSlot_;
    nextSlot_ += static_cast<std::uint32_t>(n);
    slotsLeft_ -= n;
    return out;
  }

  // A decoded string's size and bytes in slots of their own; gives the first slot.
  std::uint32_t storeText(std::string_view s) {
    std::uint32_t at = takeSlots((sizeof(std::uint32_t) + s.size() + sizeof(Node) - 1) / sizeof(Node));
    auto* out = reinterpret_cast<char*>(space_.Base() + at);
    auto size = static_cast<std::uint32_t>(s.size());
    std::memcpy(out, &size, sizeof size);
    if (!s.empty()) std::memcpy(out + sizeof size, s.data(), s.size());
    return at;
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
      return Text{std::string_view(start, n), special ? 0 : kPlainBit, static_cast<std::uint32_t>(start - begin_)};
    }
    if (*p != '\\') return syntax(p);
    // Escapes: decode the whole string once into the tree's own slots.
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
            base::AppendRune(scratch_, static_cast<char32_t>(u1));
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
          base::AppendRune(scratch_, static_cast<char32_t>(((u1 - 0xD800) << 10) + (u2 - 0xDC00) + 0x10000));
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
    std::uint32_t at = storeText(scratch_);
    const char* stored = reinterpret_cast<const char*>(space_.Base() + at) + sizeof(std::uint32_t);
    return Text{std::string_view(stored, scratch_.size()), kOwnBit, at};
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
  NodeSpace& space_;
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
  std::uint32_t nextSlot_ = 0;
  std::size_t slotsLeft_ = 0;
  std::size_t runSlots_ = 64;
};

// A stretch of the text for a helper thread, and what the helper found there. Whoever moves state from
// kFree first parses it: a helper thread, or the main parse, which then reads the stretch itself. The
// main parser reads segments only after done has fired.
struct CompactJson::Helper {
  enum State : int { kFree, kHelped, kMain };
  const char* start = nullptr;   // its first segment's start
  const char* target = nullptr;  // the next stretch's start; nullptr for the last
  std::unique_ptr<Parser> parser;
  std::vector<Parser::Segment> segments;
  std::atomic<int> state{kFree};
  base::Event done;
  bool joined = false;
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
        h.parser.reset();
        ++nextHelper_;
        continue;
      }
      (void)h.done.Wait(base::Background());  // cannot fail: the background context never ends
      h.joined = true;
    }
    if (nextSegment_ == h.segments.size()) {
      // Done with this helper: what its stack holds has been taken over or read again here, and on a
      // large document the stacks of all helpers would otherwise stay beside the tree to the end.
      h.parser.reset();
      std::vector<Segment>().swap(h.segments);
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
    ++takenOver_;
    p = seg.end;
    return seg.atValue ? Joined::kAtValue : Joined::kAtClose;
  }
  watch_ = end_;
  return Joined::kNone;
}

namespace {

int threadsFor(std::size_t size, const CompactJsonParseOptions& opts, const CompactJsonTuning& tuning) {
  if (size < tuning.ParseSplitAtLeast || opts.Threads <= 1) return 1;
  return std::min(opts.Threads, kMaxThreads);
}

}  // namespace

base::Result<CompactJson> CompactJson::parseOwned(Block buf, std::size_t size, bool firstOnly, const ParseOptions& opts,
                                                  const CompactJsonTuning& tuning, bool* inputShrank) {
  try {
    CompactJson doc;
    doc.input_ = std::move(buf);
    // For a failed parse, whose tree goes here: whether the zeros of a file's lost pages were its cause.
    base::Defer noteShrank{[&] {
      if (inputShrank != nullptr && doc.input_.Truncated()) *inputShrank = true;
    }};
    doc.inputSize_ = size;
    if (size > kMaxInput) return base::Fail(base::Error("invalid JSON: document too large", base::Code::kInvalid));
    // The main parse needs a slot per input byte at most (each value takes a byte, each container's
    // count its closing bracket), plus what is left unused at the ends of its runs (under a quarter);
    // as much again covers the helpers' stretches, which the main parse may read itself. Only address
    // space: memory is what the tree really uses. Where address space is limited, a 16th of that
    // still holds a real document (an SBOM takes a slot per 16 bytes or more).
    const std::size_t most = 3 * (size + kPad) + 4 * (kMaxThreads + 1) * (256 << 10);
    const bool huge = size >= tuning.HugeNodesAtLeast;
    for (std::size_t fraction : {1, 4, 16}) {
      try {
        doc.space_ = std::make_unique<NodeSpace>(most / fraction, huge);
        break;
      } catch (const std::bad_alloc&) {
        if (fraction == 16) throw;
      }
    }
    doc.nodes_ = doc.space_->Base();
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
    std::size_t n = static_cast<std::size_t>(threadsFor(size, opts, tuning));
    const std::size_t stretches = n > 1 ? 4 * (n - 1) : 0;
    const std::size_t first = size / n;
    auto share = [&](std::size_t k) {  // where share k begins; k == stretches: the end
      return k == stretches ? text + size : text + first + (size - first) / stretches * k;
    };
    // A look reads up to ListAtLeast bytes per candidate, so the shares are looked at side by side, by
    // every thread; one that the previous start has already passed is looked at again from there.
    std::vector<const char*> found(stretches);
    std::atomic<std::size_t> nextLook{0};
    base::WaitGroup looking;  // the stretches not looked at yet
    looking.Add(static_cast<int>(stretches));
    auto look = [&] {
      for (std::size_t k; (k = nextLook.fetch_add(1)) < stretches;) {
        found[k] = Parser::NextElementStart(text, share(k), share(k + 1), text + size, tuning.ListAtLeast);
        looking.Done();
      }
    };
    std::atomic<std::size_t> nextStretch{0};
    auto help = [&] {
      for (std::size_t k; !stop.load(std::memory_order_relaxed) && (k = nextStretch.fetch_add(1)) < helpers.size();) {
        Helper& h = *helpers[k];
        int free = Helper::kFree;
        if (!h.state.compare_exchange_strong(free, Helper::kHelped)) continue;
        try {
          h.parser->RunSegments(h.start, h.target, tuning.ListAtLeast, stop, h.segments);
        } catch (const std::bad_alloc&) {
          // The segments so far stand; the main parse reads the rest itself.
        }
        h.done.Fire();
      }
    };
    base::Event ready;  // the helpers' stretches are set out (or the parse is over)
    std::vector<base::Task> threads;
    base::Defer joinHelpers{[&] {
      stop.store(true, std::memory_order_relaxed);
      ready.Fire();
      for (base::Task& t : threads) t.Join();
    }};
    // The threads start first and look for the stretches with this one: a thread can take a millisecond
    // or more to start on a busy machine, as long as the whole parse of a document of a few MB. Without
    // a thread (none could be started) this one looks everywhere and the main parse reads every stretch.
    for (std::size_t t = 1; t < n; ++t) {
      try {
        threads.push_back(base::Go("json-parse", [&] {
          look();
          (void)ready.Wait(base::Background());  // cannot fail: the background context never ends
          if (!stop.load(std::memory_order_relaxed)) help();
        }));
      } catch (const std::system_error&) {
        break;
      }
    }
    look();
    (void)looking.Wait(base::Background());  // cannot fail: the background context never ends
    const char* from = text;
    for (std::size_t k = 0; k < stretches; ++k) {
      const char* start = found[k];
      if (share(k) < from) start = Parser::NextElementStart(text, from, share(k + 1), text + size, tuning.ListAtLeast);
      if (start == nullptr) continue;
      auto h = std::make_unique<Helper>();
      h->start = start;
      h->parser = std::make_unique<Parser>(*doc.names_, namesMu, *doc.space_, text, size);
      h->parser->Expect(static_cast<std::size_t>(share(k + 1) - start));
      if (!helpers.empty()) helpers.back()->target = start;
      helpers.push_back(std::move(h));
      from = start + 1;
    }
    ready.Fire();

    Parser parser(*doc.names_, namesMu, *doc.space_, text, size);
    if (!helpers.empty()) parser.Expect(static_cast<std::size_t>(helpers.front()->start - text));
    auto end = parser.Run(doc.root_, helpers, tuning.HelpersFirst && !threads.empty());
    stop.store(true, std::memory_order_relaxed);
    if (tuning.TakenOver != nullptr) *tuning.TakenOver = parser.TakenOver();
    for (base::Task& t : threads) t.Join();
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

base::Result<CompactJson> CompactJson::Parse(std::string_view text) { return ParseText(text, false); }

base::Result<CompactJson> CompactJson::ParseFirst(std::string_view text) { return ParseText(text, true); }

base::Result<CompactJson> CompactJson::ParseText(std::string_view text, bool firstOnly, const ParseOptions& opts) {
  return CompactJsonInternals::ParseText(text, firstOnly, opts, CompactJsonTuning{});
}

std::expected<CompactJson, CompactJson::FileError> CompactJson::ParseFile(const std::filesystem::path& path,
                                                                          bool firstOnly, const ParseOptions& opts) {
  return CompactJsonInternals::ParseFile(path, firstOnly, opts, CompactJsonTuning{});
}

base::Result<CompactJson> CompactJsonInternals::ParseText(std::string_view text, bool firstOnly,
                                                         const CompactJson::ParseOptions& opts,
                                                         const CompactJsonTuning& tuning) {
  using Block = CompactJson::Block;
  Block buf;
  try {
    buf = Block(text.size() + kPad);
  } catch (const std::bad_alloc&) {
    return base::Fail(base::Error("invalid JSON: out of memory", base::Code::kInvalid));
  }
  if (!text.empty()) std::memcpy(buf.Data(), text.data(), text.size());
  std::memset(buf.Data() + text.size(), 0, kPad);
  return CompactJson::parseOwned(std::move(buf), text.size(), firstOnly, opts, tuning);
}

std::expected<CompactJson, CompactJson::FileError> CompactJsonInternals::ParseFile(const std::filesystem::path& path,
                                                                                   bool firstOnly,
                                                                                   const CompactJson::ParseOptions& opts,
                                                                                   const CompactJsonTuning& tuning) {
  using Block = CompactJson::Block;
  using FileError = CompactJson::FileError;
  using Step = CompactJson::Step;
  base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return std::unexpected(FileError{Step::kOpen, base::Error::FromErrno("open " + path.string(), errno)});
  const int fd = file.Get();

  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  Block buf;
  std::size_t size = 0;
  // A regular file of some size is mapped, not read: its pages are the page cache's own, so the bytes
  // are neither copied nor put in fresh memory the system must first clear (on a virtual machine, memory
  // that has lain free costs most when touched again). The tree points into them until it goes; should
  // the file shrink meanwhile, the mapping reads zeros there and reports it (Block::Truncated).
  if (regular && static_cast<std::size_t>(st.st_size) >= tuning.MapAtLeast) {
    size = static_cast<std::size_t>(st.st_size);
    buf = Block::MapFile(fd, size, kPad);
    if (buf.Data() == nullptr) size = 0;  // not mapped: read below
  }
  if (buf.Data() == nullptr) {
    // The size is a hint: a file that grows or is not a regular file is read to its end all the same.
    std::size_t cap = regular && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16;
    try {
      buf = Block(cap + kPad);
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
  }
  bool shrank = false;
  auto doc = CompactJson::parseOwned(std::move(buf), size, firstOnly, opts, tuning, &shrank);
  // Then what was parsed is not the file, and a parse error is likely the zeros' doing.
  if (shrank || (doc && doc->input_.Truncated()))
    return std::unexpected(FileError{Step::kRead, base::Error("read " + path.string() + ": " + std::string(kInputShrank))});
  if (!doc) return std::unexpected(FileError{Step::kParse, doc.error()});
  return std::move(*doc);
}

}  // namespace orv::json
