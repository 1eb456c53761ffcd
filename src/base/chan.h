#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/waitable.h"

namespace orv::base {

// The error Send and Recv return on a closed channel (kClosed).
Error ClosedError();

// A bounded queue that can be closed; after Close a reader drains what is left and then sees kClosed.
// Capacity 0 means hand-over: Send returns once a receiver has taken the value; if the context ends or the
// channel closes before that, the value is taken back and Send fails. Any thread; the channel
// must outlive every call on it.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is queued (handed over, for capacity 0). Fails with kClosed, or with the
  // context's error; room wins over a done context when both are there.
  Result<> Send(const Context& ctx, T v);
  // Queues the value if there is room now (for capacity 0: if a receiver is waiting); false otherwise.
  bool TrySend(T v);
  // Blocks until a value arrives. Fails with kClosed once closed and drained, or with the context's error;
  // a queued value wins over a done context.
  Result<T> Recv(const Context& ctx);
  // A queued value, or nullopt when there is none right now.
  std::optional<T> TryRecv();
  // Idempotent; wakes every waiting sender and receiver.
  void Close();
  bool Closed() const;
  size_t Len() const;
  // Ready while a value is queued or the channel is closed.
  const Waitable& Readable() const { return readable_; }

 private:
  class Readability : public Waitable {
   public:
    explicit Readability(const Chan* c) : c_(c) {}
    bool Ready() const override {
      std::lock_guard lock(c_->mu_);
      return !c_->buf_.empty() || c_->closed_;
    }
    void Wake() const { Notify(); }

   private:
    const Chan* c_;
  };
  // Announces every change to senders; they check their own condition.
  class Changes : public Waitable {
   public:
    bool Ready() const override { return false; }
    void Wake() const { Notify(); }
  };

  size_t limit() const { return std::max<size_t>(capacity_, 1); }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards the fields below
  std::deque<T> buf_;
  bool closed_ = false;
  unsigned long long pushed_ = 0;  // values ever queued (minus those a sender took back)
  unsigned long long popped_ = 0;  // values ever received
  int receiversWaiting_ = 0;
  Readability readable_{this};
  Changes changes_;
};

template <class T>
Result<> Chan<T>::Send(const Context& ctx, T v) {
  WaitSet set({&changes_, &ctx.DoneEvent()});
  enum { kQueued, kClosed, kCtx };
  unsigned long long ticket = 0;
  size_t got = set.Until([&]() -> std::optional<size_t> {
    {
      std::lock_guard lock(mu_);
      if (closed_) return kClosed;
      if (buf_.size() < limit()) {
        buf_.push_back(std::move(v));
        ticket = pushed_++;
        return kQueued;
      }
    }
    if (ctx.Done()) return kCtx;
    return std::nullopt;
  });
  if (got == kClosed) return Fail(ClosedError());
  if (got == kCtx) return Fail(*ctx.Err());
  readable_.Wake();
  if (capacity_ > 0) return {};

  // Hand-over: wait until a receiver took this value. When the context ends or the channel closes
  // first, the sender takes the value back and fails, so a success always means a receiver has it.
  enum { kTaken, kGiveUp };
  bool closedFirst = false;
  got = set.Until([&]() -> std::optional<size_t> {
    std::lock_guard lock(mu_);
    if (popped_ > ticket) return kTaken;
    if (closed_ || ctx.Done()) {
      // The buffer holds at most one value and, not yet taken, it is ours.
      buf_.pop_back();
      --pushed_;
      closedFirst = closed_;
      return kGiveUp;
    }
    return std::nullopt;
  });
  if (got == kGiveUp) {
    changes_.Wake();
    if (closedFirst) return Fail(ClosedError());
    return Fail(*ctx.Err());
  }
  return {};
}

template <class T>
bool Chan<T>::TrySend(T v) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || buf_.size() >= limit()) return false;
    if (capacity_ == 0 && receiversWaiting_ == 0) return false;
    buf_.push_back(std::move(v));
    ++pushed_;
  }
  readable_.Wake();
  return true;
}

template <class T>
Result<T> Chan<T>::Recv(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    ++receiversWaiting_;
  }
  std::optional<T> out;
  bool closed = false;
  {
    WaitSet set({&readable_, &ctx.DoneEvent()});
    set.Until([&]() -> std::optional<size_t> {
      {
        std::lock_guard lock(mu_);
        if (!buf_.empty()) {
          out.emplace(std::move(buf_.front()));
          buf_.pop_front();
          ++popped_;
          return 0;
        }
        if (closed_) {
          closed = true;
          return 0;
        }
      }
      if (ctx.Done()) return 0;
      return std::nullopt;
    });
  }
  {
    std::lock_guard lock(mu_);
    --receiversWaiting_;
  }
  if (out) {
    changes_.Wake();
    return std::move(*out);
  }
  if (closed) return Fail(ClosedError());
  return Fail(*ctx.Err());
}

template <class T>
std::optional<T> Chan<T>::TryRecv() {
  std::optional<T> out;
  {
    std::lock_guard lock(mu_);
    if (buf_.empty()) return std::nullopt;
    out.emplace(std::move(buf_.front()));
    buf_.pop_front();
    ++popped_;
  }
  changes_.Wake();
  return out;
}

template <class T>
void Chan<T>::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  readable_.Wake();
  changes_.Wake();
}

template <class T>
bool Chan<T>::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

template <class T>
size_t Chan<T>::Len() const {
  std::lock_guard lock(mu_);
  return buf_.size();
}

}  // namespace orv::base
