#include "scanner/compact_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <fmt/format.h>

#include "base/json.h"

namespace orv::scanner {

namespace json = boost::json;

namespace {

constexpr uint32_t kNameMask = (1u << 28) - 1;
constexpr size_t kReadBlock = 1 << 20;
// Boost's parser recurses once per nesting level, also when it resumes; like the usual decoders we
// refuse documents nested deeper than this, which keeps the recursion well inside the stack.
constexpr size_t kMaxDepth = 10'000;

json::parse_options parseOptions() {
  json::parse_options o;
  o.max_depth = kMaxDepth;
  // Syft's JSON may carry invalid UTF-8; the bytes are kept and written out as U+FFFD.
  o.allow_invalid_utf8 = true;
  return o;
}

base::Error parseError(const json::error_code& ec) {
  if (ec == json::error::incomplete) return base::Error("invalid JSON: unexpected end of JSON input", base::Code::kInvalid);
  return base::Error("invalid JSON: " + ec.message(), base::Code::kInvalid);
}

constexpr size_t kParsePiece = 64 * 1024;

bool allWhiteSpace(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

class CompactJson::Builder {
 public:
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);

  explicit Builder(CompactJson* doc) : doc_(doc) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return open(Kind::kArray); }
  bool on_array_end(size_t, json::error_code&) { return close(); }
  bool on_object_begin(json::error_code&) { return open(Kind::kObject); }
  bool on_object_end(size_t, json::error_code&) { return close(); }
  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) {
    buf_.append(s.data(), s.size());
    push(Kind::kString, static_cast<uint32_t>(buf_.size()), doc_->storeText(buf_));
    buf_.clear();
    return true;
  }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code& ec) {
    key_.append(s.data(), s.size());
    auto it = ids_.find(key_);
    if (it == ids_.end()) {
      if (doc_->names_.size() >= kNameMask) {
        ec = json::error::object_too_large;
        return false;
      }
      it = ids_.emplace(key_, static_cast<uint32_t>(doc_->names_.size())).first;
      doc_->names_.push_back(key_);
    }
    pendingName_ = it->second + 1;
    key_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t v, json::string_view, json::error_code&) {
    return push(Kind::kInt64, 0, std::bit_cast<uint64_t>(v));
  }
  bool on_uint64(uint64_t v, json::string_view, json::error_code&) { return push(Kind::kUint64, 0, v); }
  bool on_double(double v, json::string_view, json::error_code&) {
    return push(Kind::kDouble, 0, std::bit_cast<uint64_t>(v));
  }
  bool on_bool(bool v, json::error_code&) { return push(v ? Kind::kTrue : Kind::kFalse, 0, 0); }
  bool on_null(json::error_code&) { return push(Kind::kNull, 0, 0); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // The finished document's root; valid once the parser is done.
  Node Root() const { return stack_.empty() ? Node{} : stack_.front(); }

 private:
  struct Frame {
    size_t start;   // first child on stack_
    uint32_t name;  // the container's own member name tag bits
    Kind kind;
  };

  static uint32_t tag(Kind k, uint32_t name) { return (static_cast<uint32_t>(k) << 28) | name; }

  bool push(Kind k, uint32_t count, uint64_t value) {
    stack_.push_back(Node{tag(k, pendingName_), count, value});
    pendingName_ = 0;
    return true;
  }
  bool open(Kind k) {
    frames_.push_back(Frame{stack_.size(), pendingName_, k});
    pendingName_ = 0;
    return true;
  }
  // Moves the finished container's children into the document, where they lie side by side, and leaves
  // the container itself on the stack as a child of its parent.
  bool close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const uint64_t first = doc_->nodeCount_;
    for (size_t i = f.start; i < stack_.size(); ++i) doc_->appendNode(stack_[i]);
    const auto count = static_cast<uint32_t>(stack_.size() - f.start);
    stack_.resize(f.start);
    stack_.push_back(Node{tag(f.kind, f.name), count, first});
    return true;
  }

  CompactJson* doc_;
  std::vector<Node> stack_;
  std::vector<Frame> frames_;
  std::map<std::string, uint32_t, std::less<>> ids_;
  std::string buf_;
  std::string key_;
  uint32_t pendingName_ = 0;
};

// Feeds data to the parser in small pieces; more is false for the final call. Gives the bytes consumed
// (fewer than given once the document is complete).
template <class Parser>
size_t feed(Parser& p, bool more, const char* data, size_t size, json::error_code& ec) {
  size_t used = 0;
  while (used < size && !p.done()) {
    const size_t piece = std::min(kParsePiece, size - used);
    const bool last = !more && used + piece == size;
    const size_t n = p.write_some(!last, data + used, piece, ec);
    used += n;
    if (ec) return used;
    if (n < piece) break;  // the document ended inside this piece
  }
  if (!more && !p.done() && used == size) p.write_some(false, nullptr, 0, ec);
  return used;
}

CompactJson::CompactJson() = default;
CompactJson::~CompactJson() = default;

void CompactJson::appendNode(const Node& n) {
  if (nodeCount_ % kNodesPerBlock == 0) nodes_.push_back(std::make_unique_for_overwrite<Node[]>(kNodesPerBlock));
  nodes_.back()[nodeCount_ % kNodesPerBlock] = n;
  ++nodeCount_;
}

uint64_t CompactJson::storeText(std::string_view s) {
  if (s.empty()) return 0;
  if (text_.empty() || textCap_ - textUsed_ < s.size()) {
    textCap_ = std::max(kTextBlock, s.size());
    text_.push_back(std::make_unique_for_overwrite<char[]>(textCap_));
    textUsed_ = 0;
  }
  std::memcpy(text_.back().get() + textUsed_, s.data(), s.size());
  const uint64_t where = (static_cast<uint64_t>(text_.size() - 1) << 32) | textUsed_;
  textUsed_ += s.size();
  return where;
}

std::string_view CompactJson::text(const Node& n) const {
  if (n.count == 0) return {};
  return {text_[n.value >> 32].get() + (n.value & 0xFFFFFFFFu), n.count};
}

base::Result<CompactJson> CompactJson::Parse(std::string_view text) {
  CompactJson doc;
  json::basic_parser<Builder> p(parseOptions(), &doc);
  json::error_code ec;
  const size_t used = feed(p, false, text.data(), text.size(), ec);
  if (ec) return base::Fail(parseError(ec));
  if (!allWhiteSpace(text.data() + used, text.size() - used))
    return base::Fail(base::Error("invalid JSON: extra data after the top-level value", base::Code::kInvalid));
  doc.root_ = p.handler().Root();
  return doc;
}

std::expected<CompactJson, CompactJson::FileError> CompactJson::ParseFile(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError{Step::kOpen, base::Error::FromErrno("open " + path.string(), errno)});
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  CompactJson doc;
  json::basic_parser<Builder> p(parseOptions(), &doc);
  std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kReadBlock);
  json::error_code ec;
  for (;;) {
    const ssize_t n = read(fd, block.get(), kReadBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{Step::kRead, base::Error::FromErrno("read " + path.string(), errno)});
    }
    const auto size = static_cast<size_t>(n);
    if (p.done()) {
      // Only white space may follow the document.
      if (!allWhiteSpace(block.get(), size))
        return std::unexpected(FileError{
            Step::kParse, base::Error("invalid JSON: extra data after the top-level value", base::Code::kInvalid)});
    } else {
      const size_t used = feed(p, size > 0, block.get(), size, ec);
      if (ec) return std::unexpected(FileError{Step::kParse, parseError(ec)});
      if (!allWhiteSpace(block.get() + used, size - used))
        return std::unexpected(FileError{
            Step::kParse, base::Error("invalid JSON: extra data after the top-level value", base::Code::kInvalid)});
    }
    if (size == 0) break;
  }
  if (!p.done()) return std::unexpected(FileError{Step::kParse, parseError(json::error::incomplete)});
  doc.root_ = p.handler().Root();
  return doc;
}

CompactJson::Kind CompactJson::RootKind() const { return static_cast<Kind>(root_.tag >> 28); }

std::string_view CompactJson::RootKindName() const {
  switch (RootKind()) {
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
    case Kind::kString: return "string";
    case Kind::kInt64: case Kind::kUint64: case Kind::kDouble: return "number";
    case Kind::kTrue: case Kind::kFalse: return "bool";
    case Kind::kNull: return "null";
  }
  return "null";
}

base::Result<> CompactJson::AppendCompactSorted(std::string& out) const {
  struct Frame {
    const Node* container;
    std::vector<uint32_t> order;  // objects: child indices in output order
    size_t pos = 0;
  };
  auto kindOf = [](const Node& n) { return static_cast<Kind>(n.tag >> 28); };
  auto nameOf = [this](const Node& n) -> const std::string& { return names_[(n.tag & kNameMask) - 1]; };
  std::vector<Frame> frames;

  // Writes a scalar, or opens a container (pushing its frame).
  auto begin = [&](const Node& n) -> base::Result<> {
    switch (kindOf(n)) {
      case Kind::kNull: out += "null"; return {};
      case Kind::kFalse: out += "false"; return {};
      case Kind::kTrue: out += "true"; return {};
      case Kind::kInt64: fmt::format_to(std::back_inserter(out), "{}", std::bit_cast<int64_t>(n.value)); return {};
      case Kind::kUint64: fmt::format_to(std::back_inserter(out), "{}", n.value); return {};
      case Kind::kDouble: return base::AppendJsonDouble(out, std::bit_cast<double>(n.value));
      case Kind::kString: base::AppendJsonString(out, text(n)); return {};
      case Kind::kArray:
        out += '[';
        frames.push_back(Frame{&n, {}, 0});
        return {};
      case Kind::kObject: {
        out += '{';
        std::vector<uint32_t> order(n.count);
        for (uint32_t i = 0; i < n.count; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
          return nameOf(node(n.value + a)) < nameOf(node(n.value + b));
        });
        // Of members with the same name the last one wins, as in a decoder that overwrites.
        std::vector<uint32_t> kept;
        kept.reserve(order.size());
        for (size_t i = 0; i < order.size(); ++i) {
          if (i + 1 < order.size() && nameOf(node(n.value + order[i])) == nameOf(node(n.value + order[i + 1]))) continue;
          kept.push_back(order[i]);
        }
        frames.push_back(Frame{&n, std::move(kept), 0});
        return {};
      }
    }
    return {};
  };

  if (auto r = begin(root_); !r) return r;
  while (!frames.empty()) {
    Frame& f = frames.back();
    const bool isObject = kindOf(*f.container) == Kind::kObject;
    const size_t size = isObject ? f.order.size() : f.container->count;
    if (f.pos == size) {
      out += isObject ? '}' : ']';
      frames.pop_back();
      continue;
    }
    if (f.pos > 0) out += ',';
    const Node& child = node(f.container->value + (isObject ? f.order[f.pos] : f.pos));
    ++f.pos;  // f may move when begin() pushes a frame
    if (isObject) {
      base::AppendJsonString(out, nameOf(child));
      out += ':';
    }
    if (auto r = begin(child); !r) return r;
  }
  return {};
}

}  // namespace orv::scanner
