#pragma once

// Delivers events to the cloud in batches: callers hand in one event at a time; a collector task gathers
// up to MaxBatch of them or what one FlushEvery period brought, and an upload task per batch posts it
// (gzip, bearer token) with up to five attempts. A full queue holds callers back instead of dropping.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "net/http_client.h"
#include "base/task.h"
#include "base/wait_group.h"
#include "base/waitable.h"
#include "intake/sender.h"

namespace orv::batchclient {

struct BatchClientOptions {
  std::string Endpoint;                     // absolute URL every batch is posted to
  std::string Hostname;                     // sent with every batch
  std::int64_t MaxBatch = 0;                // events at which a batch is uploaded at once
  std::chrono::nanoseconds FlushEvery{0};   // period of the flush ticker
  std::int64_t MaxConcurrentRequests = 0;   // most uploads in flight
  bool CompressionEnabled = false;          // gzip the request body
  std::string APIToken;                     // the bearer credential
};

// Waits out the pause before a retry. The client's own waits on a timer and ends early only when the
// client is destroyed; tests pass one that records the lengths and returns at once.
using PauseFunc = std::function<void(const base::Context& lifetime, std::chrono::nanoseconds d)>;

// Attempts per batch before it is dropped.
inline constexpr int kMaxAttempts = 5;

class BatchClient : public intake::EventSender {
 public:
  // Stops intake, cuts uploads still in flight short (their events are dropped, with the "dropping"
  // line) and joins every task. Call Close first to deliver.
  ~BatchClient() override;
  BatchClient(const BatchClient&) = delete;
  BatchClient& operator=(const BatchClient&) = delete;

  // Stops intake, drains what was accepted and waits for the uploads, at most until ctx ends (then its
  // error; the drain goes on in the background). Any thread, any number of times.
  base::Result<> Close(const base::Context& ctx) override;
  // Queues one event (JSON text), waiting only for room in the queue, never for an upload. Fails with
  // "context canceled" once the client is closing, or with ctx's error. Any thread, concurrently.
  base::Result<> SendContext(const base::Context& ctx, std::string event) override;
  // Queues the event if the queue has room now; false when it is full or the client is closing.
  bool TrySend(std::string& event) override;

 private:
  friend base::Result<std::unique_ptr<BatchClient>> NewBatchClient(BatchClientOptions opts, PauseFunc pause);
  BatchClient(BatchClientOptions opts, PauseFunc pause);

  // The hand-over queue from SendContext to the collector: bounded, closed once by the closer task.
  class Queue {
   public:
    explicit Queue(size_t capacity) : capacity_(capacity) {}
    // 0: queued; 1: stop fired first; 2: ctx ended first.
    size_t Push(std::string& event, const base::Event& stop, const base::Context& ctx);
    bool TryPush(std::string& event);
    std::optional<std::string> TryPop();
    void Close();
    bool Drained() const;
    const base::Waitable& Readable() const { return readable_; }

   private:
    // Queues the event when there is room and the queue is open (event moved from); no wake-up.
    bool put(std::string& event);

    class Signal : public base::Waitable {
     public:
      explicit Signal(const Queue* q) : q_(q) {}
      bool Ready() const override;
      void Wake() const { Notify(); }

     private:
      const Queue* q_;  // null: never ready by itself, only announces changes
    };
    const size_t capacity_;
    mutable std::mutex mu_;  // guards the fields below
    std::deque<std::string> events_;
    bool closed_ = false;
    Signal readable_{this};
    Signal room_{nullptr};
  };

  void run();
  // Stops intake and starts the closer task once; later calls do nothing. Caller holds mu_.
  void beginCloseLocked();
  void flush();
  void upload(std::vector<std::string> events);
  base::Result<> send(const std::vector<std::string>& events);

  const std::string endpoint_;
  const std::string hostname_;
  const std::int64_t maxBatch_;
  const std::chrono::nanoseconds flushEvery_;
  const bool compressionEnabled_;
  base::Chan<char> maxConcurrentRequests_;  // counting semaphore: a token per upload in flight
  std::mutex mu_;                           // guards closed_ and closer_
  const std::string apiToken_;
  bool closed_ = false;
  base::Event doneCh_;     // fired by the first Close
  base::Event drainedCh_;  // collector ended and every upload finished
  net::HttpClient httpClient_;
  Queue eventsCh_;
  base::WaitGroup enqueueWG_;  // SendContext calls past the closed check
  base::WaitGroup sendWG_;     // upload tasks not yet finished
  std::vector<std::string> batch_;     // collector task only
  std::vector<base::Task> uploads_;    // collector task only
  const PauseFunc pause_;
  base::Context lifetime_;             // ends when the client is destroyed
  base::CancelFunc endLifetime_;
  base::Task closer_;
  base::Task collector_;  // last: joined before anything it touches goes
};

// Checks the options (first failure, plain error: "endpoint is required", "hostname is required",
// "MaxBatch must be a positive integer", "FlushEvery must be a positive duration",
// "MaxConcurrentRequests must be a positive integer"), then builds the client and starts its collector.
base::Result<std::unique_ptr<BatchClient>> NewBatchClient(BatchClientOptions opts);
// The same with another retry pause (tests).
base::Result<std::unique_ptr<BatchClient>> NewBatchClient(BatchClientOptions opts, PauseFunc pause);

}  // namespace orv::batchclient
