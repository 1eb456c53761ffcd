/*
 * Turns a list of argument strings into typed flag values in one left-to-right pass. Flags have to
 * be defined before parsing, because an unknown name ends the pass. Parse splits an argument into
 * name and value, setValue converts the value by the flag's kind, and the result lands in the map
 * entry that the readers later look up by name. Values stored before a rejection or a help request
 * stay in place.
 */
#include "scanner/flags.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace orv::scanner {

void FlagSet::Define(std::string name, Kind kind, std::string help) {
  // Defining a name again replaces the whole entry, so a value already parsed into it goes back to
  // empty, false and 0.
  flags_.insert_or_assign(std::move(name), Flag{kind, std::move(help), "", false, 0});
}

bool parseInt64(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only with something after it, so "0x" stays decimal and fails at the x. A
  // leading zero alone does not mean octal: "010" is 10.
  if (text.size() > 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) text.remove_prefix(2);
  }
  if (text.empty()) return false;
  // Parse the magnitude unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The whole text must be consumed, which turns down "1.5". from_chars accepts no sign for an
  // unsigned target, so "--5" fails here once its first minus is removed.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    // The negative range reaches one further: for -9223372036854775808 the magnitude has no
    // int64_t form to negate, so the minimum is assigned directly.
    if (magnitude > kMaxPositive + 1) return false;
    out = magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool parseBool(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == f) return out = false, true;
  return false;
}

std::string FlagSet::setValue(const std::string& name, Flag& flag, std::string_view value) {
  switch (flag.kind) {
    case Kind::kText:
      flag.text = std::string(value);
      return "";
    case Kind::kBool:
      if (!parseBool(value, flag.boolean))
        return fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
      return "";
    case Kind::kInt:
      if (!parseInt64(value, flag.number))
        return fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name);
      return "";
  }
  return "";
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return {};
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return {};
      }
      dashes = 2;
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return {Outcome::kRejected, fmt::format("bad flag syntax: {}", arg)};
    std::string name(body.substr(0, body.find('=')));
    // The name is shorter than the body exactly when an equals sign is present, which tells
    // "-api-key=" (an empty value) from "-api-key" (value in the next argument).
    const bool hasValue = name.size() < body.size();
    std::string_view value = hasValue ? body.substr(name.size() + 1) : std::string_view();

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognized only after the lookup fails, so a set that defines "h" or "help" gets
      // its own flag instead.
      if (name == "h" || name == "help") return {Outcome::kHelp, ""};
      return {Outcome::kRejected, fmt::format("flag provided but not defined: -{}", name)};
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::kBool && !hasValue) {
      flag.boolean = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return {Outcome::kRejected, fmt::format("flag needs an argument: -{}", name)};
      // The next argument is taken whatever it looks like, even with a leading dash, and the extra
      // increment keeps it from being read as a flag.
      value = args[++i];
    }
    if (std::string problem = setValue(name, flag, value); !problem.empty())
      return {Outcome::kRejected, problem};
  }
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    const char* kind = flag.kind == Kind::kText ? " string" : flag.kind == Kind::kInt ? " int" : "";
    out += fmt::format("  -{}{}\n    \t{}\n", name, kind, flag.help);
  }
  return out;
}

std::string FlagSet::Text(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.text;
}

bool FlagSet::Bool(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.boolean;
}

int64_t FlagSet::Int(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? 0 : it->second.number;
}

}  // namespace orv::scanner
