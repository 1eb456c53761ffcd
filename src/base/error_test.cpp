/*
 * Checks that error texts, codes and errno values survive wrapping and joining, using a deadline
 * error from a small helper as the innermost cause.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace orv::base {
namespace {

Result<int> parseOne(bool ok) {
  if (!ok) return Fail(Error("context deadline exceeded", Code::kDeadlineExceeded));
  return 1;
}

TEST(Error, WrapChainsTextAndKeepsCauseInspectable) {
  auto r = parseOne(false);
  ASSERT_FALSE(r);
  // Two layers go around the cause, so Is has to walk down twice, while Cause returns just the
  // next layer, whose own text is "read".
  Error outer = Error::Wrap("failed to get SBOM JSON", Error::Wrap("read", r.error()));
  EXPECT_EQ(outer.Text(), "failed to get SBOM JSON: read: context deadline exceeded");
  EXPECT_TRUE(outer.Is(Code::kDeadlineExceeded));
  EXPECT_FALSE(outer.Is(Code::kCanceled));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Own(), "read");
}

TEST(Error, JoinKeepsOrderAndLooksIntoEachMember) {
  Error j = Error::Join({Error("first"), Error::Wrap("second", Error("x", Code::kClosed))});
  EXPECT_EQ(j.Text(), "first\nsecond: x");
  // The code sits on the cause inside the second member.
  EXPECT_TRUE(j.Is(Code::kClosed));
  EXPECT_EQ(Error::Wrap("ctx", j).Text(), "ctx: first\nsecond: x");
}

TEST(Error, FromErrnoMapsNotFound) {
  Error e = Error::FromErrno("open /nope", ENOENT);
  EXPECT_EQ(e.Text(), "open /nope: No such file or directory");
  EXPECT_TRUE(e.Is(Code::kNotFound));
  EXPECT_EQ(Error::Wrap("outer", e).Errno(), ENOENT);
}

}  // namespace
}  // namespace orv::base
