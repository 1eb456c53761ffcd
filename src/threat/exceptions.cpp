/*
 * Compares exception lists pair by pair with exceptionEqual, which applies a local lambda to the
 * conditions.
 */
#include "threat/exceptions.h"

#include <algorithm>

namespace orv::threat {

bool exceptionEqual(const ThreatDetectionException& a, const ThreatDetectionException& b) {
  auto sameCondition = [](const ExceptionCondition& x, const ExceptionCondition& y) {
    return x.Field == y.Field && x.Operator == y.Operator && x.Value == y.Value;
  };
  return a.ID == b.ID && a.Name == b.Name && a.RuleNames == b.RuleNames &&
         std::ranges::equal(a.Conditions, b.Conditions, sameCondition);
}

bool ExceptionsEqual(const std::vector<ThreatDetectionException>& a,
                     const std::vector<ThreatDetectionException>& b) {
  // Vectors know their sizes, so lists of different length are unequal before any element is
  // compared.
  return std::ranges::equal(a, b, exceptionEqual);
}

}  // namespace orv::threat
