#include "falco/exceptions.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"

namespace orv::falco {

namespace {

// One element per condition: a string, or a list of strings for "in".
using falcoValueTuple = std::vector<std::variant<std::string, std::vector<std::string>>>;

struct falcoExceptionEntry {
  std::string Name;
  std::vector<std::string> Fields;
  std::vector<std::string> Comps;
  std::vector<falcoValueTuple> Values;
};

// True when a plain scalar with this text would be read back as something other than a string (null,
// bool, number) by a YAML 1.1 or 1.2 reader; such strings are written quoted.
bool readsAsOtherType(const std::string& s) {
  static const RE2 kOtherType(
      R"(~|null|Null|NULL|)"
      R"(|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)"
      R"(|[-+]?(0|[1-9][0-9_]*)|[-+]?0[0-7_]+|0o[0-7]+|[-+]?0x[0-9a-fA-F_]+|[-+]?0b[01_]+)"
      R"(|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)"
      R"(|[-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+)"
      R"(|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return RE2::FullMatch(s, kOtherType);
}

// The writer replaces bytes that are not valid UTF-8 with U+FFFD, and writes characters that YAML forbids
// (U+007F, C1 controls, U+FFFE, U+FFFF) or reads as line breaks (U+0085, U+2028, U+2029) raw, even inside
// double quotes: a strict reader then rejects the whole file, and a lenient one may read another value.
// Such a value is emitted as a placeholder instead and replaced afterwards by a double-quoted scalar
// written by base::Quote, the escaper the rule-selection file uses too: every character that is not
// printable becomes an escape YAML reads back exactly. Bytes that are not valid UTF-8 stay raw, since no
// YAML escape can express a raw byte and Falco's reader keeps them as they are.
class RawStrings {
 public:
  explicit RawStrings(std::string prefix) : prefix_(std::move(prefix)) {}

  // The text to hand to the writer for s.
  std::string Placeholder(const std::string& s) {
    std::string token = fmt::format("{}{:08d}q", prefix_, rendered_.size());
    rendered_.push_back(render(s));
    return token;
  }

  std::string Substitute(std::string text) const {
    if (rendered_.empty()) return text;
    std::string out;
    for (size_t pos = 0;;) {
      size_t at = text.find(prefix_, pos);
      if (at == std::string::npos) {
        out.append(text, pos);
        return out;
      }
      out.append(text, pos, at - pos);
      size_t index = std::stoul(text.substr(at + prefix_.size(), 8));
      out += rendered_.at(index);
      pos = at + prefix_.size() + 9;
    }
  }

 private:
  static std::string render(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
      size_t j = i;
      while (j < s.size() && !startsValid(s.substr(j))) {
        out += s[j];  // a byte that is not part of any valid sequence stays raw
        ++j;
      }
      size_t k = j;
      while (k < s.size() && startsValid(s.substr(k))) k += seqLen(s.substr(k));
      std::string quoted = base::Quote(s.substr(j, k - j));
      out.append(quoted, 1, quoted.size() - 2);
      i = k;
    }
    out += '"';
    return out;
  }
  static size_t seqLen(std::string_view s) {
    auto b = static_cast<unsigned char>(s[0]);
    return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  }
  static bool startsValid(std::string_view s) {
    size_t n = seqLen(s);
    return n <= s.size() && base::ValidUTF8(s.substr(0, n));
  }

  std::string prefix_;
  std::vector<std::string> rendered_;
};

// True when s holds a character that is not printable: a control character, a line or paragraph
// separator, a format mark such as U+FEFF, a non-character. Such text is never left to the writer.
bool needsEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!base::IsPrint(c)) return true;
    i += n;
  }
  return false;
}

// A tuple scalar carries no requested style: plain unless it needs escapes. The caller has checked that
// s is valid UTF-8 or sends it through the placeholder too.
void emitPlain(YAML::Emitter& out, RawStrings& raw, const std::string& s) {
  if (!base::ValidUTF8(s) || needsEscapes(s)) {
    out << raw.Placeholder(s);
    return;
  }
  out << s;
}

// An ordinary string: like a tuple scalar, and also quoted where it would read as another type.
void emitString(YAML::Emitter& out, RawStrings& raw, const std::string& s) {
  if (base::ValidUTF8(s) && readsAsOtherType(s)) out << YAML::DoubleQuoted;
  emitPlain(out, raw, s);
}

void emitStringList(YAML::Emitter& out, RawStrings& raw, const std::vector<std::string>& list) {
  // An empty list is written as [] on the key's line.
  if (list.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const std::string& s : list) emitString(out, raw, s);
  out << YAML::EndSeq;
}

// A tuple is one flow sequence; its scalars carry no requested style, so the writer quotes only what could
// not stand plain.
void marshalTuple(YAML::Emitter& out, RawStrings& raw, const falcoValueTuple& tuple) {
  out << YAML::Flow << YAML::BeginSeq;
  for (const auto& element : tuple) {
    if (const auto* s = std::get_if<std::string>(&element)) {
      emitPlain(out, raw, *s);
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&element)) {
      out << YAML::Flow << YAML::BeginSeq;
      for (const std::string& v : *list) emitPlain(out, raw, v);
      out << YAML::EndSeq;
    }
  }
  out << YAML::EndSeq;
}

std::string emitBlocks(const std::vector<std::string>& ruleOrder,
                       const std::map<std::string, std::vector<falcoExceptionEntry>>& byRule, RawStrings& raw) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginSeq;
  for (const std::string& rule : ruleOrder) {
    out << YAML::BeginMap;
    out << YAML::Key << "rule" << YAML::Value;
    emitString(out, raw, rule);
    out << YAML::Key << "exceptions" << YAML::Value << YAML::BeginSeq;
    for (const falcoExceptionEntry& e : byRule.at(rule)) {
      out << YAML::BeginMap;
      out << YAML::Key << "name" << YAML::Value;
      emitString(out, raw, e.Name);
      out << YAML::Key << "fields" << YAML::Value;
      emitStringList(out, raw, e.Fields);
      out << YAML::Key << "comps" << YAML::Value;
      emitStringList(out, raw, e.Comps);
      out << YAML::Key << "values" << YAML::Value << YAML::BeginSeq;
      for (const falcoValueTuple& t : e.Values) marshalTuple(out, raw, t);
      out << YAML::EndSeq;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
    out << YAML::Key << "override" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "exceptions" << YAML::Value << "append";
    out << YAML::EndMap;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  if (!out.good()) return "";
  std::string text = raw.Substitute(out.c_str());
  text += '\n';
  return text;
}

}  // namespace

const std::vector<ThreatDetectionException>& builtinExceptions() {
  static const std::vector<ThreatDetectionException> kBuiltin = {{
      .ID = -1,
      .Name = "Orvane SBOM generation",
      .RuleNames = {"Read sensitive file untrusted"},
      .Conditions = {{"proc.name", "=", "syft"},
                     {"proc.exepath", "glob", "/opt/orvane-scanner-*/syft"},
                     {"proc.pexepath", "glob", "/opt/orvane-scanner-*/orvane-scanner"}},
  }};
  return kBuiltin;
}

std::optional<std::vector<std::string>> parseInValues(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(value, ",")) {
    std::string trimmed = base::TrimSpace(piece);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string buildExceptionsYAML(const std::vector<ThreatDetectionException>& exceptions) {
  std::vector<std::string> ruleOrder;
  std::map<std::string, std::vector<falcoExceptionEntry>> byRule;
  for (const ThreatDetectionException& ex : exceptions) {
    falcoExceptionEntry entry;
    entry.Name = fmt::format("{}: {}", ex.ID, ex.Name);
    falcoValueTuple tuple;
    bool skip = false;
    for (const ExceptionCondition& c : ex.Conditions) {
      entry.Fields.push_back(c.Field);
      entry.Comps.push_back(c.Operator);
      if (c.Operator == "in") {
        auto values = parseInValues(c.Value);
        if (!values) {
          skip = true;
          break;
        }
        tuple.emplace_back(std::move(*values));
      } else {
        tuple.emplace_back(c.Value);
      }
    }
    if (skip) continue;
    entry.Values.push_back(std::move(tuple));
    for (const std::string& rule : ex.RuleNames) {
      auto [it, inserted] = byRule.try_emplace(rule);
      if (inserted) ruleOrder.push_back(rule);
      it->second.push_back(entry);
    }
  }
  if (ruleOrder.empty()) return "";
  // The writer reports problems through good(); anything else it throws is a fault of ours, not the input's.
  // Placeholders start with a prefix that occurs in no input, so they cannot be confused with content.
  std::string prefix = "orvraw";
  auto occurs = [&](const std::string& p) {
    for (const ThreatDetectionException& ex : exceptions) {
      if (ex.Name.find(p) != std::string::npos) return true;
      for (const std::string& r : ex.RuleNames)
        if (r.find(p) != std::string::npos) return true;
      for (const ExceptionCondition& c : ex.Conditions)
        for (const std::string* v : {&c.Field, &c.Operator, &c.Value})
          if (v->find(p) != std::string::npos) return true;
    }
    return false;
  };
  while (occurs(prefix)) prefix += 'x';
  RawStrings raw(prefix);
  try {
    return emitBlocks(ruleOrder, byRule, raw);
  } catch (const std::exception&) {
    return "";
  }
}

base::Result<> writeExceptionsOverride(const FalcoPaths& paths, const std::vector<ThreatDetectionException>& exceptions) {
  std::vector<ThreatDetectionException> all = builtinExceptions();
  all.insert(all.end(), exceptions.begin(), exceptions.end());
  std::string text = buildExceptionsYAML(all);
  std::string content;
  if (!text.empty()) {
    content = kManagedHeader;
    content += text;
  }
  return base::WriteFile(paths.ExceptionsFile(), content);
}

bool exceptionEqual(const ThreatDetectionException& a, const ThreatDetectionException& b) {
  if (a.ID != b.ID || a.Name != b.Name || a.RuleNames != b.RuleNames) return false;
  if (a.Conditions.size() != b.Conditions.size()) return false;
  for (size_t i = 0; i < a.Conditions.size(); ++i) {
    const ExceptionCondition &x = a.Conditions[i], &y = b.Conditions[i];
    if (x.Field != y.Field || x.Operator != y.Operator || x.Value != y.Value) return false;
  }
  return true;
}

bool ExceptionsEqual(const std::vector<ThreatDetectionException>& a, const std::vector<ThreatDetectionException>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!exceptionEqual(a[i], b[i])) return false;
  return true;
}

}  // namespace orv::falco
