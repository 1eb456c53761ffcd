#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orv::scanner {

// A small command-line flag parser in the conventional style: "-name" or "--name", values as
// "-name=value" or "-name value", booleans alone (true) or as "-name=false"; parsing stops at the first
// argument that is not a flag, and "--" ends the flags.
class FlagSet {
 public:
  enum class Kind { kText, kBool, kInt };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a flag; names are unique, without dashes.
  void Define(std::string name, Kind kind, std::string help);

  enum class Outcome { kParsed, kHelp, kRejected };
  struct Parsed {
    Outcome outcome = Outcome::kParsed;
    std::string problem;  // set when rejected: what was wrong with the command line
  };
  // Parses the arguments (the program name excluded). Values of the given flags are kept as typed
  // values; a flag given twice keeps its last value.
  Parsed Parse(const std::vector<std::string>& args);

  // Usage text listing every flag, sorted by name, with its help text.
  std::string Usage() const;

  // Typed values; a flag that was not given reads as empty, false or 0.
  std::string Text(std::string_view name) const;
  bool Bool(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  struct Flag {
    Kind kind;
    std::string help;
    std::string text;
    bool boolean = false;
    int64_t number = 0;
  };
  std::string setValue(const std::string& name, Flag& flag, std::string_view value);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// Parses a signed 64-bit integer: optional sign, then decimal digits or a 0x, 0o, 0b prefix.
bool parseInt64(std::string_view text, int64_t& out);
// Parses the boolean spellings 1, 0, t, f, true, false in the usual letter cases.
bool parseBool(std::string_view text, bool& out);

}  // namespace orv::scanner
