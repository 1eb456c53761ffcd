#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/hash.h"

namespace orv::sbom::versionhelpers {

// The old versions of one family, in the order GetOldVersions gave them, with a hash index so that
// asking about each artifact costs the same however many old versions there are.
class OldVersions {
 public:
  OldVersions() = default;
  explicit OldVersions(std::vector<std::string> list);

  const std::vector<std::string>& List() const { return list_; }
  bool Contains(std::string_view v) const { return set_.find(v) != set_.end(); }
  bool Empty() const { return list_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return base::HashBytes(s); }
  };
  std::vector<std::string> list_;
  std::unordered_set<std::string, Hash, std::equal_to<>> set_;
};

// Every version that is not exactly latest, in order, duplicates kept: the rule the Node.js and Python
// helpers share.
std::vector<std::string> AllButLatest(const std::vector<std::string>& versions, std::string_view latest);

}  // namespace orv::sbom::versionhelpers
