// A checker for Falco rules files, run on the bundled rules. Falco refuses a rules file with an unknown
// field, macro, operator or event argument and then exits at start, so detection would silently never
// run; a condition that names a field Falco no longer fills, or an event it no longer delivers, loads
// but never fires. The facts the checker relies on (fields, events and their parameters, the condition
// syntax) are data files under tests/data/falco, copied from Falco's documentation and sources.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "falco/config.h"

namespace orv::falco {
namespace {

using base::Result;

// ------------------------------------------------------------------------------------------------
// Facts

struct FieldInfo {
  // checkField refuses an [argument] for kNone, and for kDotted unless alsoIndex is set. It
  // demands digits for kIndex and alsoIndex; the text of the other forms is not examined.
  enum class Arg { kNone, kIndex, kKey, kIndexOrKey, kTime, kDotted };
  Arg arg = Arg::kNone;
  bool argRequired = false;
  // The deprecated mark can come from fields.txt or from condition-syntax.txt; the other flags
  // come from tags in fields.txt. A field marked plugin makes checkVersions ask for the container
  // plugin.
  bool deprecated = false, filterOnly = false, printOnly = false, tableOnly = false, plugin = false;
  bool alsoIndex = false;   // evt.arg.NAME may also be written evt.arg[N]
  bool alsoDotted = false;  // container.label[NAME] may also be written container.label.NAME
};

// The defaulted comparison goes through the members in the order they are declared, so major,
// minor, patch must stay in that order. It compares numbers: 0.57.0 is above 0.9.0, which text
// would rank the other way.
struct Version {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Gives nullopt unless the whole text is three dotted numbers that fit an int; "0.57" is refused.
std::optional<Version> parseVersion(std::string_view text) {
  Version v;
  if (!RE2::FullMatch(text, R"((\d+)\.(\d+)\.(\d+))", &v.major, &v.minor, &v.patch)) return std::nullopt;
  return v;
}

// Filled once by loadFacts and only read afterwards. The parser and the linter hold it by
// reference, so it must outlive both.
struct Facts {
  std::map<std::string, FieldInfo> fields;
  std::set<std::string> logical, unary, numericOps, stringOps, modifiers, listOps;
  std::set<std::string> transformers, multiArgTransformers, valueTransformers;
  std::set<std::string> priorities;                       // lower case
  std::map<std::string, std::set<std::string>> itemKeys;  // "rule", "macro", "list" -> allowed keys
  // Kept in the order of the data file, which is also the order in which missing keys are
  // reported.
  std::vector<std::string> requiredRuleKeys;
  std::set<std::string> topLevel;
  // Maps a Falco release to its engine version, for example 0.42.0 to 0.57.0.
  std::map<std::string, std::string> engineByRelease;
  std::set<std::string> eventTypes;                         // every value evt.type accepts
  std::map<std::string, std::set<std::string>> exitParams;  // event name -> parameters of its exit events
  std::set<std::string> allParams;                          // parameters of any event, enter or exit
};

std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Empty pieces are dropped, so "a,,b" gives two entries and a blank column in a row moves the
// later columns one place to the left. The loop ends because start is set past the separator, or
// past the end after the last piece.
std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> lines(std::string_view text) { return splitOn(text, '\n'); }

// A line holds the field, then its tags, then an optional note after '#'. Tags that are not known
// here are ignored, and a second line for the same field replaces the first.
Result<> loadFields(std::string_view text, Facts& f) {
  for (const std::string& line : lines(text)) {
    std::string_view body = line;
    std::string_view note;
    if (size_t hash = body.find('#'); hash != std::string_view::npos) {
      note = body.substr(hash);
      body = body.substr(0, hash);
    }
    std::vector<std::string> words = splitWords(body);
    if (words.empty()) continue;
    std::string spec = words[0];
    FieldInfo info;
    std::string name = spec;
    if (size_t br = spec.find('['); br != std::string::npos) {
      name = spec.substr(0, br);
      std::string arg = spec.substr(br);
      // Any bracket text not listed here, such as a named key, counts as a free key.
      info.arg = arg == "[N]"        ? FieldInfo::Arg::kIndex
                 : arg == "[N|NAME]" ? FieldInfo::Arg::kIndexOrKey
                 : arg == "[N|PATH]" ? FieldInfo::Arg::kIndexOrKey
                 : arg == "[T]"      ? FieldInfo::Arg::kTime
                                     : FieldInfo::Arg::kKey;
    } else if (std::string suffix; RE2::FullMatch(spec, R"((.+)\.([A-Z]+))", &name, &suffix)) {
      // A last part in capitals is a placeholder, so evt.arg.NAME is stored under evt.arg;
      // resolve() later finds evt.arg.flags through that shorter name.
      info.arg = FieldInfo::Arg::kDotted;
    }
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& tag = words[i];
      info.argRequired |= tag == "arg-required";
      info.deprecated |= tag == "deprecated";
      info.filterOnly |= tag == "filter-only";
      info.printOnly |= tag == "print-only";
      info.tableOnly |= tag == "table-only";
      info.plugin |= tag == "plugin";
    }
    // These two flags are read from the wording of the note, so rewording it in the data file
    // switches them off.
    info.alsoIndex = RE2::PartialMatch(note, R"(also \S+\[N\])");
    info.alsoDotted = RE2::PartialMatch(note, R"(show \S+\.NAME)");
    f.fields[name] = info;
  }
  // An empty table would make the checker call all fields unknown, so it is refused at once.
  if (f.fields.empty()) return base::Fail("no fields in fields.txt");
  return {};
}

// Each [section] header decides which set the first word of the following lines goes into. Lines
// of a section that is not named below are skipped.
Result<> loadSyntax(std::string_view text, Facts& f) {
  std::string section;
  for (const std::string& line : lines(text)) {
    std::string_view body = line;
    std::string_view note;
    if (size_t hash = body.find('#'); hash != std::string_view::npos) {
      note = body.substr(hash);
      body = body.substr(0, hash);
    }
    // The header has to stand alone on its line, apart from trailing blanks; otherwise the
    // previous section stays in force.
    if (RE2::FullMatch(line, R"(\[([a-z-]+)\]\s*)", &section)) continue;
    // The required keys are not rows of their own: they are the words after the first colon of a
    // note in this section.
    if (section == "rule-item-keys" && RE2::PartialMatch(note, "required for a new")) {
      std::string keys;
      RE2::PartialMatch(note, ":(.*)$", &keys);
      f.requiredRuleKeys = splitWords(keys);
      continue;
    }
    std::vector<std::string> words = splitWords(body);
    if (words.empty()) continue;
    const std::string& w = words[0];
    if (section == "logical-operators") f.logical.insert(w);
    if (section == "unary-operators") f.unary.insert(w);
    if (section == "numeric-comparison-operators") f.numericOps.insert(w);
    if (section == "string-comparison-operators") f.stringOps.insert(w);
    if (section == "string-operator-modifiers") f.modifiers.insert(w);
    if (section == "list-operators") f.listOps.insert(w);
    if (section == "field-transformers") {
      f.transformers.insert(w);
      // Whether a transformer takes several arguments is told by its note, and the parser then
      // allows commas and string literals inside it.
      if (RE2::PartialMatch(note, "more than one argument")) f.multiArgTransformers.insert(w);
    }
    if (section == "field-value-transformer") f.valueTransformers.insert(w);
    if (section == "priorities") f.priorities.insert(w);
    if (section == "rule-item-keys") f.itemKeys["rule"].insert(w);
    if (section == "macro-item-keys") f.itemKeys["macro"].insert(w);
    if (section == "list-item-keys") f.itemKeys["list"].insert(w);
    if (section == "top-level-items") f.topLevel.insert(w);
    // The first word is the release and the third its engine version; rows with another number of
    // words are passed over.
    if (section == "required-engine-version-by-falco-release" && words.size() == 3)
      f.engineByRelease[w] = words[2];
    // This has to run after loadFields, which assigns whole entries and would wipe the mark. The
    // index operator would also create an entry for a field that fields.txt does not list.
    if (section == "deprecated-fields-warned-by-engine") f.fields[w].deprecated = true;
  }
  if (f.stringOps.empty() || f.priorities.empty() || f.requiredRuleKeys.empty() || f.engineByRelease.empty())
    return base::Fail("condition-syntax.txt lacks a section the checker needs");
  return {};
}

// The rows are separated by tabs. A "syscall" row only adds a name that evt.type accepts; an
// "event" row adds its name from the third column and its parameters, split at commas, from the
// fourth.
Result<> loadEvents(std::string_view text, Facts& f) {
  for (const std::string& line : lines(text)) {
    if (line.starts_with('#')) continue;
    std::vector<std::string> cols = splitOn(line, '\t');
    if (cols.size() >= 2 && cols[0] == "syscall") f.eventTypes.insert(cols[1]);
    if (cols.size() < 3 || cols[0] != "event") continue;
    f.eventTypes.insert(cols[2]);
    std::set<std::string>& exit = f.exitParams[cols[2]];  // an event without an exit row has no parameters
    for (const std::string& p : cols.size() > 3 ? splitOn(cols[3], ',') : std::vector<std::string>{}) {
      f.allParams.insert(p);
      // The suffix _X in the second column marks an exit event. Parameters of other events go to
      // allParams alone, which lets the checker tell "no event has it" from "not on the exit
      // event". Several exit rows of one name are merged.
      if (cols[1].ends_with("_X")) exit.insert(p);
    }
  }
  if (f.eventTypes.empty()) return base::Fail("no events in events.tsv");
  return {};
}

Result<Facts> loadFacts(const std::filesystem::path& dir) {
  Facts f;
  auto fields = base::ReadFile(dir / "fields.txt");
  if (!fields) return base::Fail("failed to read fields", fields.error());
  auto syntax = base::ReadFile(dir / "condition-syntax.txt");
  if (!syntax) return base::Fail("failed to read condition syntax", syntax.error());
  auto events = base::ReadFile(dir / "events.tsv");
  if (!events) return base::Fail("failed to read events", events.error());
  // Fields first: the syntax file adds deprecation marks to them.
  if (auto r = loadFields(*fields, f); !r) return base::Fail(r.error());
  if (auto r = loadSyntax(*syntax, f); !r) return base::Fail(r.error());
  if (auto r = loadEvents(*events, f); !r) return base::Fail(r.error());
  return f;
}

// ------------------------------------------------------------------------------------------------
// Conditions: a parser that follows Falco's grammar, where what a token may be depends on its
// position (a field, then an operator, then a value), so "evt.dir=<" and "fd.num>=0" both read right.

struct FieldUse {
  std::string name;                // as written, without an [argument]
  std::optional<std::string> arg;  // the [argument]
};

// Whether the text was quoted matters later: only a bare word can stand for a list of that name,
// and only a bare word is tested for being a number.
struct Value {
  std::string text;
  bool quoted = false;
};

// kAnd and kOr nodes have at least two kids and a kNot has exactly one; eventTypes relies on that
// when it takes kids[0].
struct Node {
  enum class Kind { kAnd, kOr, kNot, kMacro, kCheck };
  Kind kind = Kind::kCheck;
  std::vector<Node> kids;
  std::string name;              // kMacro: the macro's name
  // Fields inside transformers are included, also those on the right side. The vector can be empty
  // when a transformer holds nothing but string literals.
  std::vector<FieldUse> fields;  // kCheck: every field, left side first
  bool plainLeft = false;        // kCheck: the left side is a field, not a transformer
  std::string op;
  std::vector<Value> values;  // right side: one value, or the items of a parenthesised list
  std::string listName;       // right side "in NAME"
  // When this is set, values and listName stay empty, and the fields of the right side follow
  // those of the left in fields.
  bool rhsField = false;      // right side is val(...) or a transformer
};

// Plain ASCII ranges, so the result does not depend on the locale. A digit or an underscore cannot
// begin an identifier.
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9') || c == '_'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// '<' and '>' may be part of a bare value, which is what lets "evt.dir=<" read as the operator '='
// and the value '<'.
bool isBareChar(char c) {
  return !isSpace(c) && c != '(' && c != ')' && c != '"' && c != '\'' && c != '=' && c != ',';
}

// A recursive-descent parser: "or" binds loosest, then "and", then "not", then a single check. A
// method that has read a word it cannot use sets pos_ back to the word's start, which also makes
// the error offset point at it.
class ConditionParser {
 public:
  ConditionParser(std::string_view text, const Facts& facts) : s_(text), facts_(facts) {}

  Result<Node> Parse() {
    auto node = parseOr();
    if (!node) return node;
    skipSpace();
    // Without this test, text after a complete condition would be dropped silently.
    if (pos_ != s_.size()) return fail("unexpected text");
    return node;
  }

 private:
  // Quotes up to 20 characters from the current position. The value it returns converts to
  // whichever Result the calling method has.
  std::unexpected<base::Error> fail(std::string_view what) const {
    size_t end = std::min(s_.size(), pos_ + 20);
    return base::Fail(std::string(what) + " at offset " + std::to_string(pos_) + ": '" +
                      std::string(s_.substr(pos_, end - pos_)) + "'");
  }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  // The end of the text gives a zero character, which equals none of the expected characters, so
  // callers need no separate test for it.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  // "and", "or" and "not" count only when a blank or "(" follows.
  bool keyword(std::string_view k) {
    // Moves on only when the whole word matches, apart from skipped blanks: "order" is not "or".
    // The end of the text also ends a keyword, so a dangling "and" is reported as a missing
    // condition.
    skipSpace();
    if (s_.substr(pos_, k.size()) != k) return false;
    size_t after = pos_ + k.size();
    if (after < s_.size() && !isSpace(s_[after]) && s_[after] != '(') return false;
    pos_ = after;
    return true;
  }

  // An identifier, or a field name: identifiers joined by dots.
  std::string word() {
    // Returns an empty string when no letter stands here. A dot is taken only if a letter follows,
    // so "proc.name." yields proc.name and leaves the last dot unread.
    size_t start = pos_;
    while (pos_ < s_.size() && isIdentStart(s_[pos_])) {
      while (pos_ < s_.size() && isIdentChar(s_[pos_])) ++pos_;
      if (pos_ + 1 < s_.size() && s_[pos_] == '.' && isIdentStart(s_[pos_ + 1]))
        ++pos_;
      else
        break;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  Result<Node> parseOr() { return parseJoined(Node::Kind::kOr, "or", &ConditionParser::parseAnd); }
  Result<Node> parseAnd() { return parseJoined(Node::Kind::kAnd, "and", &ConditionParser::parseNot); }

  // operand (word operand)*: one node of the kind, or the operand alone.
  Result<Node> parseJoined(Node::Kind kind, std::string_view word, Result<Node> (ConditionParser::*operand)()) {
    // "a and b and c" becomes one node with three kids rather than nested pairs, so walkContext
    // sees all the operands side by side.
    auto left = (this->*operand)();
    if (!left) return left;
    Node node{.kind = kind, .kids = {std::move(*left)}};
    while (keyword(word)) {
      auto right = (this->*operand)();
      if (!right) return right;
      node.kids.push_back(std::move(*right));
    }
    // A lone operand is passed up as it is, which keeps one-kid "and" and "or" nodes out of the
    // tree.
    if (node.kids.size() == 1) return std::move(node.kids[0]);
    return node;
  }

  // Calls itself, so "not not x" is accepted. As it sits below parseAnd, "not a and b" means (not
  // a) and b.
  Result<Node> parseNot() {
    if (keyword("not")) {
      auto inner = parseNot();
      if (!inner) return inner;
      return Node{.kind = Node::Kind::kNot, .kids = {std::move(*inner)}};
    }
    return parseCheck();
  }

  // The first word decides the form: with a dot it is a field, a known transformer followed by '('
  // is a transformer, and anything else is a macro, which needs no operator.
  Result<Node> parseCheck() {
    skipSpace();
    if (peek() == '(') {
      ++pos_;
      auto inner = parseOr();
      if (!inner) return inner;
      skipSpace();
      if (peek() != ')') return fail("missing ')'");
      ++pos_;
      // Parentheses leave no node of their own; the grouping shows in the shape of the tree.
      return inner;
    }
    size_t start = pos_;
    std::string w = word();
    if (w.empty()) return fail("expected a condition");
    Node node;
    if (w.find('.') != std::string::npos) {
      auto field = fieldRest(std::move(w));
      if (!field) return std::unexpected(field.error());
      node.fields.push_back(std::move(*field));
      node.plainLeft = true;
    } else if (peek() == '(' && facts_.transformers.contains(w)) {
      // transformer() reads its own name, so the position goes back to it.
      pos_ = start;
      if (auto r = transformer(node); !r) return std::unexpected(r.error());
    } else {
      // Without this, "a and and b" would take the second "and" for the name of a macro.
      if (facts_.logical.contains(w)) {
        pos_ = start;
        return fail("expected a condition");
      }
      return Node{.kind = Node::Kind::kMacro, .name = std::move(w)};
    }
    if (auto r = operatorAndValue(node); !r) return std::unexpected(r.error());
    return node;
  }

  // After a field name: an optional [argument] written right after it.
  Result<FieldUse> fieldRest(std::string name) {
    FieldUse use{.name = std::move(name)};
    if (peek() != '[') return use;
    ++pos_;
    // Quotes allow blanks and brackets inside an argument; the bare form below stops at them.
    if (peek() == '"' || peek() == '\'') {
      auto q = quoted();
      if (!q) return std::unexpected(q.error());
      use.arg = *q;
    } else {
      size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != ']' && s_[pos_] != '[' && s_[pos_] != '"' && s_[pos_] != '\'' &&
             !isSpace(s_[pos_]))
        ++pos_;
      use.arg = std::string(s_.substr(start, pos_ - start));
    }
    // Refuses both an unclosed bracket and an empty argument such as "[]".
    if (peek() != ']' || use.arg->empty()) return fail("bad field argument");
    ++pos_;
    return use;
  }

  // NAME(field) or, for the transformers that take several, NAME(field, field, "text").
  Result<> transformer(Node& node) {
    // The caller has already seen that a name with '(' right after it stands here, so the
    // parenthesis is skipped unchecked. Nested transformers recurse with the same node, so all
    // inner fields end up in its list and are checked.
    std::string name = word();
    ++pos_;  // '('
    bool multi = facts_.multiArgTransformers.contains(name);
    for (int n = 0;; ++n) {
      skipSpace();
      if (multi && (peek() == '"' || peek() == '\'')) {
        // A string literal is read past and not kept, as the checker examines only the fields.
        if (auto q = quoted(); !q) return std::unexpected(q.error());
      } else {
        size_t start = pos_;
        std::string w = word();
        if (peek() == '(' && (facts_.transformers.contains(w) || facts_.valueTransformers.contains(w))) {
          pos_ = start;
          if (auto r = transformer(node); !r) return r;
        } else if (w.find('.') != std::string::npos) {
          auto field = fieldRest(std::move(w));
          if (!field) return std::unexpected(field.error());
          node.fields.push_back(std::move(*field));
        } else {
          pos_ = start;
          return fail("expected a field inside " + name + "()");
        }
      }
      skipSpace();
      if (peek() == ')') break;
      // A comma is accepted only for transformers that take several arguments; for the others only
      // ')' may follow the first.
      if (peek() != ',' || !multi) return fail("expected ')' after the argument of " + name + "()");
      ++pos_;
    }
    ++pos_;  // ')'
    if (peek() == '[' && !multi) return fail(name + "() takes no [argument]");
    if (peek() == '[') {
      // Called only to test the form of the argument and move past it; the result is not stored.
      if (auto r = fieldRest(name); !r) return std::unexpected(r.error());
    }
    return {};
  }

  // Expects the opening quote at the current position. A backslash makes the next character
  // literal, so "a b\"c" gives a b"c, and the string ends only at the kind of quote that opened
  // it.
  Result<std::string> quoted() {
    char delim = s_[pos_++];
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != delim) {
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
      out += s_[pos_++];
    }
    if (pos_ >= s_.size()) return fail("unterminated string");
    ++pos_;
    return out;
  }

  Result<Value> value() {
    skipSpace();
    if (peek() == '"' || peek() == '\'') {
      auto q = quoted();
      if (!q) return std::unexpected(q.error());
      return Value{.text = std::move(*q), .quoted = true};
    }
    size_t start = pos_;
    while (pos_ < s_.size() && isBareChar(s_[pos_])) ++pos_;
    // Reached at the end of the text or at a character such as ')' or ',' that cannot begin a bare
    // value.
    if (pos_ == start) return fail("expected a value");
    return Value{.text = std::string(s_.substr(start, pos_ - start))};
  }

  // val(field) or a transformer on the right-hand side, compared with another field's value.
  bool rhsTransformer(Node& node, Result<>& result) {
    // The return value says whether a transformer stood here, and result whether it parsed. On
    // false the position is restored, so the caller can read the same text as a plain value.
    skipSpace();
    size_t start = pos_;
    std::string w = word();
    if (peek() == '(' && (facts_.transformers.contains(w) || facts_.valueTransformers.contains(w))) {
      pos_ = start;
      result = transformer(node);
      node.rhsField = true;
      return true;
    }
    pos_ = start;
    return false;
  }

  // Takes three forms: a transformer, a list name without parentheses, or items in parentheses. A
  // bare name goes to listName and must be defined, while a bare item inside parentheses may also
  // be a literal.
  Result<> listValue(Node& node) {
    Result<> r;
    if (rhsTransformer(node, r)) return r;
    skipSpace();
    if (peek() != '(') {
      node.listName = word();
      if (node.listName.empty()) return fail("expected a list after '" + node.op + "'");
      return {};
    }
    ++pos_;
    skipSpace();
    // An empty list and a trailing comma are accepted. At the end of the text value() fails, so an
    // unclosed list cannot loop for ever.
    while (peek() != ')') {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      node.values.push_back(std::move(*v));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
      } else if (peek() != ')') {
        return fail("expected ',' or ')' in a list");
      }
    }
    ++pos_;
    return {};
  }

  Result<> operatorAndValue(Node& node) {
    skipSpace();
    // Longer symbols come first: if '>' were tried before ">=", "fd.num>=0" would leave "=0"
    // behind, and '=' cannot begin a bare value.
    for (std::string_view sym : {"<=", ">=", "==", "!=", "=", "<", ">"}) {
      if (s_.substr(pos_, sym.size()) == sym &&
          (facts_.stringOps.contains(std::string(sym)) || facts_.numericOps.contains(std::string(sym)))) {
        node.op = sym;
        pos_ += sym.size();
        break;
      }
    }
    // No symbol matched, so the operator has to be a word such as startswith, in or exists.
    if (node.op.empty()) {
      size_t start = pos_;
      std::string w = word();
      if (!facts_.unary.contains(w) && !facts_.stringOps.contains(w) && !facts_.listOps.contains(w)) {
        pos_ = start;
        return fail("expected an operator");
      }
      node.op = w;
    }
    if (facts_.unary.contains(node.op)) return {};
    if (facts_.listOps.contains(node.op)) return listValue(node);
    if (facts_.stringOps.contains(node.op)) {
      skipSpace();
      size_t start = pos_;
      std::string w = word();
      // "startswith oneof (x, y)" takes a list. The modifier counts only when a blank or '('
      // follows, so "startswith oneof-x" goes back and is read as one literal.
      if (facts_.modifiers.contains(w) && (isSpace(peek()) || peek() == '(')) return listValue(node);
      pos_ = start;
    }
    Result<> r;
    if (rhsTransformer(node, r)) return r;
    auto v = value();
    if (!v) return std::unexpected(v.error());
    node.values.push_back(std::move(*v));
    return {};
  }

  // Only a view: the text must stay alive while Parse runs. The finished tree holds copies.
  std::string_view s_;
  size_t pos_ = 0;
  const Facts& facts_;
};

// ------------------------------------------------------------------------------------------------
// Event-type sets: which events a condition can match, as Falco computes it to index rules. A rule
// whose set is "every event" runs on every event and has lost its evt.type restriction.

struct EventSet {
  // Storing the exceptions lets "every event but open" be expressed without listing the others.
  // With the flag off and no names, the set matches no event.
  bool complement = false;  // true: every event except `names`
  std::set<std::string> names;

  static EventSet All() { return {.complement = true}; }
  bool IsAll() const { return complement && names.empty(); }
};

// set_difference and set_intersection need sorted input, which std::set provides.
std::set<std::string> setMinus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::ranges::set_difference(a, b, std::inserter(out, out.end()));
  return out;
}
std::set<std::string> setAnd(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::ranges::set_intersection(a, b, std::inserter(out, out.end()));
  return out;
}
std::set<std::string> setOr(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Works on names alone in all four cases. {open, close} with "all but close" leaves {open}; two
// complements give "all but" the union of their exceptions.
EventSet intersect(const EventSet& a, const EventSet& b) {
  if (!a.complement && !b.complement) return {false, setAnd(a.names, b.names)};
  if (!a.complement) return {false, setMinus(a.names, b.names)};
  if (!b.complement) return {false, setMinus(b.names, a.names)};
  return {true, setOr(a.names, b.names)};
}
// The mirror image of intersect: {open} joined with "all but open, close" gives "all but close",
// since open is now covered. Two complements keep only the exceptions they share.
EventSet unite(const EventSet& a, const EventSet& b) {
  if (!a.complement && !b.complement) return {false, setOr(a.names, b.names)};
  if (!a.complement) return {true, setMinus(b.names, a.names)};
  if (!b.complement) return {true, setMinus(a.names, b.names)};
  return {true, setAnd(a.names, b.names)};
}
EventSet invert(EventSet s) {
  s.complement = !s.complement;
  return s;
}

// The names come out in alphabetical order, which the expected texts of the tests depend on.
std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// ------------------------------------------------------------------------------------------------
// The checker

struct Finding {
  std::string where;  // "rule NAME", "macro NAME", "list NAME", "item N"
  std::string text;
  // Lets Run drop repeated findings.
  bool operator==(const Finding&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Finding& f) { return os << f.where << ": " << f.text; }

// Gives an empty string for a missing, null or structured node, so callers can compare or parse
// without testing first.
std::string scalar(const YAML::Node& n) { return n && n.IsScalar() ? n.Scalar() : std::string(); }

// The members collect state during a run, so one object serves one text; LintRules makes a new one
// for each call.
class RulesLinter {
 public:
  explicit RulesLinter(const Facts& facts) : facts_(facts) {}

  std::vector<Finding> Run(std::string_view text) {
    YAML::Node doc;
    try {
      doc = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
      return {{"file", std::string("not valid YAML: ") + e.what()}};
    }
    if (!doc.IsSequence()) return {{"file", "the top level is not a sequence of items"}};
    // All items are collected before any is checked, so a reference to a later item can be told
    // from one to an undefined name.
    collect(doc);
    for (Def& d : order_) checkDefinition(d);
    // Needs the uses_ entries that the definition checks have just recorded.
    checkUnused();
    // Gets the raw text as well, because the release is named in a comment and YAML parsing drops
    // comments.
    checkVersions(text);
    // A fault inside a macro shows once, however many rules use the macro.
    std::vector<Finding> unique;
    // Compares with the findings kept so far, so the first of several equal ones stays and the
    // order is preserved.
    for (Finding& f : findings_)
      if (std::ranges::find(unique, f) == unique.end()) unique.push_back(std::move(f));
    return unique;
  }

 private:
  struct Def {
    enum class Kind { kRule, kMacro, kList } kind;
    std::string name;
    // Counts from 1 over all items, including the version requirements that order_ leaves out, so
    // it is not an index into order_.
    size_t index = 0;  // position in the file
    YAML::Node item;
    std::optional<Node> ast;         // macros and rules whose condition parsed
    std::vector<std::string> items;  // lists
  };

  void add(std::string where, std::string text) { findings_.push_back({std::move(where), std::move(text)}); }

  // The text serves both as the label of a finding and as the key in uses_; the prefix keeps a
  // macro and a list of the same name apart.
  static std::string whereOf(const Def& d) {
    return (d.kind == Def::Kind::kRule ? "rule " : d.kind == Def::Kind::kMacro ? "macro " : "list ") + d.name;
  }

  void collect(const YAML::Node& doc) {
    size_t index = 0;
    for (const YAML::Node& item : doc) {
      ++index;
      std::string where = "item " + std::to_string(index);
      if (!item.IsMap()) {
        add(where, "not a mapping");
        continue;
      }
      std::string kind;
      for (const auto& kv : item)
        if (facts_.topLevel.contains(kv.first.Scalar())) kind = kv.first.Scalar();
      // The kind is the key that the facts list as a top-level item; an item without one cannot be
      // checked further.
      if (kind.empty()) {
        add(where, "neither a rule, a macro, a list nor a version requirement");
        continue;
      }
      if (kind == "required_engine_version") engineVersion_ = scalar(item[kind]);
      if (kind == "required_plugin_versions" && item[kind].IsSequence())
        for (const YAML::Node& p : item[kind]) plugins_.insert(scalar(p["name"]));
      // Version requirements end here, as only rules, macros and lists have a set of allowed keys.
      if (!facts_.itemKeys.contains(kind)) continue;

      Def d{.kind = kind == "rule"    ? Def::Kind::kRule
                    : kind == "macro" ? Def::Kind::kMacro
                                      : Def::Kind::kList,
            .name = scalar(item[kind]),
            .index = index,
            .item = item};
      where = whereOf(d);
      for (const auto& kv : item)
        if (!facts_.itemKeys.at(kind).contains(kv.first.Scalar()))
          add(where, "unknown key '" + kv.first.Scalar() + "'");
      // An item with "append" or "override" changes an existing one and may leave out keys that a
      // new rule needs. The presence of the key decides, not its value.
      bool amends = item["append"] || item["override"];
      if (d.kind == Def::Kind::kRule && !amends) {
        for (const std::string& key : facts_.requiredRuleKeys)
          if (!item[key]) add(where, "missing required key '" + key + "'");
        // The facts hold priorities in lower case, so "WARNING" is lowered before the lookup. A
        // missing priority has been reported as a missing key already and is not reported twice.
        std::string priority = scalar(item["priority"]);
        std::ranges::transform(priority, priority.begin(), [](unsigned char c) { return std::tolower(c); });
        if (item["priority"] && !facts_.priorities.contains(priority))
          add(where, "invalid priority '" + scalar(item["priority"]) + "'");
      }
      if (d.kind == Def::Kind::kList) {
        if (!item["items"] || !item["items"].IsSequence())
          add(where, "missing items");
        else
          for (const YAML::Node& i : item["items"]) d.items.push_back(scalar(i));
      } else if (item["condition"]) {
        // The parser only views the temporary string from scalar(), which lives until the end of
        // this statement; Parse therefore has to be called within it.
        auto ast = ConditionParser(scalar(item["condition"]), facts_).Parse();
        if (ast)
          d.ast = std::move(*ast);
        else
          add(where, "condition does not parse: " + ast.error().Text());
      } else if (d.kind == Def::Kind::kMacro) {
        // Only macros are reported here: for a new rule the missing condition has been found among
        // the required keys.
        add(where, "missing condition");
      }
      order_.push_back(d);
      auto& slot = d.kind == Def::Kind::kMacro ? macros_ : d.kind == Def::Kind::kList ? lists_ : rules_;
      // The first definition of a name wins. The map stores an index and not a pointer, because
      // order_ still grows and may move its elements.
      slot.try_emplace(d.name, order_.size() - 1);
    }
  }

  // Gives nullptr for an undefined name. The pointer leads into order_, so it may be taken only
  // after collect has finished.
  const Def* macro(const std::string& name) const {
    auto it = macros_.find(name);
    return it == macros_.end() ? nullptr : &order_[it->second];
  }
  const Def* list(const std::string& name) const {
    auto it = lists_.find(name);
    return it == lists_.end() ? nullptr : &order_[it->second];
  }

  // A reference to a macro or list: it must be defined, and before the item that uses it.
  void reference(const Def& user, const Def* target, std::string_view kind, const std::string& name) {
    if (!target) {
      add(whereOf(user), "undefined " + std::string(kind) + " '" + name + "'");
      return;
    }
    if (target->index > user.index)
      add(whereOf(user), std::string(kind) + " '" + name + "' is used before it is defined");
    // Recorded even when the order is wrong, so that the same item is not reported as unused on
    // top.
    uses_[whereOf(user)].insert(whereOf(*target));
  }

  void checkDefinition(const Def& d) {
    if (d.kind == Def::Kind::kList) {
      // An item naming an earlier list includes that list's items.
      for (const std::string& item : d.items)
        if (const Def* l = list(item); l && l->index < d.index) uses_[whereOf(d)].insert(whereOf(*l));
      return;
    }
    // A condition that did not parse was reported by collect, and there is no tree to walk.
    if (!d.ast) return;
    walkStatic(d, *d.ast);
    // Which events reach a macro depends on the rule that uses it, so the event analysis starts
    // from rules only.
    if (d.kind != Def::Kind::kRule) return;
    // Holds the macros being expanded on the current path, which stops macros that name each other
    // from recursing without end.
    std::set<std::string> visiting;
    EventSet types = eventTypes(*d.ast, false, visiting);
    // Any complement counts as unrestricted, also "evt.type != open", which leaves all events but
    // one.
    if (types.complement)
      add(whereOf(d), "condition does not restrict evt.type, so it runs on every event");
    else if (types.names.empty())
      add(whereOf(d), "condition matches no event type");
    walkContext(*d.ast, EventSet::All(), whereOf(d), visiting);
    checkOutput(d, types);
  }

  // Expands list names among the items, as Falco does before it compiles a condition.
  std::vector<std::string> expand(const std::vector<Value>& values, int depth = 0) const {
    // With shells = [bash, sh], the items [shells, zsh] become bash, sh, zsh. A quoted value is
    // left as it is, and the depth limit of 16 ends the expansion of lists that name each other.
    std::vector<std::string> out;
    for (const Value& v : values) {
      const Def* l = v.quoted ? nullptr : list(v.text);
      if (l && depth < 16) {
        std::vector<Value> inner;
        for (const std::string& i : l->items) inner.push_back({.text = i});
        std::ranges::copy(expand(inner, depth + 1), std::back_inserter(out));
      } else {
        out.push_back(v.text);
      }
    }
    return out;
  }

  std::vector<std::string> rhsItems(const Node& n) const {
    if (n.listName.empty()) return expand(n.values);
    // Wraps the name as one bare value so that "in NAME" and "in (NAME)" expand alike.
    return expand({{.text = n.listName}});
  }

  struct Resolved {
    std::string base;  // the field's name in the facts
    const FieldInfo* info = nullptr;
    std::string dotted;  // the NAME of evt.arg.NAME and the like
  };

  // An exact name is tried first, then ever shorter prefixes. "evt.arg.flags" is unknown as a
  // whole, so it resolves to evt.arg with dotted = "flags"; "container.label.a.b" reaches
  // container.label with dotted = "a.b".
  std::optional<Resolved> resolve(const std::string& name) const {
    if (auto it = facts_.fields.find(name); it != facts_.fields.end()) return Resolved{name, &it->second, {}};
    // The longest known prefix that takes an argument after a dot.
    for (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0; dot = name.rfind('.', dot - 1)) {
      auto it = facts_.fields.find(name.substr(0, dot));
      if (it != facts_.fields.end() && (it->second.arg == FieldInfo::Arg::kDotted || it->second.alsoDotted))
        return Resolved{it->first, &it->second, name.substr(dot + 1)};
    }
    return std::nullopt;
  }

  // What a field may be wherever it stands; `output` for %fields in an output.
  void checkField(const std::string& where, const FieldUse& use, bool output) {
    // Works without knowing which events can occur; checkParam adds that part. An unknown field
    // ends the check, as there are no facts to hold it against.
    auto r = resolve(use.name);
    if (!r) {
      add(where, "unknown field '" + use.name + "'");
      return;
    }
    const FieldInfo& f = *r->info;
    // Remembered across all items and judged once for the file in checkVersions.
    usesPlugin_ |= f.plugin;
    if (use.arg) {
      // evt.arg is a dotted field that also allows an index, so evt.arg[0] passes here, while
      // evt.arg.flags[0] is refused because its argument is already given by the name.
      bool index = f.arg == FieldInfo::Arg::kIndex || f.alsoIndex;
      if (f.arg == FieldInfo::Arg::kNone || (f.arg == FieldInfo::Arg::kDotted && !f.alsoIndex) ||
          !r->dotted.empty())
        add(where, "field '" + use.name + "' takes no [argument]");
      else if (index && !RE2::FullMatch(*use.arg, "[0-9]+"))
        add(where, "field '" + use.name + "' takes a number as [argument], not '" + *use.arg + "'");
    } else if (f.argRequired && r->dotted.empty()) {
      // Either form satisfies the need: container.label[app] and container.label.app both pass.
      add(where, "field '" + use.name + "' needs an argument");
    }
    if ((r->base == "evt.arg" || r->base == "evt.rawarg") && !r->dotted.empty() &&
        !facts_.allParams.contains(r->dotted))
      add(where, "'" + use.name + "': no event has a parameter '" + r->dotted + "'");
    if (f.tableOnly) add(where, "field '" + use.name + "' is not available to rules");
    if (output && f.filterOnly)
      add(where, "field '" + use.name + "' may be used in conditions only, not printed");
    if (!output && f.printOnly)
      add(where, "field '" + use.name + "' may only be printed, not used in a condition");
    // evt.dir gets its own text in a comparison, where its fault can be said more precisely.
    if (f.deprecated && (output || r->base != "evt.dir")) add(where, "deprecated field '" + use.name + "'");
  }

  // Goes through one definition and does not step into the macros it names, since those are
  // checked as definitions of their own.
  void walkStatic(const Def& d, const Node& n) {
    std::string where = whereOf(d);
    switch (n.kind) {
      case Node::Kind::kAnd:
      case Node::Kind::kOr:
      case Node::Kind::kNot:
        for (const Node& k : n.kids) walkStatic(d, k);
        return;
      case Node::Kind::kMacro:
        if (!macro(n.name) && list(n.name)) {
          add(where, "list '" + n.name + "' stands where a condition is expected");
          // Counts as a use, so the misplaced list gives one finding and not a second one about
          // being unused.
          uses_[where].insert(whereOf(*list(n.name)));
        } else {
          reference(d, macro(n.name), "macro", n.name);
        }
        return;
      case Node::Kind::kCheck:
        break;
    }
    for (const FieldUse& f : n.fields) checkField(where, f, false);
    const std::string left = n.fields.empty() ? std::string() : n.fields[0].name;
    // Looks at all the fields, so evt.dir inside a transformer or on the right side is found as
    // well.
    for (size_t i = 0; i < n.fields.size(); ++i) {
      if (n.fields[i].name != "evt.dir") continue;
      // "evt.dir=>" parses as '=' with the bare value '>'. Only this plain form on the left gets
      // the "never matches" text.
      bool enter = i == 0 && n.plainLeft && n.values.size() == 1 && n.values[0].text == ">";
      add(where, enter ? "evt.dir = > never matches: enter events are no longer delivered"
                       : "deprecated field 'evt.dir': every delivered event is an exit event");
    }
    if (!n.listName.empty()) reference(d, list(n.listName), "list", n.listName);
    for (const Value& v : n.values) {
      // A bare word that names a list is replaced by the list; any other stays a literal.
      if (const Def* l = v.quoted ? nullptr : list(v.text)) reference(d, l, "list", v.text);
      if (facts_.numericOps.contains(n.op) && !n.rhsField && !v.quoted &&
          !RE2::FullMatch(v.text, R"([+\-]?[0-9]+[\.]?[0-9]*([eE][+\-][0-9]+)?|0[xX][0-9a-fA-F]+)"))
        add(where, "'" + left + " " + n.op + "' needs a number, not '" + v.text + "'");
    }
    // The names are checked after lists are expanded, so a misspelt event inside a list is found
    // through the condition that uses it.
    if (n.plainLeft && left == "evt.type" && !n.rhsField)
      for (const std::string& t : rhsItems(n))
        if (!facts_.eventTypes.contains(t)) add(where, "unknown event type '" + t + "'");
  }

  // Carries "not" down to the single checks instead of inverting the result at the end. A check on
  // another field gives "every event" whether negated or not; inverting that for "not
  // proc.name=bash" would wrongly give no event at all.
  EventSet eventTypes(const Node& n, bool negated, std::set<std::string>& visiting) const {
    switch (n.kind) {
      case Node::Kind::kAnd:
      case Node::Kind::kOr: {
        // Under "not", De Morgan turns "and" into "or" and back.
        bool conj = (n.kind == Node::Kind::kAnd) != negated;
        // Starts from the neutral value: every event for an intersection, no event for a union.
        EventSet acc = conj ? EventSet::All() : EventSet{};
        for (const Node& k : n.kids) {
          EventSet s = eventTypes(k, negated, visiting);
          acc = conj ? intersect(acc, s) : unite(acc, s);
        }
        return acc;
      }
      case Node::Kind::kNot:
        return eventTypes(n.kids[0], !negated, visiting);
      case Node::Kind::kMacro: {
        const Def* m = macro(n.name);
        // A macro that is undefined, did not parse or is being expanded already restricts nothing
        // as far as can be told.
        if (!m || !m->ast || visiting.contains(n.name)) return EventSet::All();
        visiting.insert(n.name);
        EventSet s = eventTypes(*m->ast, negated, visiting);
        // Removed again so that the same macro can be expanded in a neighbouring branch.
        visiting.erase(n.name);
        return s;
      }
      case Node::Kind::kCheck:
        break;
    }
    // Only a plain evt.type compared with literal names narrows the set.
    if (!n.plainLeft || n.fields[0].name != "evt.type" || n.rhsField) return EventSet::All();
    std::vector<std::string> items = rhsItems(n);
    EventSet s{.names = {items.begin(), items.end()}};
    // Two negations cancel out: "not evt.type != open" is the set {open}.
    if (n.op == "!=") return negated ? s : invert(s);
    if (n.op == "=" || n.op == "==" || n.op == "in") return negated ? invert(s) : s;
    // Other operators, such as startswith or exists, are taken as no restriction.
    return EventSet::All();
  }

  // An event argument is only there when every event the check can see carries it on its exit event.
  void checkParam(const std::string& where, const FieldUse& use, const EventSet& context) {
    // Does nothing when the context is a complement, because the events to compare with could not
    // be listed. Otherwise one finding names all the events that lack the parameter.
    auto r = resolve(use.name);
    // A name no event has is reported where the field is checked on its own.
    if (!r || (r->base != "evt.arg" && r->base != "evt.rawarg") || r->dotted.empty() || context.complement ||
        !facts_.allParams.contains(r->dotted))
      return;
    std::set<std::string> lacking;
    for (const std::string& t : context.names) {
      // An event known only from a "syscall" row has no entry here and counts as lacking the
      // parameter.
      auto it = facts_.exitParams.find(t);
      if (it == facts_.exitParams.end() || !it->second.contains(r->dotted)) lacking.insert(t);
    }
    if (!lacking.empty())
      add(where, "'" + use.name + "' is not a parameter of the exit event of " + joined(lacking));
  }

  // `context`: the event types that can reach this node, narrowed by the checks "and"-ed beside it.
  void walkContext(const Node& n, const EventSet& context, const std::string& where,
                   std::set<std::string>& visiting) {
    switch (n.kind) {
      case Node::Kind::kAnd:
        // Each operand is walked with the context narrowed by its neighbours but not by itself. In
        // "evt.type=ptrace and evt.arg.request=x" the second check sees only ptrace, whichever of
        // the two is written first.
        for (size_t i = 0; i < n.kids.size(); ++i) {
          EventSet narrowed = context;
          for (size_t j = 0; j < n.kids.size(); ++j)
            if (j != i) narrowed = intersect(narrowed, eventTypes(n.kids[j], false, visiting));
          walkContext(n.kids[i], narrowed, where, visiting);
        }
        return;
      case Node::Kind::kOr:
      case Node::Kind::kNot:
        // The branches of an "or" say nothing about one another, so each gets the context
        // unchanged.
        for (const Node& k : n.kids) walkContext(k, context, where, visiting);
        return;
      case Node::Kind::kMacro: {
        const Def* m = macro(n.name);
        if (!m || !m->ast || visiting.contains(n.name)) return;
        visiting.insert(n.name);
        // A fault is reported under the macro's own name, in the context of the rule that led
        // here; Run removes the repeats when several rules reach it.
        walkContext(*m->ast, context, whereOf(*m), visiting);
        visiting.erase(n.name);
        return;
      }
      case Node::Kind::kCheck:
        for (const FieldUse& f : n.fields) checkParam(where, f, context);
        return;
    }
  }

  void checkOutput(const Def& d, const EventSet& types) {
    // A missing output gives an empty string and so no findings here.
    std::string text = scalar(d.item["output"]);
    std::string where = whereOf(d);
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
      std::string name;
      re2::StringPiece rest(text.data() + at + 1, text.size() - at - 1);
      // The name needs at least one dot, so the '%' in "100% (" is reported. A dot that ends a
      // sentence is not taken: "%proc.name." reads proc.name.
      if (!RE2::Consume(&rest, R"(([a-zA-Z][a-zA-Z0-9_]*(?:\.[a-zA-Z][a-zA-Z0-9_]*)+))", &name)) {
        add(where, "'%' in the output is not followed by a field");
        continue;
      }
      FieldUse use{.name = name};
      std::string arg;
      // Consume has moved rest past the name, so the bracket counts only when it follows directly.
      if (RE2::Consume(&rest, R"(\[([^\]]+)\])", &arg)) use.arg = arg;
      checkField(where, use, true);
      // The output is printed for whatever event matched, so the parameter must exist on all the
      // event types of the rule.
      checkParam(where, use, types);
    }
  }

  void checkUnused() {
    std::set<std::string> used;
    std::vector<std::string> todo;
    // The search starts from the rules: a list named only by an unused macro is not reached, and
    // both are reported.
    for (const auto& [name, i] : rules_) todo.push_back(whereOf(order_[i]));
    while (!todo.empty()) {
      std::string at = todo.back();
      todo.pop_back();
      // An item goes on the list of work only when first reached, so definitions that name each
      // other do not loop.
      for (const std::string& u : uses_[at])
        if (used.insert(u).second) todo.push_back(u);
    }
    for (const Def& d : order_)
      if (d.kind != Def::Kind::kRule && !used.contains(whereOf(d)))
        add(whereOf(d), d.kind == Def::Kind::kMacro ? "unused macro" : "unused list");
  }

  void checkVersions(std::string_view text) {
    if (usesPlugin_ && !plugins_.contains("container"))
      add("file",
          "container fields are used but required_plugin_versions does not name the container plugin");
    // The version comment on top names the Falco release the file is written for.
    std::string release;
    // The (?m) flag lets the pattern match at the start of any line, and the first such comment
    // counts. Without that comment or a required engine version there is nothing to compare.
    if (!RE2::PartialMatch(text, R"((?m)^#.*falco-version:\s*(\S+))", &release) || engineVersion_.empty())
      return;
    auto it = facts_.engineByRelease.find(release);
    if (it == facts_.engineByRelease.end()) {
      add("file", "unknown Falco release " + release);
      return;
    }
    // A required version that does not parse is reported like one that is too new. The data file
    // must give engine versions as three dotted numbers, since that parse result is used directly.
    auto want = parseVersion(engineVersion_);
    if (!want || *want > *parseVersion(it->second))
      add("file", "required_engine_version " + engineVersion_ + " is not met by Falco " + release +
                      " (engine " + it->second + ")");
  }

  const Facts& facts_;
  std::vector<Def> order_;
  // From a name to its place in order_, one map per kind, so a macro and a list may share a name.
  std::map<std::string, size_t> macros_, lists_, rules_;
  std::map<std::string, std::set<std::string>> uses_;  // "rule X"/"macro X"/"list X" -> what it names
  std::vector<Finding> findings_;
  std::string engineVersion_;
  std::set<std::string> plugins_;
  bool usesPlugin_ = false;
};

std::vector<Finding> LintRules(std::string_view text, const Facts& facts) {
  return RulesLinter(facts).Run(text);
}

// ------------------------------------------------------------------------------------------------
// Tests

const Facts& facts() {
  // Loaded once, on first use. If that fails, the test that asked first is marked as failed and
  // the callers get empty facts.
  static const Facts f = [] {
    auto loaded = loadFacts(ORV_FALCO_FACTS_DIR);
    if (!loaded) ADD_FAILURE() << loaded.error().Text();
    return loaded.value_or(Facts{});
  }();
  return f;
}

// Gives an empty string for no findings, so comparing it with "" prints all the findings when a
// test fails.
std::string findingsText(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) out += "  " + f.where + ": " + f.text + "\n";
  return out;
}

// Spot checks for the different ways a fact is read: from tags, from placeholders, from the
// wording of notes and from exit events. The exact field count fails when a line is lost, and has
// to be updated along with the data file.
TEST(FalcoFacts, LoadWithEveryFieldEventAndOperator) {
  const Facts& f = facts();
  EXPECT_EQ(f.fields.size(), 296u);
  EXPECT_TRUE(f.fields.at("evt.dir").deprecated);
  EXPECT_TRUE(f.fields.at("fd.net").filterOnly);
  EXPECT_EQ(f.fields.at("evt.arg").arg, FieldInfo::Arg::kDotted);
  EXPECT_TRUE(f.fields.at("evt.arg").alsoIndex);
  EXPECT_EQ(f.fields.at("proc.aname").arg, FieldInfo::Arg::kIndex);
  EXPECT_TRUE(f.stringOps.contains("startswith") && f.listOps.contains("in") && f.unary.contains("exists"));
  EXPECT_TRUE(f.multiArgTransformers.contains("join") && !f.multiArgTransformers.contains("tolower"));
  EXPECT_EQ(f.requiredRuleKeys,
            (std::vector<std::string>{"rule", "desc", "condition", "output", "priority"}));
  EXPECT_EQ(f.engineByRelease.at("0.42.0"), "0.57.0");
  EXPECT_EQ(f.exitParams.at("ptrace"), (std::set<std::string>{"res", "addr", "data", "request", "pid"}));
  EXPECT_TRUE(f.eventTypes.contains("accept4") && f.eventTypes.contains("finit_module"));
}

// Names the container plugin, so a snippet may use container fields without a finding, and an
// engine version that release 0.42.0 just meets.
constexpr std::string_view kPreamble =
    "- required_engine_version: 0.57.0\n"
    "- required_plugin_versions:\n"
    "  - name: container\n"
    "    version: 0.4.0\n";

// The condition and the output are inserted as plain YAML scalars, so they must not contain ": "
// or " #". The text ends with a newline, which lets a case append another item, or another key of
// this rule.
std::string rule(std::string_view condition, std::string_view output = "Seen (process=%proc.name)",
                 std::string_view priority = "WARNING") {
  return "- rule: Probe\n  desc: A probe.\n  condition: " + std::string(condition) +
         "\n  output: " + std::string(output) + "\n  priority: " + std::string(priority) +
         "\n  tags: [probe]\n";
}

TEST(RulesLint, AcceptsEveryFormOfTheConditionSyntax) {
  // Uses every macro and list it defines and names a release whose engine equals the required
  // version, so only a fault in the parser or the checks can cause a finding.
  std::string text = std::string("# test-falco-version: 0.42.0\n") + std::string(kPreamble) +
                     "- list: shells\n  items: [bash, sh]\n"
                     "- list: more_shells\n  items: [shells, zsh, \"my shell\"]\n"
                     "- macro: spawned\n  condition: (evt.type in (execve, execveat))\n"
                     "- macro: never\n  condition: evt.num=0\n" +
                     rule(
                         "spawned and (proc.name in (more_shells) or proc.pname in more_shells)"
                         " and not never and tolower(proc.exe) startswith '/tmp/' and proc.aname[2]=sshd"
                         " and proc.name != val(proc.pname) and proc.env[HOME] exists and fd.num>=0"
                         " and evt.rawres >= -1 and fd.typechar='f' and container.id != host"
                         " and evt.arg.flags contains EXE_WRITABLE and evt.arg[0] exists"
                         " and proc.cmdline regex \"a b\\\"c\" and not proc.name startswith oneof (x, y)"
                         " and (evt.res = SUCCESS or evt.res startswith E) and proc.duration <= 0x10",
                         "Seen (exe=%proc.exe gparent=%proc.aname[2] flags=%evt.arg.flags arg0=%evt.arg[0] "
                         "container=%container.name label=%container.label[app] home=%proc.env[HOME])");
  EXPECT_EQ(findingsText(LintRules(text, facts())), "");
}

// Each snippet holds one fault and must give exactly one finding that names it.
TEST(RulesLint, FindsEachKindOfFault) {
  struct Case {
    std::string name, text;
    // Parts of the printed finding, label included, so "list l: unused list" also pins down which
    // item is blamed.
    std::vector<std::string> want;  // one finding per entry, in this order
  };
  const std::string pre(kPreamble);
  const std::vector<Case> cases = {
      {"unknown field", pre + rule("evt.type=open and proc.nme=bash"), {"unknown field 'proc.nme'"}},
      {"deprecated field",
       pre + rule("evt.type=open and evt.latency > 10"),
       {"deprecated field 'evt.latency'"}},
      {"enter event", pre + rule("evt.type=socket and evt.dir=>"), {"evt.dir = > never matches"}},
      {"enter event, spaced", pre + rule("evt.type=socket and evt.dir = >"), {"evt.dir = > never matches"}},
      {"exit direction", pre + rule("(evt.type=socket and evt.dir=<)"), {"deprecated field 'evt.dir'"}},
      {"undefined macro", pre + rule("evt.type=open and not_defined"), {"undefined macro 'not_defined'"}},
      {"macro used before its definition",
       pre + "- macro: a\n  condition: b\n- macro: b\n  condition: evt.type=open\n" + rule("a"),
       {"macro 'b' is used before it is defined"}},
      {"list used before its definition",
       pre + rule("evt.type=open and proc.name in (late)") + "- list: late\n  items: [x]\n",
       {"list 'late' is used before it is defined"}},
      {"undefined list after in",
       pre + rule("evt.type=open and proc.name in nolist"),
       {"undefined list 'nolist'"}},
      {"list as a condition",
       pre + "- list: l\n  items: [x]\n" + rule("evt.type=open and l"),
       {"list 'l' stands where a condition is expected"}},
      {"unused macro",
       pre + "- macro: spare\n  condition: evt.num=0\n" + rule("evt.type=open"),
       {"unused macro"}},
      {"unused list", pre + "- list: spare\n  items: [a]\n" + rule("evt.type=open"), {"unused list"}},
      {"list only used by an unused macro",
       pre + "- list: l\n  items: [a]\n- macro: m\n  condition: proc.name in (l)\n" + rule("evt.type=open"),
       {"list l: unused list", "macro m: unused macro"}},
      {"unknown operator", pre + rule("evt.type=open and proc.name equals bash"), {"expected an operator"}},
      {"literal in check position", pre + rule("evt.type=open and /tmp"), {"expected a condition"}},
      {"missing parenthesis", pre + rule("(evt.type=open and proc.name=x"), {"missing ')'"}},
      {"unterminated string", pre + rule("evt.type=open and proc.name=\"x"), {"unterminated string"}},
      {"argument after a one-argument transformer",
       pre + rule("evt.type=open and tolower(proc.name)[0] = x"),
       {"takes no [argument]"}},
      {"number expected", pre + rule("evt.type=open and proc.duration > long"), {"needs a number"}},
      {"unknown event type", pre + rule("evt.type in (open, opne)"), {"unknown event type 'opne'"}},
      {"argument on a field without one",
       pre + rule("evt.type=open and proc.name[2]=x"),
       {"takes no [argument]"}},
      {"index that is not a number", pre + rule("evt.type=open and proc.aname[x]=y"), {"takes a number"}},
      {"missing required argument",
       pre + rule("evt.type=open and container.label = x"),
       {"needs an argument"}},
      {"print-only field in a condition",
       pre + rule("evt.type=open and evt.outputtime exists"),
       {"may only be printed"}},
      {"argument no event has",
       pre + rule("evt.type=open and evt.arg.nosuch = x"),
       {"no event has a parameter"}},
      {"argument of another event",
       pre + rule("evt.type=open and evt.arg.request = x"),
       {"'evt.arg.request' is not a parameter of the exit event of open"}},
      {"argument only on the enter event",
       pre + rule("evt.type=accept and evt.arg.flags = x"),
       {"not a parameter of the exit event of accept"}},
      {"argument checked within its own branch",
       pre + rule("(evt.type=ptrace and evt.arg.request=PTRACE_ATTACH) or (evt.type=open and evt.arg.pid=1)"),
       {"'evt.arg.pid' is not a parameter of the exit event of open"}},
      {"printed argument missing on the rule's events",
       pre + rule("evt.type in (init_module, finit_module)", "Module (module=%evt.arg.name)"),
       {"'evt.arg.name' is not a parameter of the exit event of finit_module, init_module"}},
      {"unknown printed field",
       pre + rule("evt.type=open", "Seen (p=%proc.nam)"),
       {"unknown field 'proc.nam'"}},
      {"filter-only printed field", pre + rule("evt.type=open", "Seen (net=%fd.net)"), {"conditions only"}},
      {"deprecated printed field",
       pre + rule("evt.type=open", "Seen (dir=%evt.dir)"),
       {"deprecated field 'evt.dir'"}},
      {"stray percent", pre + rule("evt.type=open", "Seen 100% (p=%proc.name)"), {"not followed by a field"}},
      {"no evt.type", pre + rule("proc.name=bash"), {"does not restrict evt.type"}},
      {"evt.type only excluded", pre + rule("evt.type != open"), {"does not restrict evt.type"}},
      {"evt.type in one branch only",
       pre + rule("evt.type=open or proc.name=bash"),
       {"does not restrict evt.type"}},
      {"evt.type negated", pre + rule("not evt.type in (open, close)"), {"does not restrict evt.type"}},
      {"no event at all", pre + rule("evt.type=open and evt.type=close"), {"matches no event type"}},
      {"invalid priority",
       pre + rule("evt.type=open", "Seen (p=%proc.name)", "SEVERE"),
       {"invalid priority"}},
      {"missing desc",
       pre + "- rule: R\n  condition: evt.type=open\n  output: x %proc.name\n  priority: INFO\n",
       {"missing required key 'desc'"}},
      {"unknown key", pre + rule("evt.type=open") + "  enable: true\n", {"unknown key 'enable'"}},
      {"plugin field without the plugin",
       "- required_engine_version: 0.57.0\n" + rule("evt.type=open", "Seen (c=%container.id)"),
       {"does not name the container plugin"}},
      {"engine met by the named release", "# x-falco-version: 0.42.0\n" + pre + rule("evt.type=open"), {}},
      {"engine newer than the named release",
       "# x-falco-version: 0.41.0\n" + pre + rule("evt.type=open"),
       {"is not met by Falco 0.41.0"}},
      {"not YAML", pre + "- rule: [", {"not valid YAML"}},
  };
  for (const Case& c : cases) {
    std::vector<Finding> got = LintRules(c.text, facts());
    EXPECT_EQ(got.size(), c.want.size()) << c.name << ":\n" << findingsText(got);
    // The counts differ and have been reported, so comparing by index could run past the end of
    // the shorter vector.
    if (got.size() != c.want.size()) continue;
    for (size_t i = 0; i < got.size(); ++i) {
      std::string both = got[i].where + ": " + got[i].text;
      EXPECT_NE(both.find(c.want[i]), std::string::npos) << c.name << ": " << got[i];
    }
  }
}

TEST(RulesLint, BundledRulesHaveNoFindings) {
  // Runs the rules that the program itself carries through the same checks as the snippets above.
  std::vector<Finding> got = LintRules(BundledRules(), facts());
  EXPECT_TRUE(got.empty()) << got.size() << " findings:\n" << findingsText(got);
}

}  // namespace
}  // namespace orv::falco
