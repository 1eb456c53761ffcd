#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "falco/config.h"

namespace orv::falco {

// One condition of an exception, as the cloud sends it; passed to Falco unchecked.
struct ExceptionCondition {
  std::string Field;     // "field", e.g. "proc.name"
  std::string Operator;  // "operator", e.g. "=", "glob", "in"
  std::string Value;     // "value"; for "in" a comma-separated list
};

// One exception from the heartbeat: activity exempt from the named Falco rules.
struct ThreatDetectionException {
  int64_t ID = 0;                             // "id"
  std::string Name;                           // "name"
  std::vector<std::string> RuleNames;         // "rule_names"
  std::vector<ExceptionCondition> Conditions;  // "conditions"; all must hold
};

// The exception that keeps the agent's own scanner from setting off "Read sensitive file untrusted".
const std::vector<ThreatDetectionException>& builtinExceptions();

// Falco's rules-file form of the exceptions: one block per rule in order of first appearance, entries in
// the order given. Empty when there is nothing to write. Records whose "in" condition holds no value are
// left out. Pure; any thread.
std::string buildExceptionsYAML(const std::vector<ThreatDetectionException>& exceptions);

// The comma-separated pieces of an "in" value, trimmed, empty ones dropped; nullopt when none is left.
std::optional<std::vector<std::string>> parseInValues(std::string_view value);

// Writes the built-in exception followed by the given ones to the exceptions rules file (header line, then
// the YAML; empty when there is nothing). Blocking file I/O; the error is the write's, unchanged.
base::Result<> writeExceptionsOverride(const FalcoPaths& paths, const std::vector<ThreatDetectionException>& exceptions);

bool exceptionEqual(const ThreatDetectionException& a, const ThreatDetectionException& b);
// Same count and equal position by position; order matters.
bool ExceptionsEqual(const std::vector<ThreatDetectionException>& a, const std::vector<ThreatDetectionException>& b);

}  // namespace orv::falco
