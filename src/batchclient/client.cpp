/*
 * Collects JSON events from many threads and posts them in batches over HTTP. Senders put events
 * into a bounded queue; one collector thread moves them into a batch and flushes it when it is
 * full or the ticker fires. A flush hands the batch to an upload thread of its own, with a limit
 * on how many run at once, and that thread retries failures. Shutdown runs in a fixed order:
 * refuse new senders, wait for those already inside, close the queue, drain it, flush the rest,
 * join the uploads, then signal that all is drained.
 */
#include "batchclient/client.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "net/gzip.h"
#include "net/http_status.h"
#include "base/logger.h"
#include "base/select.h"
#include "base/timer.h"
#include "json/raw_json.h"

namespace orv::batchclient {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestLimit = 120s;
constexpr auto kPauseStep = 5s;

// A uniform k in [0, n], from a generator seeded unpredictably for each thread.
std::int64_t uniformUpTo(std::int64_t n) {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  return std::uniform_int_distribution<std::int64_t>(0, n)(gen);
}

// Sleeps for d but returns early once the lifetime ends, so destroying the client does not sit out
// a retry pause.
void timerPause(const base::Context& lifetime, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  base::Timer t(d);
  base::SelectFirst({&t, &lifetime.DoneEvent()});
}

}  // namespace

bool BatchClient::Queue::Signal::Ready() const {
  if (q_ == nullptr) return false;
  std::lock_guard lock(q_->mu_);
  // A closed queue counts as readable even when empty; otherwise the collector would sleep on and
  // not notice that it is drained.
  return !q_->events_.empty() || q_->closed_;
}

// Moves from the caller's string on success alone. After false the event is intact, which lets
// Push try the same string again.
bool BatchClient::Queue::put(std::string& event) {
  std::lock_guard lock(mu_);
  // Never after Close: the closer closes only once every caller past the closed check has returned.
  if (closed_ || events_.size() >= capacity_) return false;
  events_.push_back(std::move(event));
  return true;
}

bool BatchClient::Queue::TryPush(std::string& event) {
  if (!put(event)) return false;
  readable_.Wake();
  return true;
}

// Returns 0 when queued, 1 when stop fired and 2 when ctx is done. Room is tried first, so an
// event that fits is accepted even if ctx has already ended. The check inside Until repeats the
// attempt after registering with room_, so a slot freed in between is not missed.
size_t BatchClient::Queue::Push(std::string& event, const base::Event& stop, const base::Context& ctx) {
  auto tryPush = [&] { return put(event); };
  if (!tryPush()) {
    base::WaitSet set({&room_, &stop, &ctx.DoneEvent()});
    size_t got = set.Until([&]() -> std::optional<size_t> {
      if (tryPush()) return 0;
      if (stop.Fired()) return 1;
      if (ctx.Done()) return 2;
      return std::nullopt;
    });
    if (got != 0) return got;
  }
  readable_.Wake();
  return 0;
}

std::optional<std::string> BatchClient::Queue::TryPop() {
  std::optional<std::string> out;
  {
    std::lock_guard lock(mu_);
    if (events_.empty()) return std::nullopt;
    out.emplace(std::move(events_.front()));
    events_.pop_front();
  }
  room_.Wake();
  return out;
}

void BatchClient::Queue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  readable_.Wake();
  room_.Wake();
}

// Once true this stays true, since put() refuses events after closing.
bool BatchClient::Queue::Drained() const {
  std::lock_guard lock(mu_);
  return closed_ && events_.empty();
}

base::Result<std::unique_ptr<BatchClient>> NewBatchClient(BatchClientOptions opts) {
  return NewBatchClient(std::move(opts), timerPause);
}

// Options are checked before construction, because the constructor sizes the queue from MaxBatch
// and starts the collector thread.
base::Result<std::unique_ptr<BatchClient>> NewBatchClient(BatchClientOptions opts, PauseFunc pause) {
  if (opts.Endpoint.empty()) return base::Fail("endpoint is required");
  if (opts.Hostname.empty()) return base::Fail("hostname is required");
  if (opts.MaxBatch < 1) return base::Fail("MaxBatch must be a positive integer");
  if (opts.FlushEvery <= std::chrono::nanoseconds::zero()) return base::Fail("FlushEvery must be a positive duration");
  if (opts.MaxConcurrentRequests < 1) return base::Fail("MaxConcurrentRequests must be a positive integer");
  return std::unique_ptr<BatchClient>(new BatchClient(std::move(opts), std::move(pause)));
}

// The queue has room for ten batches: MaxBatch 100 gives 1000 events. The collector starts last,
// since run() uses the members set up before it.
BatchClient::BatchClient(BatchClientOptions opts, PauseFunc pause)
    : endpoint_(std::move(opts.Endpoint)),
      hostname_(std::move(opts.Hostname)),
      maxBatch_(opts.MaxBatch),
      flushEvery_(opts.FlushEvery),
      compressionEnabled_(opts.CompressionEnabled),
      maxConcurrentRequests_(static_cast<size_t>(opts.MaxConcurrentRequests)),
      apiToken_(std::move(opts.APIToken)),
      eventsCh_(static_cast<size_t>(10 * opts.MaxBatch)),
      pause_(std::move(pause)),
      lifetime_(base::Background()) {
  auto [lifetime, end] = base::WithCancel(base::Background());
  lifetime_ = lifetime;
  endLifetime_ = end;
  batch_.reserve(static_cast<size_t>(maxBatch_));
  collector_ = base::Go("batch-collector", [this] { run(); });
}

// Ending the lifetime makes an upload give up at its next failed attempt instead of using up its
// retries. Callers who want those retries must wait for Close first. The collector finishes only
// after the closer has closed the queue, so closing has to begin before the joins.
BatchClient::~BatchClient() {
  {
    std::lock_guard lock(mu_);
    beginCloseLocked();
  }
  endLifetime_();
  collector_.Join();
  closer_.Join();
}

// The caller holds mu_. Repeated calls do nothing, so Close and the destructor can both run it.
// The waiting happens on a separate thread so that mu_ is not held meanwhile.
void BatchClient::beginCloseLocked() {
  if (closed_) return;
  closed_ = true;
  doneCh_.Fire();
  // Closing the queue waits for every SendContext past the closed check, so none ever puts an event
  // into a closed queue.
  closer_ = base::Go("batch-closer", [this] {
    (void)enqueueWG_.Wait(base::Background());
    eventsCh_.Close();
  });
}

base::Result<> BatchClient::SendContext(const base::Context& ctx, std::string event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::CanceledError());
    // Counted under the same lock that checks closed_: a sender is either refused or seen by the
    // closer's wait, never missed between the two.
    enqueueWG_.Add();
  }
  base::Defer left{[&] { enqueueWG_.Done(); }};
  switch (eventsCh_.Push(event, doneCh_, ctx)) {
    case 0: return {};
    case 1: return base::Fail(base::CanceledError());
    default: return base::Fail(*ctx.Err());
  }
}

// Never waits for room. False means closed or full, and the event then stays with the caller.
bool BatchClient::TrySend(std::string& event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    enqueueWG_.Add();
  }
  base::Defer left{[&] { enqueueWG_.Done(); }};
  return eventsCh_.TryPush(event);
}

// Success means that the uploads have ended, including those that gave up, not that every event
// was delivered. If ctx ends first, shutdown carries on and a later Close can wait for it again.
base::Result<> BatchClient::Close(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    beginCloseLocked();
  }
  if (base::SelectFirst({&drainedCh_, &ctx.DoneEvent()}) == 0) return {};
  return base::Fail(*ctx.Err());
}

void BatchClient::run() {
  base::Ticker ticker(flushEvery_);
  for (;;) {
    // The ticker comes first so that a steady stream of events cannot hold back a due flush.
    if (base::SelectFirst({&ticker, &eventsCh_.Readable()}) == 0) {
      ticker.Next();
      flush();
      continue;
    }
    // Take what is queued in one go; a tick that comes due meanwhile still flushes on time.
    bool drained = false;
    for (;;) {
      auto event = eventsCh_.TryPop();
      if (!event) {
        drained = eventsCh_.Drained();
        break;
      }
      batch_.push_back(std::move(*event));
      if (static_cast<std::int64_t>(batch_.size()) >= maxBatch_) flush();  // the ticker keeps its phase
      if (ticker.Ready()) break;
    }
    if (drained) break;
  }
  flush();
  (void)sendWG_.Wait(base::Background());
  uploads_.clear();  // joins; each has ended
  // Fired last, after the joins, so whoever Close releases finds no upload thread still running.
  drainedCh_.Fire();
}

void BatchClient::flush() {
  if (batch_.empty()) return;
  std::vector<std::string> events(std::make_move_iterator(batch_.begin()), std::make_move_iterator(batch_.end()));
  batch_.clear();  // keeps its storage
  // Blocks while MaxConcurrentRequests uploads are in flight; meanwhile no event is taken from the
  // queue, which fills and holds SendContext callers back. Nothing is dropped at intake.
  (void)maxConcurrentRequests_.Send(base::Background(), 0);
  // Added here rather than in the new thread, so the wait in run() cannot see zero before the
  // upload has started.
  sendWG_.Add();
  // Drops finished tasks, which keeps the list from growing with every flush.
  std::erase_if(uploads_, [](const base::Task& t) { return t.Ended().Ready(); });
  uploads_.push_back(base::Go("batch-upload", [this, events = std::move(events)]() mutable {
    upload(std::move(events));
  }));
}

void BatchClient::upload(std::vector<std::string> events) {
  // Runs on both ways out, delivered or dropped: it frees the slot flush() took and lowers the
  // count run() waits for.
  base::Defer finished{[&] {
    (void)maxConcurrentRequests_.TryRecv();
    sendWG_.Done();
  }};
  for (int attempt = 1;; ++attempt) {
    auto sent = send(events);
    if (sent) {
      base::Logf("batchclient: sent {} event(s) to {} (attempt {})", events.size(), endpoint_, attempt);
      return;
    }
    base::Logf("batchclient: failed to send {} event(s) to {} (attempt {}): {}", events.size(), endpoint_,
               attempt, sent.error().Text());
    if (attempt == kMaxAttempts || lifetime_.Done()) {
      base::Logf("batchclient: dropping {} event(s) after {} failed attempts to {}", events.size(), attempt,
                 endpoint_);
      return;
    }
    // The range grows with the attempts: after the first failure the factor is 0 and the retry is
    // immediate; after the third it is 0, 1 or 2, so 0, 5 or 10 seconds.
    pause_(lifetime_, uniformUpTo(attempt - 1) * kPauseStep);
  }
}

base::Result<> BatchClient::send(const std::vector<std::string>& events) {
  // A size estimate to avoid regrowth: the fixed text and the hostname's quotes take 27 bytes,
  // within the 32, and each event adds one for its comma.
  size_t size = 32 + hostname_.size();
  for (const auto& e : events) size += e.size() + 1;
  std::string body;
  body.reserve(size);
  body.append("{\"events\":[");
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) body.push_back(',');
    if (auto r = json::AppendCompactJson(body, events[i]); !r) return base::Fail("failed to marshal events", r.error());
  }
  body.append("],\"hostname\":");
  json::AppendJsonString(body, hostname_);
  body.push_back('}');

  net::HttpRequest req;
  req.Method = "POST";
  req.URL = endpoint_;
  req.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  req.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiToken_}};
  if (compressionEnabled_) {
    auto gz = net::Gzip(body);
    if (!gz) return base::Fail("failed to compress events", gz.error());
    req.Body = std::move(*gz);
    req.Headers.emplace_back("Content-Encoding", "gzip");
  } else {
    req.Body = std::move(body);
  }

  // Only the time limit bounds the request; the lifetime context ends only when the client is destroyed.
  auto resp = httpClient_.Do(lifetime_, req);
  if (!resp) return base::Fail("failed to send request", resp.error());
  // Success is exactly 200; another status, even 204, becomes an error that upload() retries.
  if (resp->Status == 200) return {};
  return base::Fail(fmt::format("received non-200 response: {}: {}", net::StatusLine(resp->Status), resp->Body));
}

}  // namespace orv::batchclient
