/*
 * Refusals are counted per client under one mutex. Refused writes the line itself when the last is
 * at least kEvery old; otherwise it leaves the count and wakes Run, which waits out the remainder
 * and logs the totals.
 */
#include "intake/refusal_log.h"

#include "base/logger.h"
#include "base/select.h"
#include "base/timer.h"

namespace orv::intake {

void RefusalLog::logHeldLocked() {
  for (const auto& [who, n] : held_) base::Logf("proxy: refused {} connection(s) from {}", n, who);
  held_.clear();
}

void RefusalLog::Refused(const std::string& who) {
  std::lock_guard lock(mu_);
  ++held_[who];
  auto now = clock_.Now();
  if (!lastLine_ || now - *lastLine_ >= kEvery) {
    logHeldLocked();
    lastLine_ = now;
    return;
  }
  (void)wake_.TrySend(1);
}

void RefusalLog::Run(const base::Context& ctx) {
  for (;;) {
    if (base::SelectFirst({&ctx.DoneEvent(), &wake_.Readable()}) == 0) break;
    (void)wake_.TryRecv();
    std::chrono::nanoseconds wait{0};
    {
      std::lock_guard lock(mu_);
      // A wake-up can be stale: Refused may already have logged and emptied the counts.
      if (held_.empty() || !lastLine_) continue;
      // Last line at 0 s, now 20 s: waits 40 s.
      wait = *lastLine_ + kEvery - clock_.Now();
    }
    base::Timer due(wait, clock_);
    if (base::SelectFirst({&ctx.DoneEvent(), &due}) == 0) break;
    std::lock_guard lock(mu_);
    if (held_.empty()) continue;
    auto now = clock_.Now();  // before the lines: whoever reads them may move a test's clock on
    logHeldLocked();
    lastLine_ = now;
  }
  // Flushes counts still held when ctx ends mid-wait.
  std::lock_guard lock(mu_);
  logHeldLocked();
}

}  // namespace orv::intake
