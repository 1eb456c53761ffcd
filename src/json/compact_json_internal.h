#pragma once

// What the parts of the large-document tree share: the node layout, the member-name table, the memory
// helpers, and the knobs that tests turn (not options of the product).

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/hash.h"
#include "json/compact_json.h"

namespace orv::json {

namespace compact {

// Bytes of zeros after the input, so that scans may read a 16-byte block past the last byte and stop at
// the zero (a control character, which ends every scan).
inline constexpr std::size_t kPad = 64;
inline constexpr std::uint32_t kKindMask = 7;
// Why a tree read from a file that shrank under it fails.
inline constexpr std::string_view kInputShrank = "the file shrank while it was in use";
inline constexpr std::uint32_t kPlainBit = 8;
inline constexpr std::uint32_t kOwnBit = 16;
inline constexpr int kNameShift = 9;
inline constexpr std::uint32_t kMaxNames = (1u << (32 - kNameShift)) - 2;
// Nodes refer to text and to each other by 32-bit offsets.
inline constexpr std::size_t kMaxInput = std::numeric_limits<std::uint32_t>::max() - 64;
inline constexpr std::size_t kMapAtLeast = 2 << 20;
inline constexpr std::size_t kHugePage = 2 << 20;
inline constexpr std::size_t kSinkChunk = 1 << 20;
// The pieces that writers of later parts queue for the sink.
inline constexpr std::size_t kPartPiece = 1 << 20;
inline constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
// Threads that parse or write one document: at most this many, so that the stretches stay long.
inline constexpr int kMaxThreads = 8;

using Kind = CompactJson::Kind;

inline Kind kindOf(std::uint32_t tag) { return static_cast<Kind>(tag & kKindMask); }
inline std::uint32_t nameOf(std::uint32_t tag) { return tag >> kNameShift; }  // id + 1, 0 for none

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A number read the way a reader that keeps numbers as doubles reads it: correctly rounded, 0 or a
// subnormal on underflow, infinity on overflow.
double readDouble(std::string_view text);

inline constexpr std::size_t wholeHugePages(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// Anonymous memory for at least bytes, rounded up to whole huge pages (bytes becomes the mapped size),
// with transparent huge pages offered. Throws std::bad_alloc.
void* mapHugePages(std::size_t& bytes);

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

// Bytes a number's text may hold; the first other byte ends it.
inline bool isNumberByte(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace compact

// The slots that hold a tree's nodes and decoded strings: one range of address space reserved for the
// whole document (none of it memory yet), so that nodes refer to each other by 32-bit slot numbers.
// Parsers on several threads take runs of slots from it; memory is committed as runs are taken, and
// only the pages written to count. Slot 0 is never handed out: ref 0 means "no children".
class CompactJson::NodeSpace {
 public:
  // Room for at most slots slots; huge: offer transparent huge pages (for a large tree: fewer faults,
  // at the price of up to 2 MiB touched ahead of the slots in use). Throws std::bad_alloc.
  NodeSpace(std::size_t slots, bool huge);
  NodeSpace(const NodeSpace&) = delete;
  NodeSpace& operator=(const NodeSpace&) = delete;
  ~NodeSpace();

  Node* Base() const { return base_; }
  // The first of n free slots in a row. Throws std::bad_alloc when the space is used up or memory
  // cannot be committed. Any thread.
  std::uint32_t Take(std::size_t n);

 private:
  void* reserved_ = nullptr;  // the mapping, of which base_ is the aligned start
  Node* base_ = nullptr;
  std::size_t reservedBytes_ = 0;
  std::size_t slots_ = 0;
  std::size_t bytes_ = 0;  // what base_ leads: the slots rounded up to whole huge pages
  std::size_t step_ = 0;  // bytes committed at a time
  std::atomic<std::size_t> next_{1};
  std::atomic<std::size_t> committed_{0};  // bytes
  std::mutex mu_;
};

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
    if (text.size() >= compact::kMaxNames) return kMissing;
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

// Where a tree is cut for several threads, and other choices the product leaves at their defaults: tests
// turn them to reach every path with small documents.
struct CompactJsonTuning {
  // Parsing: a text of ParseSplitAtLeast bytes or more is parsed on up to the given threads: helpers
  // parse stretches of its largest lists, and the main parse takes a stretch over only where it arrives
  // at the same place in the same state, else parses it itself.
  std::size_t ParseSplitAtLeast = 8 << 20;
  // A helper's stretch begins only where the list around it goes on for this many bytes or more (lists
  // inside elements are short).
  std::size_t ListAtLeast = 64 << 10;
  // When set, receives how many stretches parsed by helpers the main parse took over.
  std::size_t* TakenOver = nullptr;
  // Regular files of this many bytes or more are mapped rather than read.
  std::size_t MapAtLeast = 1 << 20;
  // Texts of this many bytes or more keep their nodes in huge pages: a fault per 2 MiB instead of per
  // 4 KiB (a fault costs microseconds on a virtual machine), for at most a huge page left part unused.
  std::size_t HugeNodesAtLeast = 8 << 20;
  // The main parse leaves every stretch to the helper threads, waiting for one to begin it, rather than
  // parsing a stretch no helper has begun itself (which a loaded machine makes happen at random), so
  // that taking over is always tried.
  bool HelpersFirst = false;

  // Writing: a document of WriteSplitAtLeast input bytes or more may be cut into parts that other threads
  // write into pieces held in memory, which the calling thread hands to the sink in order as their turn
  // comes. The parts hold about PartBytes input bytes each (at least 32 per thread), and threads write
  // at most about WriteAhead bytes, or a 32nd of the input if less (but always a part per thread and
  // two more), ahead of the sink.
  std::size_t WriteSplitAtLeast = 8 << 20;
  std::size_t PartBytes = 512 << 10;
  std::size_t WriteAhead = 32 << 20;
};

// The entry points with every knob; the public ones use the defaults.
class CompactJsonInternals {
 public:
  static base::Result<CompactJson> ParseText(std::string_view text, bool firstOnly, const CompactJson::ParseOptions& opts,
                                             const CompactJsonTuning& tuning);
  static std::expected<CompactJson, CompactJson::FileError> ParseFile(const std::filesystem::path& path, bool firstOnly,
                                                                      const CompactJson::ParseOptions& opts,
                                                                      const CompactJsonTuning& tuning);
  static base::Result<> WriteCompactSortedTo(const CompactJson& doc, const JsonSink& sink,
                                             const CompactJson::WriteOptions& opts, const CompactJsonTuning& tuning);
};

}  // namespace orv::json
