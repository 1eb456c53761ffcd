// The tree's values: kinds, strings, numbers, members and elements.

#include <charconv>
#include <cstdlib>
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

std::string_view CompactJson::Value::String() const {
  if (GetKind() != Kind::kString) return {};
  return std::string_view(static_cast<const char*>(node_->ptr), node_->count);
}

std::string_view CompactJson::Value::NumberText() const {
  if (GetKind() != Kind::kNumber) return {};
  return std::string_view(static_cast<const char*>(node_->ptr), node_->count);
}

std::size_t CompactJson::Value::Size() const {
  Kind k = GetKind();
  return k == Kind::kArray || k == Kind::kObject ? node_->count : 0;
}

CompactJson::Value CompactJson::Value::operator[](std::size_t i) const {
  return Value(doc_, static_cast<const Node*>(node_->ptr) + i);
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
  const auto* children = static_cast<const Node*>(node_->ptr);
  for (std::size_t i = node_->count; i-- > 0;)
    if (nameOf(children[i].tag) == name.id_) return Value(doc_, children + i);
  return {};
}

std::string_view CompactJson::Value::StringMember(std::string_view key) const { return Find(key).String(); }

std::string_view CompactJson::Value::MemberName(std::size_t i) const {
  const auto* children = static_cast<const Node*>(node_->ptr);
  return doc_->names_->text[nameOf(children[i].tag) - 1];
}

}  // namespace orv::json
