#include "sbom/id_table.h"

namespace orv::sbom {

// At most three quarters full, so that probe runs stay short; at least one free slot, where every
// lookup of an absent id ends.
IdTable::IdTable(std::size_t n)
    : slots_(n + n / 3 + 1),
      tags_(std::make_unique<std::uint8_t[]>(slots_)),
      refs_(std::make_unique<std::uint32_t[]>(slots_)) {}

}  // namespace orv::sbom
