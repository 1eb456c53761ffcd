/*
 * Exercises contexts through their public functions: how cancellation spreads, which reason is
 * reported, and how waiters in SelectFirst are woken. The deadline tests use short real timeouts,
 * so they depend on the steady clock.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/select.h"
#include "base/task.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellingAParentCancelsEveryDescendantButNotTheParentsParent) {
  Context root = Background();
  auto [parent, cancelParent] = WithCancel(root);
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_FALSE(grandchild.Err().has_value());

  cancelParent();
  // The grandchild has its own one-hour deadline, yet it reports the cancellation because that
  // came first.
  for (const Context* c : {&parent, &child, &grandchild}) {
    ASSERT_TRUE(c->Done());
    ASSERT_TRUE(c->Err().has_value());
    EXPECT_TRUE(c->Err()->Is(Code::kCanceled));
    EXPECT_EQ(c->Err()->Text(), "context canceled");
  }
  EXPECT_FALSE(root.Done());
  cancelChild();  // idempotent, reason unchanged
  EXPECT_TRUE(child.Err()->Is(Code::kCanceled));
}

TEST(Context, ChildOfADoneParentIsBornDone) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(Code::kCanceled));
}

TEST(Context, DeadlineFiresWakesWaitersAndStaysTheReasonAfterCancel) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(ctx.Done());
  // Nobody cancels here, so the wait can end only through the deadline. The result 0 is the index
  // of the single event passed in.
  EXPECT_EQ(SelectFirst({&ctx.DoneEvent()}), 0u);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(Code::kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(Code::kDeadlineExceeded));
}

TEST(Context, ChildDeadlineIsNeverLaterThanTheParents) {
  auto [parent, cancelParent] = WithTimeout(Background(), 10ms);
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The parent's time point is copied unchanged, so exact equality holds.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_EQ(SelectFirst({&child.DoneEvent()}), 0u);
  EXPECT_TRUE(child.Err()->Is(Code::kDeadlineExceeded));
}

TEST(Context, CancelFromAnotherThreadWakesAWaiter) {
  auto [ctx, cancel] = WithCancel(Background());
  Task t = Go("canceller", [cancel = cancel] { cancel(); });
  EXPECT_EQ(SelectFirst({&ctx.DoneEvent()}), 0u);
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, ManyShortLivedChildrenAndConcurrentCancel) {
  auto [root, cancelRoot] = WithCancel(Background());
  std::vector<Task> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.push_back(Go("child-maker", [root = root] {
      // Half of the children are cancelled, and the others are simply dropped, leaving expired
      // entries for later additions to clear while the root may be cancelled at the same moment.
      for (int k = 0; k < 200; ++k) {
        auto [c, cancel] = WithTimeout(root, 1h);
        if (k % 2 == 0) cancel();
      }
      auto [last, cancelLast] = WithCancel(root);
      // This wait has no timeout. It returns only if the root's cancellation reaches the child,
      // whether that was attached before or after cancelRoot ran.
      SelectFirst({&last.DoneEvent()});
    }));
  cancelRoot();
  for (Task& t : tasks) t.Join();
}

}  // namespace
}  // namespace orv::base
