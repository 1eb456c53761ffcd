#include "net/http_status.h"

#include <gtest/gtest.h>

namespace orv::net {
namespace {

TEST(StatusLine, CodeAndReasonPhrase) {
  EXPECT_EQ(StatusLine(503), "503 Service Unavailable");
  EXPECT_EQ(StatusLine(204), "204 No Content");
  EXPECT_EQ(StatusLine(201), "201 Created");
  EXPECT_EQ(StatusLine(599), "599 status code 599");
}

}  // namespace
}  // namespace orv::net
