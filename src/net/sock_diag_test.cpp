#include "net/sock_diag.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/algorithm/hex.hpp>
#include <gtest/gtest.h>

namespace orv::net {
namespace {

std::string recorded(const std::string& name) {
  std::ifstream in(std::filesystem::path(ORV_NET_TESTDATA_DIR) / "sockdiag" / (name + ".hex"));
  std::string hex;
  in >> hex;
  return boost::algorithm::unhex(hex);
}

TEST(SockDiag, ParsesRecordedReplies) {
  struct Case {
    std::string file;
    std::uint32_t seq;
    std::optional<SocketOwner> want;  // none: kNotFound
  };
  for (const Case& c : std::vector<Case>{
           {"established-uid65534", 7, SocketOwner{65534, 666659, 1}},
           {"established-root", 10, SocketOwner{0, 665640, 1}},
           // The owner closed its socket: the kernel's remnant says uid 0 with no inode.
           {"closed-by-owner", 8, SocketOwner{0, 0, 5}},
           {"gone", 9, std::nullopt},
       }) {
    auto got = ParseSocketReply(recorded(c.file), c.seq);
    if (!c.want) {
      ASSERT_FALSE(got) << c.file;
      EXPECT_TRUE(got.error().Is(base::Code::kNotFound)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << c.file << ": " << got.error().Text();
    EXPECT_EQ(got->Uid, c.want->Uid) << c.file;
    EXPECT_EQ(got->Inode, c.want->Inode) << c.file;
    EXPECT_EQ(got->State, c.want->State) << c.file;
  }
}

TEST(SockDiag, RefusesRepliesThatDoNotParseOrAnswerAnotherQuery) {
  std::string live = recorded("established-uid65534");
  // A reply tagged for another query is not this one's answer.
  auto other = ParseSocketReply(live, 8);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(base::Code::kNotFound));
  for (size_t cut : {size_t{0}, size_t{10}, size_t{20}, live.size() - 1}) {
    auto got = ParseSocketReply(live.substr(0, cut), 7);
    EXPECT_FALSE(got) << cut;
  }
  // A length field larger than the reply.
  std::string bad = live;
  bad[0] = static_cast<char>(0xff);
  EXPECT_TRUE(!ParseSocketReply(bad, 7) && ParseSocketReply(bad, 7).error().Is(base::Code::kInvalid));
}

// The query the kernel gets names the peer's socket by the peer's own address, and finds its owner.
TEST(SockDiag, FindsTheOwnerOfALoopbackPeer) {
  auto diag = SockDiag::Open();
  if (!diag) GTEST_SKIP() << "no inet_diag here: " << diag.error().Text();
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  auto owner = diag->PeerOf(s);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(owner->Uid, ::getuid());
  EXPECT_NE(owner->Inode, 0u);
  EXPECT_EQ(owner->State, 1);
  // The accepted socket's own owner is not what is asked for: the answer changes with the peer's.
  ::close(c);
  auto after = diag->PeerOf(s);
  EXPECT_TRUE(!after || after->Inode == 0);
  ::close(s);
  ::close(l);
}

}  // namespace
}  // namespace orv::net
