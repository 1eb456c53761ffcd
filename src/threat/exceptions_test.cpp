/*
 * Checks ExceptionsEqual on identical and empty lists, on copies altered in one place, and on
 * lists of different order or length.
 */
#include "threat/exceptions.h"

#include <gtest/gtest.h>

namespace orv::threat {
namespace {

TEST(ExceptionsEqual, ComparesEveryFieldInOrder) {
  ThreatDetectionException a{7, "n", {"r1", "r2"}, {{"proc.name", "=", "x"}}};
  // Alters a fresh copy of a, so no case sees another's change, and returns true when the
  // difference is noticed.
  auto changed = [&](auto mutate) {
    ThreatDetectionException b = a;
    mutate(b);
    return !ExceptionsEqual({a}, {b});
  };
  EXPECT_TRUE(ExceptionsEqual({a}, {a}));
  EXPECT_TRUE(ExceptionsEqual({}, {}));
  EXPECT_TRUE(changed([](auto& b) { b.ID = 8; }));
  EXPECT_TRUE(changed([](auto& b) { b.Name = "N"; }));
  EXPECT_TRUE(changed([](auto& b) { std::swap(b.RuleNames[0], b.RuleNames[1]); }));
  EXPECT_TRUE(changed([](auto& b) { b.Conditions[0].Operator = "glob"; }));
  EXPECT_TRUE(changed([](auto& b) { b.Conditions.push_back({}); }));
  ThreatDetectionException c = a;
  c.ID = 9;
  EXPECT_FALSE(ExceptionsEqual({a, c}, {c, a}));
  EXPECT_FALSE(ExceptionsEqual({a}, {}));
}

}  // namespace
}  // namespace orv::threat
