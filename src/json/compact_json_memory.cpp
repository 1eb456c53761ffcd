// Memory of the large-document tree: the blocks its nodes, decoded strings and input live in.

#include <sys/mman.h>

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

}  // namespace orv::json
