/*
 * Checks that Gunzip restores what Gzip wrote, for empty, tiny, random and repetitive input, and
 * that damaged streams fail with kInvalid.
 */
#include "net/gzip.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace orv::net {
namespace {

TEST(Gzip, RoundTripsAndWritesAGzipHeader) {
  // The fixed seed repeats the same bytes on each run; random data barely compresses, so the
  // output is about as long as the input.
  std::mt19937 rng(7);
  std::string random(3 << 20, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string repetitive;
  for (int i = 0; i < 100000; ++i) repetitive += "{\"rule\":\"Terminal shell in container\"},";
  for (const std::string& in : {std::string(), std::string("x"), random, repetitive}) {
    auto gz = Gzip(in);
    ASSERT_TRUE(gz);
    // A gzip stream has a 10-byte header and an 8-byte trailer, even for empty input.
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    EXPECT_EQ((*gz)[2], 8);  // deflate
    auto back = Gunzip(*gz);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, in);
  }
  EXPECT_LT(Gzip(repetitive)->size(), repetitive.size() / 50);
}

TEST(Gunzip, RejectsCorruptTruncatedAndTrailingInput) {
  auto gz = Gzip("hello, hello, hello");
  ASSERT_TRUE(gz);
  std::string truncated = gz->substr(0, gz->size() - 5);
  std::string corrupt = *gz;
  // The trailer is four CRC bytes, then four length bytes, so size - 6 is the third CRC byte.
  corrupt[gz->size() - 6] ^= 0x55;  // inside the CRC
  for (const std::string& bad : {truncated, corrupt, *gz + "xx", std::string("not gzip at all")}) {
    auto r = Gunzip(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::Code::kInvalid)) << r.error().Text();
  }
}

}  // namespace
}  // namespace orv::net
