// Memory of the large-document tree: the blocks its nodes, decoded strings and input live in.

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "json/compact_json.h"
#include "json/compact_json_internal.h"

namespace orv::json {

namespace compact {

// Anonymous memory for at least bytes, rounded up to whole huge pages (bytes becomes the mapped size),
// with transparent huge pages offered. Throws std::bad_alloc.
void* mapHugePages(std::size_t& bytes) {
  bytes = wholeHugePages(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only; fine if refused
  return p;
}

}  // namespace compact

using namespace compact;

namespace {

// Files mapped as the input of a tree. A file that someone truncates while it is mapped makes every
// access to its lost pages raise SIGBUS, which would end the process; the handler below maps zeros over
// the lost pages of a registered file instead (the access then reads zeros, which end every scan, so a
// parse fails), and marks the file, so that whatever read it can fail with a clear error. Faults
// anywhere else go on to the handler that was there before, or to the default action.
struct GuardSlot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> truncated{false};
};

class SigbusGuard {
 public:
  static constexpr int kSlots = 64;

  // A slot for [begin, begin + bytes), or -1 when all are taken (the file is then read, not mapped).
  static int Register(char* begin, std::size_t bytes) {
    install();
    for (int i = 0; i < kSlots; ++i) {
      GuardSlot& s = slots_[i];
      std::uintptr_t none = 0;
      if (s.begin.compare_exchange_strong(none, kClaimed)) {
        s.truncated.store(false);
        s.end.store(reinterpret_cast<std::uintptr_t>(begin) + bytes);
        s.begin.store(reinterpret_cast<std::uintptr_t>(begin));
        return i;
      }
    }
    return -1;
  }
  static void Release(int slot) {
    GuardSlot& s = slots_[slot];
    s.end.store(0);
    s.begin.store(0);
  }
  static bool Truncated(int slot) { return slots_[slot].truncated.load(); }

 private:
  static constexpr std::uintptr_t kClaimed = 1;  // a slot being filled in; no mapping starts at 1

  static void install() {
    static std::once_flag once;
    std::call_once(once, [] {
      pageSize_ = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      struct sigaction sa {};
      sa.sa_sigaction = onSigbus;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGBUS, &sa, &previous_);
    });
  }

  // Only async-signal-safe work: atomics, mmap and sigaction.
  static void onSigbus(int sig, siginfo_t* info, void* context) {
    auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardSlot& s : slots_) {
      std::uintptr_t begin = s.begin.load(), end = s.end.load();
      if (begin <= kClaimed || at < begin || at >= end) continue;
      std::uintptr_t page = at & ~(pageSize_ - 1);
      void* p = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (p == MAP_FAILED) break;
      s.truncated.store(true);
      return;  // the access is made again, and reads zeros
    }
    if ((previous_.sa_flags & SA_SIGINFO) != 0 && previous_.sa_sigaction != nullptr) {
      previous_.sa_sigaction(sig, info, context);
    } else if (previous_.sa_handler != SIG_DFL && previous_.sa_handler != SIG_IGN) {
      previous_.sa_handler(sig);
    } else {
      // The fault happens again on return, now with the default action: the process ends as it would
      // have without us.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(SIGBUS, &dfl, nullptr);
    }
  }

  static inline GuardSlot slots_[kSlots];
  static inline struct sigaction previous_ {};
  static inline std::uintptr_t pageSize_ = 4096;
};

}  // namespace

CompactJson::Block CompactJson::Block::MapFile(int fd, std::size_t size, std::size_t pad) {
  Block b;
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t bytes = (size + pad + page - 1) / page * page;
  // Zeros first, then the file over their start: the rest of the file's last page, and the pages after
  // it, stay zeros.
  void* area = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return b;
  b.data_ = static_cast<char*>(area);
  b.size_ = bytes;
  b.mapped_ = true;
  b.guard_ = SigbusGuard::Register(b.data_, bytes);
  if (b.guard_ < 0) return Block();
  if (size > 0 && ::mmap(area, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED)
    return Block();
  return b;
}

bool CompactJson::Block::Truncated() const { return guard_ >= 0 && SigbusGuard::Truncated(guard_); }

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

CompactJson::NodeSpace::NodeSpace(std::size_t slots, bool huge) {
  slots_ = std::min<std::size_t>(std::max<std::size_t>(slots, 2), std::size_t{1} << 32);
  bytes_ = wholeHugePages(slots_ * sizeof(Node));
  // Address space only: no memory, and nothing charged against the system's commit limit, until a run of
  // slots is taken. A huge-page space is aligned to huge pages.
  reservedBytes_ = bytes_ + (huge ? kHugePage : 0);
  void* p = ::mmap(nullptr, reservedBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto at = reinterpret_cast<std::uintptr_t>(p);
  auto aligned = huge ? (at + kHugePage - 1) & ~(kHugePage - 1) : at;
  base_ = reinterpret_cast<Node*>(aligned);
  if (huge) ::madvise(base_, bytes_, MADV_HUGEPAGE);  // advice only; fine if refused
  // Committing costs a system call under a lock; committed memory not yet written to costs nothing.
  const std::size_t unit = huge ? kHugePage : 64 << 10;
  step_ = std::clamp<std::size_t>(bytes_ / 64, unit, 8 * kHugePage) / unit * unit;
  reserved_ = p;
}

CompactJson::NodeSpace::~NodeSpace() { ::munmap(reserved_, reservedBytes_); }

std::uint32_t CompactJson::NodeSpace::Take(std::size_t n) {
  std::size_t first = next_.fetch_add(n, std::memory_order_relaxed);
  std::size_t end = first + n;
  if (end > slots_) throw std::bad_alloc();
  std::size_t need = end * sizeof(Node);
  if (need > committed_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    std::size_t have = committed_.load(std::memory_order_relaxed);
    if (need > have) {
      std::size_t to = std::min((need + step_ - 1) / step_ * step_, bytes_);
      if (::mprotect(reinterpret_cast<char*>(base_) + have, to - have, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
      committed_.store(to, std::memory_order_release);
    }
  }
  return static_cast<std::uint32_t>(first);
}

CompactJson::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(other.size_),
      mapped_(other.mapped_),
      guard_(std::exchange(other.guard_, -1)) {}

CompactJson::Block& CompactJson::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    this->~Block();
    data_ = std::exchange(other.data_, nullptr);
    size_ = other.size_;
    mapped_ = other.mapped_;
    guard_ = std::exchange(other.guard_, -1);
  }
  return *this;
}

CompactJson::Block::~Block() {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, size_);
    // Only once nothing is mapped there: the slot may be taken for another mapping at once.
    if (guard_ >= 0) SigbusGuard::Release(guard_);
    guard_ = -1;
  } else {
    ::operator delete(data_, std::align_val_t(alignof(Node)));
  }
  data_ = nullptr;
}

}  // namespace orv::json
