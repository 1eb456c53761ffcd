#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/hash.h"

namespace orv::sbom {

// A hash table from id text to a small number, with open addressing: a lookup reads one slot array and
// compares the text only when the stored hash matches. A small bit filter in front answers most lookups
// of absent ids (the usual case: most relationships touch nothing removed) without touching the slots.
// Ids are views: the texts must outlive the table and stay where they are (the SBOM's strings).
class IdTable {
 public:
  static constexpr std::uint32_t kMissing = UINT32_MAX;

  // Makes room for n ids in all without growing again.
  void Reserve(std::size_t n);
  // Adds id with value if it is not present yet; gives the value now stored for id.
  std::uint32_t Insert(std::string_view id, std::uint32_t value = 0) { return InsertHashed(id, hashOf(id), value); }
  // The same when the caller has the id's Hash already.
  std::uint32_t InsertHashed(std::string_view id, std::uint64_t hash, std::uint32_t value = 0);
  // The value stored for id, or kMissing.
  std::uint32_t Find(std::string_view id) const { return FindHashed(id, hashOf(id)); }
  // The same when the caller has the id's Hash already.
  std::uint32_t FindHashed(std::string_view id, std::uint64_t hash) const;
  bool Contains(std::string_view id) const { return Find(id) != kMissing; }
  std::size_t Size() const { return used_; }

  // The hash the table files id under (never 0), so that a caller that hashed an id once can ask again
  // without reading the id: MayContainHash is false when no id with that hash is present (then id is
  // certainly absent), true when one may be (then ask Contains).
  static std::uint64_t Hash(std::string_view id) { return hashOf(id); }
  bool MayContainHash(std::uint64_t hash) const;

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: empty
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint32_t value = 0;
  };
  static std::uint64_t hashOf(std::string_view id) {
    std::uint64_t h = base::HashBytes(id);
    return h == 0 ? 1 : h;
  }
  void grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }
  void rehash(std::size_t slots);
  // Bits of the filter for hash h; the slot index uses the low bits, the filter the high ones.
  std::size_t filterBit(std::uint64_t h) const { return (h >> 32) & (filter_.size() * 64 - 1); }

  std::vector<Slot> slots_;
  std::vector<std::uint64_t> filter_;  // four bits per slot; set for the ids present
  std::size_t used_ = 0;
};

}  // namespace orv::sbom
