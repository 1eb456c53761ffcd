#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/hash.h"

namespace orv::sbom {

// A hash set of ids for the hundreds of thousands of ids of a large SBOM, in 5 bytes per slot: an id is
// kept as a 32-bit reference from which the caller finds its text again (the place of a string in the
// document, whose text stays where it is), beside an 8-bit tag from its hash, so that a lookup reads the
// tags alone until one matches and fetches a text only then. Open addressing with linear probing, sized
// once for the most ids it will hold: it never grows.
//
// textOf(ref) gives the text of a reference; it must give the same text every time.
class IdTable {
 public:
  static constexpr std::uint32_t kMissing = UINT32_MAX;

  IdTable() = default;
  // Room for n ids (references below kMissing).
  explicit IdTable(std::size_t n);

  // The hash the table files an id under.
  static std::uint64_t Hash(std::string_view id) { return base::HashBytes(id); }

  // Adds ref, whose text has Hash hash, unless an equal text is present; gives the reference now held for
  // that text (ref when it was added). One thread, and no more ids than the table was made for.
  template <class TextOf>
  std::uint32_t Insert(std::uint64_t hash, std::uint32_t ref, const TextOf& textOf);
  // The same from any number of threads at once; nothing else may use the table meanwhile.
  template <class TextOf>
  std::uint32_t InsertShared(std::uint64_t hash, std::uint32_t ref, const TextOf& textOf);
  // The reference held for the text id (whose Hash is hash), or kMissing.
  template <class TextOf>
  std::uint32_t Find(std::string_view id, std::uint64_t hash, const TextOf& textOf) const;

  bool Empty() const { return slots_ == 0; }

 private:
  static std::uint8_t tagOf(std::uint64_t h) {
    const auto t = static_cast<std::uint8_t>(h);
    return t == 0 ? 1 : t;  // 0 marks a free slot
  }
  // The first slot to try, from the high half of the hash (the tag comes from the low bits).
  std::size_t startOf(std::uint64_t h) const { return static_cast<std::size_t>(((h >> 32) * slots_) >> 32); }
  std::size_t next(std::size_t i) const { return i + 1 == slots_ ? 0 : i + 1; }

  std::size_t slots_ = 0;
  std::unique_ptr<std::uint8_t[]> tags_;   // 0: free (or, while InsertShared runs, being taken)
  std::unique_ptr<std::uint32_t[]> refs_;  // reference + 1; 0: free
};

template <class TextOf>
std::uint32_t IdTable::Insert(std::uint64_t hash, std::uint32_t ref, const TextOf& textOf) {
  const std::uint8_t tag = tagOf(hash);
  for (std::size_t i = startOf(hash);; i = next(i)) {
    if (tags_[i] == 0) {
      tags_[i] = tag;
      refs_[i] = ref + 1;
      return ref;
    }
    if (tags_[i] == tag && textOf(refs_[i] - 1) == textOf(ref)) return refs_[i] - 1;
  }
}

template <class TextOf>
std::uint32_t IdTable::InsertShared(std::uint64_t hash, std::uint32_t ref, const TextOf& textOf) {
  // A slot is taken by setting its reference, then its tag: a thread that finds a reference without a
  // tag compares the texts. Two threads adding the same text probe the same slots in the same order, so
  // the second meets the first one's slot before any free one.
  const std::uint8_t tag = tagOf(hash);
  for (std::size_t i = startOf(hash);; i = next(i)) {
    std::atomic_ref<std::uint32_t> slot(refs_[i]);
    std::uint32_t held = slot.load(std::memory_order_relaxed);
    if (held == 0) {
      if (slot.compare_exchange_strong(held, ref + 1, std::memory_order_relaxed)) {
        std::atomic_ref<std::uint8_t>(tags_[i]).store(tag, std::memory_order_relaxed);
        return ref;
      }
    }
    const std::uint8_t t = std::atomic_ref<std::uint8_t>(tags_[i]).load(std::memory_order_relaxed);
    if ((t == 0 || t == tag) && textOf(held - 1) == textOf(ref)) return held - 1;
  }
}

template <class TextOf>
std::uint32_t IdTable::Find(std::string_view id, std::uint64_t hash, const TextOf& textOf) const {
  if (slots_ == 0) return kMissing;
  const std::uint8_t tag = tagOf(hash);
  for (std::size_t i = startOf(hash);; i = next(i)) {
    if (tags_[i] == 0) return kMissing;
    if (tags_[i] == tag && textOf(refs_[i] - 1) == id) return refs_[i] - 1;
  }
}

}  // namespace orv::sbom
