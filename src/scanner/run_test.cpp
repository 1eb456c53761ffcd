#include "scanner/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>


#include "base/logger.h"

namespace orv::scanner {
namespace {

TEST(ScanError, TextIsTheMessageAndTheCauseWhichStaysInspectable) {
  ScanError bare{"Failed to submit SBOM", std::nullopt};
  EXPECT_EQ(bare.Error(), "Failed to submit SBOM");
  EXPECT_EQ(bare.Unwrap(), nullptr);

  ScanError wrapped{"Failed to load config", base::Error("token not set at install time", base::Code::kNotFound)};
  EXPECT_EQ(wrapped.Error(), "Failed to load config: token not set at install time");
  ASSERT_NE(wrapped.Unwrap(), nullptr);
  EXPECT_EQ(wrapped.Unwrap()->Text(), "token not set at install time");
  base::Error asError = wrapped.AsError();
  EXPECT_EQ(asError.Text(), wrapped.Error());
  EXPECT_TRUE(asError.Is(base::Code::kNotFound));
}

TEST(RunStamp, FixedWidthLocalTime) {
  const std::string stamp = runStamp(std::chrono::system_clock::now());
  ASSERT_EQ(stamp.size(), 19u) << stamp;
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool dash = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
    EXPECT_TRUE(dash ? stamp[i] == '-' : std::isdigit(static_cast<unsigned char>(stamp[i])) != 0) << stamp;
  }
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 4;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  EXPECT_EQ(runStamp(std::chrono::system_clock::from_time_t(std::mktime(&tm))), "2025-03-07-04-05-09");
}

TEST(SetupLogging, ConsoleFirstOnlyForTheExactNames) {
  const std::vector<int> before = base::LogDestinations();
  struct Case {
    std::string output;
    std::vector<int> want;
  };
  for (const Case& c : std::initializer_list<Case>{{"stderr", {STDERR_FILENO, 42}},
                                                    {"stdout", {STDOUT_FILENO, 42}},
                                                    {"STDOUT", {42}},
                                                    {"Stderr", {42}},
                                                    {"none", {42}},
                                                    {"", {42}}}) {
    setupLogging(c.output, 42);
    EXPECT_EQ(base::LogDestinations(), c.want) << c.output;
  }
  base::SetLogDestinations(before);
}

}  // namespace
}  // namespace orv::scanner
