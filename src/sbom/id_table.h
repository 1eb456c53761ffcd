#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/hash.h"

namespace orv::sbom {

// A hash table from id text to a small number, for the hundreds of thousands of ids of a large SBOM at
// about 30 bytes each: the ids sit in a dense list in insertion order, and an open-addressing slot array
// holds 8 bytes per slot (part of the id's hash and its place in the list), so that a lookup reads one
// slot array and compares the text only when the stored part of the hash matches. A small bit filter in
// front answers most lookups of absent ids (the usual case: most relationships touch nothing removed)
// without touching the slots.
// Ids are views: the texts must outlive the table and stay where they are (the SBOM's strings, which are
// shorter than 4 GiB each as the tree holds their lengths in 32 bits).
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
  std::size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }

  // The hash the table files id under (never 0), so that a caller that hashed an id once can ask again
  // without reading the id: MayContainHash is false when no id with that hash is present (then id is
  // certainly absent), true when one may be (then ask Contains).
  static std::uint64_t Hash(std::string_view id) { return hashOf(id); }
  bool MayContainHash(std::uint64_t hash) const;

 private:
  // The slot index, the tag and the filter bit all come from the low half of the hash, so that growing
  // needs nothing but the tags (not the ids' texts again).
  struct Slot {
    std::uint32_t tag = 0;    // the low 32 bits of the hash
    std::uint32_t entry = 0;  // index into entries_ + 1; 0: empty
  };
  struct Entry {
    const char* data;
    std::uint32_t size;
    std::uint32_t value;
  };
  static std::uint64_t hashOf(std::string_view id) {
    std::uint64_t h = base::HashBytes(id);
    return h == 0 ? 1 : h;
  }
  static std::uint32_t tagOf(std::uint64_t h) { return static_cast<std::uint32_t>(h); }
  bool sameId(const Slot& s, std::string_view id) const {
    const Entry& e = entries_[s.entry - 1];
    return e.size == id.size() &&
           (id.empty() || std::char_traits<char>::compare(e.data, id.data(), id.size()) == 0);
  }
  // The slot of a present id, or null.
  const Slot* findSlot(std::string_view id, std::uint64_t h) const;
  void rehash(std::size_t slots);
  // Bit of the filter for a tag: the slot index and two bits more.
  std::size_t filterBit(std::uint32_t tag) const { return tag & (filter_.size() * 64 - 1); }
  bool filterHas(std::uint32_t tag) const {
    std::size_t bit = filterBit(tag);
    return (filter_[bit / 64] & (std::uint64_t{1} << (bit % 64))) != 0;
  }

  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> filter_;  // four bits per slot; set for the ids present
};

// A set of ids split over several IdTables by hash, so that as many threads can fill it at once, each
// its own shard. The same ids make the same set whatever the number of shards.
class IdSet {
 public:
  explicit IdSet(std::size_t shards = 1) : shards_(std::max<std::size_t>(shards, 1)) {}

  std::size_t Shards() const { return shards_.size(); }
  // The shard an id with this IdTable::Hash belongs in (the slots of a shard use the low half).
  std::size_t ShardOf(std::uint64_t hash) const { return ((hash >> 32) * shards_.size()) >> 32; }
  // For filling: one thread at a time per shard, and no lookups meanwhile.
  IdTable& Shard(std::size_t k) { return shards_[k]; }

  void Insert(std::string_view id) { InsertHashed(id, IdTable::Hash(id)); }
  void InsertHashed(std::string_view id, std::uint64_t hash) {
    shards_[ShardOf(hash)].InsertHashed(id, hash);
  }
  bool Contains(std::string_view id) const { return ContainsHashed(id, IdTable::Hash(id)); }
  bool ContainsHashed(std::string_view id, std::uint64_t hash) const {
    return shards_[ShardOf(hash)].FindHashed(id, hash) != IdTable::kMissing;
  }
  // As IdTable::MayContainHash.
  bool MayContainHash(std::uint64_t hash) const { return shards_[ShardOf(hash)].MayContainHash(hash); }
  std::size_t Size() const {
    std::size_t n = 0;
    for (const IdTable& t : shards_) n += t.Size();
    return n;
  }

 private:
  std::vector<IdTable> shards_;
};

}  // namespace orv::sbom
