// Exceptions come from the cloud and are written into a Falco rules file. Whatever their bytes, the file
// must read back (with the YAML parser Falco uses) as the same rules, names, fields, operators and values,
// each in its place; and when every value is UTF-8 text, a strict YAML 1.2 reader must accept the file
// and read the same.
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "falco/exceptions.h"
#include "testing/strict_yaml.h"

namespace {

using orv::falco::ExceptionCondition;
using orv::falco::ThreatDetectionException;

// Cuts the input into strings at 0x00 bytes.
std::vector<std::string> pieces(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      out.emplace_back();
      continue;
    }
    out.back() += static_cast<char>(data[i]);
  }
  return out;
}

#define check(cond)                                          \
  do {                                                       \
    if (!(cond)) {                                           \
      std::fprintf(stderr, "failed: %s\n%s\n", #cond, text.c_str()); \
      std::abort();                                          \
    }                                                        \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> p = pieces(data, size);
  // name, rule, field, operator, value, (field, operator, value)...
  auto at = [&](size_t i) { return i < p.size() ? p[i] : std::string(); };
  ThreatDetectionException ex;
  ex.ID = static_cast<int64_t>(p.size()) - 3;
  ex.Name = at(0);
  ex.RuleNames = {at(1)};
  for (size_t i = 2; i < p.size(); i += 3) ex.Conditions.push_back({at(i), at(i + 1), at(i + 2)});

  const std::string text = orv::falco::buildExceptionsYAML({ex});
  for (const ExceptionCondition& c : ex.Conditions)
    if (c.Operator == "in" && !orv::falco::parseInValues(c.Value)) {
      check(text.empty());
      return 0;
    }
  check(!text.empty());

  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const std::exception&) {
    std::abort();
  }
  check(doc.IsSequence() && doc.size() == 1);
  const YAML::Node& block = doc[0];
  check(block["rule"].as<std::string>() == ex.RuleNames[0]);
  check(block["override"]["exceptions"].as<std::string>() == "append");
  check(block["exceptions"].size() == 1);
  const YAML::Node& e = block["exceptions"][0];
  check(e["name"].as<std::string>() == std::to_string(ex.ID) + ": " + ex.Name);
  check(e["fields"].size() == ex.Conditions.size() && e["comps"].size() == ex.Conditions.size());
  const YAML::Node& tuple = e["values"][0];
  check(tuple.size() == ex.Conditions.size());
  for (size_t i = 0; i < ex.Conditions.size(); ++i) {
    const ExceptionCondition& c = ex.Conditions[i];
    check(e["fields"][i].as<std::string>() == c.Field);
    check(e["comps"][i].as<std::string>() == c.Operator);
    if (c.Operator == "in")
      check(tuple[i].as<std::vector<std::string>>() == *orv::falco::parseInValues(c.Value));
    else
      check(tuple[i].as<std::string>() == c.Value);
  }

  // Bytes that are not UTF-8 make the file no YAML text at all; they are kept raw for Falco's reader.
  for (const std::string& piece : p)
    if (!orv::base::ValidUTF8(piece)) return 0;
  static orv::testing_support::StrictYamlReader strictReader;
  const auto strict = strictReader.Load(text);
  if (!strict.ok) std::fprintf(stderr, "strict reader: %s\n", strict.text.c_str());
  check(strict.ok);
  namespace bj = boost::json;
  const bj::value sdoc = bj::parse(strict.text);
  auto str = [](const bj::value& v) { return std::string(v.as_string()); };
  const bj::object& sblock = sdoc.as_array().at(0).as_object();
  check(str(sblock.at("rule")) == ex.RuleNames[0]);
  const bj::object& se = sblock.at("exceptions").as_array().at(0).as_object();
  check(str(se.at("name")) == std::to_string(ex.ID) + ": " + ex.Name);
  const bj::array& stuple = se.at("values").as_array().at(0).as_array();
  check(stuple.size() == ex.Conditions.size());
  for (size_t i = 0; i < ex.Conditions.size(); ++i) {
    const ExceptionCondition& c = ex.Conditions[i];
    check(str(se.at("fields").as_array().at(i)) == c.Field);
    check(str(se.at("comps").as_array().at(i)) == c.Operator);
    if (c.Operator == "in") {
      std::vector<std::string> got;
      for (const bj::value& v : stuple.at(i).as_array()) got.push_back(str(v));
      check(got == *orv::falco::parseInValues(c.Value));
    } else {
      check(str(stuple.at(i)) == c.Value);
    }
  }
  return 0;
}
