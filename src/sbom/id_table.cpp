#include "sbom/id_table.h"

#include <algorithm>
#include <cstring>

namespace orv::sbom {

std::uint32_t IdTable::InsertHashed(std::string_view id, std::uint64_t h, std::uint32_t value) {
  // Keep the table at most half full so that probe runs stay short.
  if (2 * (used_ + 1) > slots_.size()) grow();
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.hash == 0) {
      s = Slot{h, id.data(), id.size(), value};
      ++used_;
      std::size_t bit = filterBit(h);
      filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
      return value;
    }
    if (s.hash == h && s.size == id.size() && (id.empty() || std::memcmp(s.data, id.data(), id.size()) == 0))
      return s.value;
  }
}

std::uint32_t IdTable::FindHashed(std::string_view id, std::uint64_t h) const {
  if (used_ == 0) return kMissing;
  std::size_t bit = filterBit(h);
  if ((filter_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return kMissing;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == 0) return kMissing;
    if (s.hash == h && s.size == id.size() && (id.empty() || std::memcmp(s.data, id.data(), id.size()) == 0))
      return s.value;
  }
}

bool IdTable::MayContainHash(std::uint64_t h) const {
  if (used_ == 0) return false;
  std::size_t bit = filterBit(h);
  if ((filter_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return false;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    if (slots_[i].hash == 0) return false;
    if (slots_[i].hash == h) return true;
  }
}

void IdTable::Reserve(std::size_t n) {
  std::size_t slots = std::max<std::size_t>(slots_.size(), 64);
  while (slots < 2 * n) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

void IdTable::rehash(std::size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  // Four filter bits per slot, so at most one in eight is set: 8 bytes per 16 slots of 32 bytes.
  filter_.assign(slots_.size() / 16, 0);
  std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.hash == 0) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = s;
    std::size_t bit = filterBit(s.hash);
    filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

}  // namespace orv::sbom
