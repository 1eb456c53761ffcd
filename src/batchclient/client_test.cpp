/*
 * Drives a real BatchClient against a local HTTP server and checks what arrives, what is logged
 * and what callers are told. The usual path is to start the server with a handler, change the
 * shared options, queue events, and wait for a log line or for Close before reading the recorded
 * requests. Uploads run on other tasks, so reading without that wait would race with delivery.
 * Handlers and the retry pause run off the test thread too and capture locals, which must
 * therefore be declared before the server or client that uses them.
 */
#include "batchclient/client.h"

#include <atomic>
#include <initializer_list>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/gzip.h"
#include "net/http_client.h"
#include "testing/http_test_server.h"
#include "base/logger.h"
#include "base/timer.h"

namespace orv::batchclient {
namespace {

using namespace std::chrono_literals;
using testing::TestHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HttpEnvironment : public ::testing::Environment {
 public:
  // A fatal failure here keeps googletest from running the tests at all.
  void SetUp() override { ASSERT_TRUE(net::InitHttp()); }
};
const auto* const kHttpEnv = ::testing::AddGlobalTestEnvironment(new HttpEnvironment);

base::Context within(std::chrono::nanoseconds d) { return base::WithTimeout(base::Background(), d).first; }

// With 100 events to a batch and an hour between ticks, a few events stay in the client until
// Close unless a test lowers MaxBatch or FlushEvery. Up to three uploads may overlap, so requests
// need not arrive in the order of the events.
BatchClientOptions options(const TestHttpServer& cloud) {
  return {.Endpoint = cloud.URL() + "/infra/v1/vm/threats",
          .Hostname = "vm-1",
          .MaxBatch = 100,
          .FlushEvery = 1h,  // no tick unless a test wants one
          .MaxConcurrentRequests = 3,
          .CompressionEnabled = true,
          .APIToken = "tok"};
}

// The events of an upload body, which is gzip unless compression is off.
std::vector<std::string> eventsOf(const TestHttpServer::Request& r) {
  std::string body = r.Body;
  if (r.Header("Content-Encoding") == "gzip") body = net::Gunzip(body).value();
  auto doc = boost::json::parse(body).as_object();
  std::vector<std::string> out;
  // Each event becomes text again, so one sent as the JSON number 7 comes back as "7" and can be
  // compared with std::to_string(7).
  for (const auto& e : doc.at("events").as_array()) out.push_back(boost::json::serialize(e));
  return out;
}

// Counts per request, not per distinct event: a batch posted twice counts twice. A total above the
// number accepted reveals repeated delivery, one below it a loss.
size_t countEvents(const TestHttpServer& cloud) {
  size_t n = 0;
  for (const auto& r : cloud.Requests()) n += eventsOf(r).size();
  return n;
}

// Records the pauses between attempts instead of waiting them out.
struct Pauses {
  // The function keeps a pointer to this object, so a Pauses must outlive the client that uses it
  // and must stay where it is.
  PauseFunc Func() {
    return [this](const base::Context&, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      got.push_back(d);
    };
  }
  std::vector<std::chrono::nanoseconds> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> got;
};

// Where a case breaks two options, they are neighbours in the order of checks, so only the earlier
// one's message may appear. Swapping the hostname and MaxBatch checks, for instance, would give
// the second case the MaxBatch message.
TEST(NewBatchClient, ChecksOptionsInOrder) {
  struct Case {
    BatchClientOptions opts;
    std::string_view want;
  };
  BatchClientOptions good{"http://127.0.0.1:1/x", "h", 1, 1s, 1, true, ""};
  auto with = [&](auto change) {
    BatchClientOptions o = good;
    change(o);
    return o;
  };
  for (const Case& c : std::initializer_list<Case>{
           {with([](auto& o) { o.Endpoint = "", o.Hostname = ""; }), "endpoint is required"},
           {with([](auto& o) { o.Hostname = "", o.MaxBatch = 0; }), "hostname is required"},
           {with([](auto& o) { o.MaxBatch = -1, o.FlushEvery = 0s; }), "MaxBatch must be a positive integer"},
           {with([](auto& o) { o.FlushEvery = -1s, o.MaxConcurrentRequests = 0; }),
            "FlushEvery must be a positive duration"},
           {with([](auto& o) { o.MaxConcurrentRequests = 0; }), "MaxConcurrentRequests must be a positive integer"},
       }) {
    auto got = NewBatchClient(c.opts);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(got.error().Cause(), nullptr);
  }
  EXPECT_TRUE(NewBatchClient(good));  // an empty token is not checked
}

TEST(BatchClient, FullBatchGoesAtOnceAsOneGzipRequest) {
  base::LogCapture logs;
  TestHttpServer cloud([](const auto&) { return TestHttpServer::Reply{}; });
  auto opts = options(cloud);
  opts.MaxBatch = 5;
  auto client = NewBatchClient(opts).value();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->SendContext(base::Background(), fmt::format(R"({{"n":{}}})", i)));
  // The ticker is an hour away: only the size can have triggered this.
  ASSERT_TRUE(logs.WaitFor(within(10s), "batchclient: sent 5 event(s) to " + opts.Endpoint + " (attempt 1)"));
  auto reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/infra/v1/vm/threats");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(net::Gunzip(r.Body).value(),
            R"({"events":[{"n":0},{"n":1},{"n":2},{"n":3},{"n":4}],"hostname":"vm-1"})");
}

TEST(BatchClient, TickFlushesWhatCameAndEmptyTicksSendNothing) {
  base::LogCapture logs;
  TestHttpServer cloud([](const auto&) { return TestHttpServer::Reply{}; });
  auto opts = options(cloud);
  opts.FlushEvery = 20ms;
  opts.CompressionEnabled = false;
  opts.Hostname = "<vm>";
  auto client = NewBatchClient(opts).value();
  base::Timer idle(150ms);  // several empty ticks
  ASSERT_TRUE(idle.Wait(base::Background()));
  EXPECT_TRUE(cloud.Requests().empty());

  // Events are embedded compact, with the same HTML-safe escaping as the rest of the body.
  ASSERT_TRUE(client->SendContext(base::Background(), "{ \"a\" : \"<&>\u2028\" , \"big\": 1685022245478445995 }"));
  ASSERT_TRUE(logs.WaitFor(within(10s), "batchclient: sent 1 event(s)"));
  auto reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "");
  EXPECT_EQ(reqs[0].Body,
            R"({"events":[{"a":"\u003c\u0026\u003e\u2028","big":1685022245478445995}],"hostname":"\u003cvm\u003e"})");
}

TEST(BatchClient, FailedBatchIsRetriedFiveTimesThenDropped) {
  base::LogCapture logs;
  TestHttpServer cloud([](const auto&) { return TestHttpServer::Reply{.Status = 201, .Body = "created"}; });
  Pauses pauses;
  auto opts = options(cloud);
  opts.MaxBatch = 2;
  auto client = NewBatchClient(opts, pauses.Func()).value();
  ASSERT_TRUE(client->SendContext(base::Background(), "1"));
  ASSERT_TRUE(client->SendContext(base::Background(), "2"));
  // Close succeeds although the batch is dropped: it waits for uploads to finish, not to succeed.
  // The pauses are recorded and not slept, so five attempts fit into 10 s.
  ASSERT_TRUE(client->Close(within(10s)));

  EXPECT_EQ(cloud.Requests().size(), 5u);
  std::vector<std::string> failed;
  for (const auto& l : logs.Lines())
    if (l.starts_with("batchclient: failed to send")) failed.push_back(l);
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed[4], "batchclient: failed to send 2 event(s) to " + opts.Endpoint +
                           " (attempt 5): received non-200 response: 201 Created: created");
  EXPECT_TRUE(logs.Contains("batchclient: dropping 2 event(s) after 5 failed attempts to " + opts.Endpoint));
  // No pause before attempt 2; before attempt n, a multiple of 5 s up to (n-2) x 5 s.
  auto got = pauses.Got();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], 0s);
  // got[i] precedes attempt i + 2, so the last one, got[3] before attempt 5, may be 0, 5, 10 or 15
  // s.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i] % 5s, 0s);
    EXPECT_LE(got[i], std::chrono::nanoseconds(5s) * static_cast<int>(i));
  }
}

TEST(BatchClient, RetrySucceedsAfterA500AndA204) {
  base::LogCapture logs;
  std::atomic<int> calls{0};
  TestHttpServer cloud([&](const auto&) {
    // fetch_add returns the count before this call, so n is 0 on the first attempt: 500, then 204,
    // then the default reply, the only one that counts as success.
    int n = calls.fetch_add(1);
    if (n == 0) return TestHttpServer::Reply{.Status = 500, .Body = "boom"};
    if (n == 1) return TestHttpServer::Reply{.Status = 204};
    return TestHttpServer::Reply{};
  });
  Pauses pauses;
  auto opts = options(cloud);
  opts.MaxBatch = 1;
  auto client = NewBatchClient(opts, pauses.Func()).value();
  ASSERT_TRUE(client->SendContext(base::Background(), R"({"x":1})"));
  ASSERT_TRUE(logs.WaitFor(within(10s), "(attempt 1): received non-200 response: 500 Internal Server Error: boom"));
  ASSERT_TRUE(client->Close(within(30s)));
  EXPECT_TRUE(logs.Contains("(attempt 2): received non-200 response: 204 No Content: "));
  EXPECT_TRUE(logs.Contains("batchclient: sent 1 event(s) to " + opts.Endpoint + " (attempt 3)"));
  EXPECT_EQ(pauses.Got().size(), 2u);
}

TEST(BatchClient, StalledCloudHoldsCallersBackWithoutDropping) {
  base::Event release;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  TestHttpServer cloud([&](const auto&) {
    int now = inFlight.fetch_add(1) + 1;
    int seen = maxInFlight.load();
    // Raises the maximum to now unless another handler has stored at least as much. A failed
    // exchange reloads seen, so the loop ends once seen reaches now.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    (void)release.Wait(base::Background());
    inFlight.fetch_sub(1);
    return TestHttpServer::Reply{};
  });
  auto opts = options(cloud);
  opts.MaxBatch = 1;
  opts.MaxConcurrentRequests = 1;
  auto client = NewBatchClient(opts).value();
  // One upload in flight, one batch held by the collector waiting for its turn, ten queued.
  int accepted = 0;
  for (;;) {
    // Every call gets a fresh 300 ms, time for the collector to make room while it still can;
    // running out means the queue stays full.
    auto r = client->SendContext(within(300ms), std::to_string(accepted));
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::Code::kDeadlineExceeded)) << r.error().Text();
      break;
    }
    ++accepted;
    ASSERT_LT(accepted, 100);
  }
  // Events 0 to 11 are in: 0 being uploaded, 1 held, 2 to 11 queued. Event 12 timed out and must
  // not have been queued, which the count of 12 after Close confirms.
  EXPECT_EQ(accepted, 12);
  release.Fire();
  ASSERT_TRUE(client->Close(within(30s)));
  EXPECT_EQ(countEvents(cloud), 12u);
  EXPECT_EQ(cloud.Requests().size(), 12u);
  EXPECT_EQ(maxInFlight.load(), 1);
}

TEST(BatchClient, CloseDrainsAndLaterCallsSeeItClosed) {
  TestHttpServer cloud([](const auto&) { return TestHttpServer::Reply{}; });
  auto opts = options(cloud);
  // 30 events make four batches of 7 and a rest of 2. With the tick an hour away, only Close can
  // push out that rest.
  opts.MaxBatch = 7;
  auto client = NewBatchClient(opts).value();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(client->SendContext(base::Background(), std::to_string(i)));
  ASSERT_TRUE(client->Close(within(10s)));
  std::vector<std::string> all;
  for (const auto& r : cloud.Requests())
    for (auto& e : eventsOf(r)) all.push_back(e);
  ASSERT_EQ(all.size(), 30u);
  // Batches uploaded side by side can arrive in any order. Comparing as numbers puts 10 after 9,
  // which comparing as text would not.
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return std::stoi(a) < std::stoi(b); });
  for (int i = 0; i < 30; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], std::to_string(i));

  // The background context does not end, so this error can only come from the client being closed.
  auto late = client->SendContext(base::Background(), "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "context canceled");
  EXPECT_TRUE(client->Close(within(1ms)));  // drained already: at once
  EXPECT_EQ(countEvents(cloud), 30u);
}

TEST(BatchClient, CloseThatGivesUpLetsTheDrainGoOn) {
  base::Event release;
  TestHttpServer cloud([&](const auto&) {
    (void)release.Wait(base::Background());
    return TestHttpServer::Reply{};
  });
  auto opts = options(cloud);
  opts.MaxBatch = 2;
  auto client = NewBatchClient(opts).value();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->SendContext(base::Background(), std::to_string(i)));
  // Five events make batches of 2, 2 and 1, and each upload stalls in the handler, so the drain
  // cannot finish within 50 ms.
  auto first = client->Close(within(50ms));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "context deadline exceeded");
  release.Fire();
  // Only the waiting was given up: this call waits for the drain that the first one began.
  ASSERT_TRUE(client->Close(within(30s)));
  EXPECT_EQ(countEvents(cloud), 5u);
}

TEST(BatchClient, ConcurrentSendersAndCloseLoseNothingAccepted) {
  std::atomic<int> delivered{0};
  TestHttpServer cloud([&](const TestHttpServer::Request& r) {
    delivered.fetch_add(static_cast<int>(eventsOf(r).size()));
    return TestHttpServer::Reply{};
  });
  auto opts = options(cloud);
  opts.MaxBatch = 10;
  opts.FlushEvery = 5ms;
  auto client = NewBatchClient(opts).value();
  std::atomic<int> accepted{0};
  std::vector<base::Task> senders;
  for (int t = 0; t < 8; ++t)
    senders.push_back(base::Go("sender", [&] {
      for (int i = 0; i < 500; ++i) {
        if (!client->SendContext(base::Background(), "{}")) return;
        accepted.fetch_add(1);
      }
    }));
  // Lets the senders get under way so that Close can land among their calls; the final comparison
  // holds for any timing.
  base::Timer some(20ms);
  (void)some.Wait(base::Background());
  ASSERT_TRUE(client->Close(within(30s)));
  // Join before comparing: a sender whose event was queued may not have counted it yet when Close
  // returns. delivered is final by then, as the handler adds before it replies.
  for (auto& s : senders) s.Join();
  EXPECT_EQ(delivered.load(), accepted.load());
}

}  // namespace
}  // namespace orv::batchclient
