#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::scanner {

// A generic JSON tree kept small enough to hold a large machine's SBOM next to its serialised upload
// body: 16 bytes per value or member, member names stored once each, string contents packed in large
// blocks. Built from Boost.JSON's event parser without recursion, so deep nesting is safe. Read-only
// once built; any thread may read it.
class CompactJson {
 public:
  enum class Kind : uint8_t { kNull, kFalse, kTrue, kInt64, kUint64, kDouble, kString, kArray, kObject };

  // Parses text holding exactly one JSON value. Fails with Code::kInvalid.
  static base::Result<CompactJson> Parse(std::string_view text);

  // Parses the file, reading it in blocks so that its bytes are never held whole. The error names the
  // step that failed; a malformed document fails with Code::kInvalid.
  enum class Step { kOpen, kRead, kParse };
  struct FileError {
    Step Failed;
    base::Error Err;
  };
  static std::expected<CompactJson, FileError> ParseFile(const std::filesystem::path& path);

  Kind RootKind() const;
  // "object", "array", "string", "number", "bool" or "null".
  std::string_view RootKindName() const;

  // Appends the compact form with the members of every object in ascending byte order of their names
  // (the last of duplicate names wins), strings escaped and numbers written as the shared JSON writer
  // does. Fails only for a number that cannot be written.
  base::Result<> AppendCompactSorted(std::string& out) const;

  CompactJson(CompactJson&&) noexcept = default;
  CompactJson& operator=(CompactJson&&) noexcept = default;
  ~CompactJson();

  class Builder;

 private:
  CompactJson();
  friend class Builder;

  struct Node {
    uint32_t tag;    // kind in the top 4 bits, member-name id + 1 in the rest (0: not a member)
    uint32_t count;  // string length, or number of children
    uint64_t value;  // number bits, string location, or index of the first child
  };
  static constexpr size_t kNodesPerBlock = 4096;
  static constexpr size_t kTextBlock = 1 << 20;

  void appendNode(const Node& n);
  uint64_t storeText(std::string_view s);
  const Node& node(uint64_t i) const { return nodes_[i / kNodesPerBlock][i % kNodesPerBlock]; }
  std::string_view text(const Node& n) const;

  std::vector<std::unique_ptr<Node[]>> nodes_;
  uint64_t nodeCount_ = 0;
  std::vector<std::unique_ptr<char[]>> text_;
  size_t textUsed_ = 0;  // bytes used in the last text block
  size_t textCap_ = 0;   // size of the last text block
  std::vector<std::string> names_;
  Node root_{};
};

}  // namespace orv::scanner
