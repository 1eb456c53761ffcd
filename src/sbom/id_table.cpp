#include "sbom/id_table.h"

#include <algorithm>

namespace orv::sbom {

namespace {

// Slots for n ids: at most three quarters full, so that probe runs stay short; a power of two.
std::size_t slotsFor(std::size_t n) {
  std::size_t slots = 64;
  while (slots / 4 * 3 < n) slots *= 2;
  return slots;
}

}  // namespace

std::uint32_t IdTable::InsertHashed(std::string_view id, std::uint64_t h, std::uint32_t value) {
  if (slots_.size() / 4 * 3 < entries_.size() + 1) rehash(std::max<std::size_t>(64, slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tagOf(h);
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.entry == 0) {
      entries_.push_back(Entry{id.data(), static_cast<std::uint32_t>(id.size()), value});
      s = Slot{tag, static_cast<std::uint32_t>(entries_.size())};
      std::size_t bit = filterBit(tag);
      filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
      return value;
    }
    if (s.tag == tag && sameId(s, id)) return entries_[s.entry - 1].value;
  }
}

const IdTable::Slot* IdTable::findSlot(std::string_view id, std::uint64_t h) const {
  const std::uint32_t tag = tagOf(h);
  if (entries_.empty() || !filterHas(tag)) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.entry == 0) return nullptr;
    if (s.tag == tag && sameId(s, id)) return &s;
  }
}

std::uint32_t IdTable::FindHashed(std::string_view id, std::uint64_t h) const {
  const Slot* s = findSlot(id, h);
  return s == nullptr ? kMissing : entries_[s->entry - 1].value;
}

bool IdTable::MayContainHash(std::uint64_t h) const {
  const std::uint32_t tag = tagOf(h);
  if (entries_.empty() || !filterHas(tag)) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    if (slots_[i].entry == 0) return false;
    if (slots_[i].tag == tag) return true;
  }
}

void IdTable::Reserve(std::size_t n) {
  entries_.reserve(n);
  if (std::size_t slots = slotsFor(n); slots > slots_.size()) rehash(slots);
}

void IdTable::rehash(std::size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  // Four filter bits per slot, so at most three in sixteen are set: 8 bytes per 16 slots of 8 bytes.
  filter_.assign(slots_.size() / 16, 0);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.entry == 0) continue;
    std::size_t i = s.tag & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = s;
    std::size_t bit = filterBit(s.tag);
    filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

}  // namespace orv::sbom
