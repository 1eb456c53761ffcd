#pragma once

// A read-only JSON tree for documents of hundreds of MB (Syft's SBOMs): one pass over the input bytes,
// which the tree keeps in one buffer; 8 bytes per value or member (and per container of 15 children or
// more, for its size); strings and numbers stay in the input unless a string holds escapes (then it is
// decoded once into the tree's own memory); member names stored once each. Nothing recurses per nesting
// level, in parsing, walking or writing. Inputs are limited to 4 GiB.
//
// Its compact sorted writer gives byte for byte what json::WriteCompactSorted gives for the same
// document parsed with json::ParseJson, in both number modes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace orv::json {

// What the writer leaves out: for each listed array, the elements whose Keep entry is false.
struct CompactJsonListFilter {
  const void* List = nullptr;               // CompactJson::Value::Id() of the array
  const std::vector<bool>* Keep = nullptr;  // one entry per element
};

struct CompactJsonWriteOptions {
  // Every number as a double, as a reader that keeps all numbers as doubles would (see JsonWriteOptions).
  bool NumbersAsDoubles = false;
  std::span<const CompactJsonListFilter> Filters;
  // WriteCompactSortedTo may cut a large document into parts that up to Threads other threads write
  // ahead of the sink, in memory held only until each piece's turn. Smaller documents gain less than the
  // threads cost and are written on the calling thread.
  int Threads = 1;
};

struct CompactJsonParseOptions {
  // A large text is read (from a regular file) and parsed on up to Threads threads. The tree, and every
  // error, is the same whatever the count.
  int Threads = 1;
};

class CompactJsonInternals;
struct CompactJsonTuning;

class CompactJson {
  struct Node;

 public:
  enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

  // A member name looked up once in a tree, for finding it in many objects of that tree.
  class Name {
   public:
    Name() = default;

   private:
    friend class CompactJson;
    explicit Name(std::uint32_t id) : id_(id) {}
    std::uint32_t id_ = 0;  // id + 1; 0: no member has this name
  };

  // A handle to one value of the tree; cheap to copy, valid while the tree lives. A default handle (or
  // the answer for a missing member) is "absent": Kind() says null and Exists() is false.
  class Value {
   public:
    Value() = default;
    bool Exists() const { return node_ != nullptr; }
    Kind GetKind() const;
    bool IsObject() const { return GetKind() == Kind::kObject; }
    bool IsArray() const { return GetKind() == Kind::kArray; }
    bool IsString() const { return GetKind() == Kind::kString; }
    bool IsNull() const { return GetKind() == Kind::kNull; }
    // The decoded text of a string (any bytes, as received); empty for anything else.
    std::string_view String() const;
    // The number's text as written in the input; empty for anything else.
    std::string_view NumberText() const;
    // Elements of an array or members of an object; 0 for anything else.
    std::size_t Size() const;
    // The i-th element of an array (i < Size()).
    Value operator[](std::size_t i) const;
    // The member of an object named key (the last one when the name repeats), or absent.
    Value Find(std::string_view key) const;
    Value Find(Name name) const;
    // key as a name of this value's tree.
    Name NameOf(std::string_view key) const;
    // The text of a string member, or empty when it is missing or not a string.
    std::string_view StringMember(std::string_view key) const;
    // The name of the i-th member of an object (i < Size()), in input order.
    std::string_view MemberName(std::size_t i) const;
    // Identity, for telling the writer which lists to filter.
    const void* Id() const { return node_; }

   private:
    friend class CompactJson;
    Value(const CompactJson* doc, const Node* node) : doc_(doc), node_(node) {}
    const CompactJson* doc_ = nullptr;
    const Node* node_ = nullptr;
  };

  // Parses text that holds exactly one JSON value (white space around it allowed). Fails with
  // Code::kInvalid; nesting deeper than kJsonMaxDepth is "invalid JSON: exceeded max depth" and a number
  // beyond double range "invalid JSON: number out of range".
  static base::Result<CompactJson> Parse(std::string_view text);
  // Parses the first JSON value of text and ignores whatever follows it.
  static base::Result<CompactJson> ParseFirst(std::string_view text);
  using ParseOptions = CompactJsonParseOptions;
  static base::Result<CompactJson> ParseText(std::string_view text, bool firstOnly, const ParseOptions& opts = {});

  // Reads the whole file, then parses it (firstOnly: the first value, the rest ignored; otherwise exactly
  // one value). The error names the step that failed; a malformed document fails with Code::kInvalid.
  // Blocking I/O; any thread.
  enum class Step { kOpen, kRead, kParse };
  struct FileError {
    Step Failed;
    base::Error Err;
  };
  static std::expected<CompactJson, FileError> ParseFile(const std::filesystem::path& path, bool firstOnly,
                                                         const ParseOptions& opts = {});

  Value Root() const { return Value(this, &root_); }
  // The text the tree was parsed from (for ParseFile, the file's bytes).
  std::string_view InputText() const { return std::string_view(input_.Data(), inputSize_); }
  // "object", "array", "string", "number", "bool" or "null".
  static std::string_view KindName(Kind k);

  using ListFilter = CompactJsonListFilter;
  using WriteOptions = CompactJsonWriteOptions;

  // The compact form with the members of every object in ascending byte order of their names (the last
  // of repeated names wins). Fails only for a number that cannot be written, or when sink fails.
  base::Result<> AppendCompactSorted(std::string& out, const WriteOptions& opts = {}) const;
  // The same text handed to sink in pieces of a few MiB, so a large document is never held twice.
  base::Result<> WriteCompactSortedTo(const JsonSink& sink, const WriteOptions& opts = {}) const;

  CompactJson(CompactJson&&) noexcept;
  CompactJson& operator=(CompactJson&&) noexcept;
  ~CompactJson();

 private:
  friend class CompactJsonInternals;
  class Parser;
  class Writer;
  struct Names;
  struct Helper;

  CompactJson();

  // tag: kind in the low 3 bits, the "plain" flag in bit 3, the "own text" flag in bit 4, for an array
  // or object its number of children in bits 5-8 (15: 15 or more), member-name id + 1 in the upper 23
  // bits. ref: for a string or number, where its text begins: an offset into the input, or (own text: a
  // string that held escapes, decoded) the slot where its length and bytes are kept; the text's end is
  // found again from its start. For an array or object, the slot of its first child (0 when it has
  // none); with 15 children or more, the slot before the first holds how many there are.
  struct Node {
    std::uint32_t tag;
    std::uint32_t ref;
  };
  static_assert(sizeof(Node) == 8);

  // Memory for the input. Large blocks are mapped directly and offered transparent huge pages, so that a
  // document of hundreds of MB costs a few hundred page faults instead of tens of thousands.
  class Block {
   public:
    Block() = default;
    explicit Block(std::size_t bytes);  // throws std::bad_alloc
    // The first size bytes of the regular file fd mapped read-only, followed by at least pad zero bytes;
    // empty when it cannot be mapped. Should the file shrink while mapped, the pages it lost read as
    // zeros instead of ending the process with SIGBUS, and Truncated() turns true.
    static Block MapFile(int fd, std::size_t size, std::size_t pad);
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    ~Block();
    char* Data() const { return data_; }
    // A mapped file lost pages under it: what was read from them was zeros, not the file.
    bool Truncated() const;

   private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    int guard_ = -1;  // the file mapping's slot in the SIGBUS guard
  };

  // inputShrank: set when buf is a mapped file that lost pages during the parse, success or not.
  static base::Result<CompactJson> parseOwned(Block buf, std::size_t size, bool firstOnly, const ParseOptions& opts,
                                             const CompactJsonTuning& tuning, bool* inputShrank = nullptr);
  base::Result<> writeSortedTo(const JsonSink& sink, const WriteOptions& opts, const CompactJsonTuning& tuning) const;
  base::Result<> writeParts(const JsonSink& sink, const WriteOptions& opts, const CompactJsonTuning& tuning) const;

  class NodeSpace;
  const Node* childrenOf(const Node& n) const { return nodes_ + n.ref; }
  static constexpr int kCountShift = 5;
  static constexpr std::uint32_t kManyChildren = 15;  // the count is in the slot before the children
  std::uint32_t countOf(const Node& n) const {
    std::uint32_t small = (n.tag >> kCountShift) & kManyChildren;
    return small < kManyChildren ? small : nodes_[n.ref - 1].tag;
  }
  std::string_view textOf(const Node& n) const;

  Block input_;
  std::size_t inputSize_ = 0;
  std::unique_ptr<NodeSpace> space_;
  const Node* nodes_ = nullptr;  // the space's first slot
  std::unique_ptr<Names> names_;
  Node root_{};
};

}  // namespace orv::json
