// Rule names come from the cloud and are written into Falco's rule selection. Whatever their bytes, the
// file must keep its structure: one disable entry, then one enable entry per name, in order; a name that
// is valid UTF-8 reads back unchanged.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "falco/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> names(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      names.emplace_back();
      continue;
    }
    names.back() += static_cast<char>(data[i]);
  }
  std::string text = orv::falco::rulesOverrideText(names);
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const std::exception&) {
    std::abort();
  }
  const YAML::Node& rules = doc["rules"];
  if (!rules.IsSequence() || rules.size() != names.size() + 1) std::abort();
  if (rules[0]["disable"]["rule"].as<std::string>() != "*") std::abort();
  for (size_t i = 0; i < names.size(); ++i) {
    std::string got = rules[i + 1]["enable"]["rule"].as<std::string>();
    if (orv::base::ValidUTF8(names[i]) && got != names[i]) std::abort();
  }
  return 0;
}
