#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orv::threat {

// One condition of an exception; all conditions of an exception must hold for an event to be exempt.
// Nothing here is validated: fields and operators pass to Falco as the cloud sent them.
struct ExceptionCondition {
  std::string Field;
  std::string Operator;
  std::string Value;  // for "in": a comma-separated list
};

// One exception as the heartbeat delivers it.
struct ThreatDetectionException {
  int64_t ID = 0;
  std::string Name;
  std::vector<std::string> RuleNames;
  std::vector<ExceptionCondition> Conditions;
};

// Byte-for-byte equality of every field, lists position by position.
bool exceptionEqual(const ThreatDetectionException& a, const ThreatDetectionException& b);
// Same count and exceptionEqual at every position; order matters, an absent list equals an empty one.
bool ExceptionsEqual(const std::vector<ThreatDetectionException>& a,
                     const std::vector<ThreatDetectionException>& b);

}  // namespace orv::threat
