// The tree's values: kinds, strings, numbers, members and elements.

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "json/compact_json.h"
#include "json/compact_json_internal.h"

namespace orv::json {

namespace compact {

// A number read the way a reader that keeps numbers as doubles reads it: correctly rounded, 0 or a
// subnormal on underflow, infinity on overflow.
double readDouble(std::string_view text) {
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc()) return d;
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace compact

using namespace compact;

CompactJson::CompactJson() : names_(std::make_unique<Names>()) {}
CompactJson::CompactJson(CompactJson&&) noexcept = default;
CompactJson& CompactJson::operator=(CompactJson&&) noexcept = default;
CompactJson::~CompactJson() = default;

std::string_view CompactJson::KindName(Kind k) {
  switch (k) {
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kTrue:
    case Kind::kFalse: return "bool";
    case Kind::kNull: return "null";
  }
  return "null";
}

// ---- values ----

CompactJson::Kind CompactJson::Value::GetKind() const { return node_ == nullptr ? Kind::kNull : kindOf(node_->tag); }

// A string's or number's text. A string in the input holds no escapes, so the first quote ends it; a
// number ends at the first byte that cannot be part of one (the input's zero padding at the latest).
std::string_view CompactJson::textOf(const Node& n) const {
  if ((n.tag & kOwnBit) != 0) {
    const auto* at = reinterpret_cast<const char*>(nodes_ + n.ref);
    std::uint32_t size;
    std::memcpy(&size, at, sizeof size);
    return std::string_view(at + sizeof size, size);
  }
  const char* begin = input_.Data() + n.ref;
  const char* end = begin;
  if (kindOf(n.tag) == Kind::kString) {
    std::size_t most = inputSize_ - n.ref;
    end = static_cast<const char*>(std::memchr(begin, '"', most));
    // No quote: a mapped file shrank under the tree and its lost pages read as zeros, where a string
    // cannot hold one (the writer then fails; a reader sees the zeros as the string's end).
    if (end == nullptr) end = begin + ::strnlen(begin, most);
  } else {
    while (isNumberByte(*end)) ++end;
  }
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

std::string_view CompactJson::Value::String() const {
  if (GetKind() != Kind::kString) return {};
  return doc_->textOf(*node_);
}

std::string_view CompactJson::Value::NumberText() const {
  if (GetKind() != Kind::kNumber) return {};
  return doc_->textOf(*node_);
}

std::size_t CompactJson::Value::Size() const {
  Kind k = GetKind();
  return k == Kind::kArray || k == Kind::kObject ? doc_->countOf(*node_) : 0;
}

CompactJson::Value CompactJson::Value::operator[](std::size_t i) const {
  return Value(doc_, doc_->childrenOf(*node_) + i);
}

CompactJson::Name CompactJson::Value::NameOf(std::string_view key) const {
  if (doc_ == nullptr) return Name();
  std::uint32_t id = doc_->names_->Find(key);
  return id == Names::kMissing ? Name() : Name(id + 1);
}

CompactJson::Value CompactJson::Value::Find(std::string_view key) const {
  if (GetKind() != Kind::kObject) return {};
  return Find(NameOf(key));
}

CompactJson::Value CompactJson::Value::Find(Name name) const {
  if (name.id_ == 0 || GetKind() != Kind::kObject) return {};
  const Node* children = doc_->childrenOf(*node_);
  for (std::size_t i = doc_->countOf(*node_); i-- > 0;)
    if (nameOf(children[i].tag) == name.id_) return Value(doc_, children + i);
  return {};
}

std::string_view CompactJson::Value::StringMember(std::string_view key) const { return Find(key).String(); }

std::string_view CompactJson::Value::MemberName(std::size_t i) const {
  const Node* children = doc_->childrenOf(*node_);
  return doc_->names_->text[nameOf(children[i].tag) - 1];
}

}  // namespace orv::json
