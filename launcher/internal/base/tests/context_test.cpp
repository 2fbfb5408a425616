/*
 * Ends contexts by cancelling and by deadline, and signals by closing, then checks what each one
 * reports afterwards. Ends travel from a context to those derived from it and not back, and the
 * first end fixes both error and cause. Where a wait has to be woken, a second thread or a short
 * deadline does it, and threads are joined before shared results are read.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>
#include <thread>

namespace launcher {
namespace context_test {
namespace {

using namespace std::chrono_literals;

TEST(LauncherContext, CancelEndsTheContextAndItsChildrenWithTheCause)
{
    auto [parent, cancelParent] = withCancel(Context());
    auto [child, cancelChild] = withCancel(parent);
    // An hour is far beyond the test's run, so only the cancel can end this one.
    auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);
    EXPECT_FALSE(parent.err());
    EXPECT_FALSE(grandchild.done().isClosed());

    const Error why = newError("the launcher is closing");
    // Copied by name because a structured binding cannot be captured by reference in every
    // language version.
    std::thread canceller([&, cancel = cancelParent] { cancel(why); });
    EXPECT_EQ(grandchild.wait(), ErrCanceled);
    // After the join, cancel has returned, so parent and child can be checked as well.
    canceller.join();
    for (const Context* c : {&parent, &child, &grandchild}) {
        EXPECT_TRUE(c->done().isClosed());
        EXPECT_EQ(c->err(), ErrCanceled);
        EXPECT_EQ(c->cause(), why);
    }
    // Only the first end counts.
    cancelChild(newError("later"));
    EXPECT_EQ(child.cause(), why);

    // Without a cause the cause is the error itself; a parent does not end with its child.
    auto [p2, cancelP2] = withCancel(Context());
    auto [c2, cancelC2] = withCancel(p2);
    cancelC2();
    EXPECT_EQ(c2.cause(), ErrCanceled);
    EXPECT_FALSE(p2.err());
    // A context derived from an ended one is ended at once.
    cancelP2();
    auto [late, cancelLate] = withCancel(p2);
    EXPECT_EQ(late.err(), ErrCanceled);
}

TEST(LauncherContext, DeadlineEndsTheContextWithDeadlineExceeded)
{
    // Taken before the context exists, so the 50 ms below are a true lower bound.
    const auto start = Clock::now();
    auto [ctx, cancel] = withTimeout(Context(), 50ms);
    ASSERT_TRUE(ctx.deadline());
    EXPECT_FALSE(ctx.err());
    EXPECT_EQ(ctx.wait(), ErrDeadlineExceeded);
    EXPECT_GE(Clock::now(), *ctx.deadline());
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
    EXPECT_EQ(ctx.cause(), ErrDeadlineExceeded);
    cancel(newError("too late"));
    EXPECT_EQ(ctx.err(), ErrDeadlineExceeded);

    // A child's deadline is never later than its parent's; the parent's end reaches it.
    auto [parent, cancelParent] = withTimeout(Context(), 30ms);
    auto [child, cancelChild] = withTimeout(parent, 1h);
    // The child asked for an hour but gets the parent's 30 ms.
    EXPECT_EQ(*child.deadline(), *parent.deadline());
    EXPECT_EQ(child.wait(), ErrDeadlineExceeded);

    auto [past, cancelPast] = withDeadline(Context(), Clock::now() - 1s);
    EXPECT_EQ(past.err(), ErrDeadlineExceeded);
    EXPECT_FALSE(Context().deadline());
}

TEST(LauncherSignal, WaitAnyAndSubscriptions)
{
    Signal a, b, c;
    int runs = 0;
    const uint64_t token = b.subscribe([&] { ++runs; });
    // Adds 100, so a run despite the unsubscribe would show up in the count.
    const uint64_t dropped = b.subscribe([&] { runs += 100; });
    b.unsubscribe(dropped);
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        b.close();
    });
    EXPECT_EQ(waitAny({&a, &b, &c}), 1u);
    // runs is a plain int changed on the closing thread; the join makes reading it sound.
    closer.join();
    EXPECT_EQ(runs, 1);
    EXPECT_NE(token, 0u);
    EXPECT_FALSE(b.close()) << "closed once";
    EXPECT_EQ(b.subscribe([&] { ++runs; }), 0u) << "a closed signal runs the subscriber at once";
    EXPECT_EQ(runs, 2);
    c.close();
    // Both c and b are closed; c stands at index 1, before b at 2.
    EXPECT_EQ(waitAny({&a, &c, &b}), 1u) << "the first closed one in the list";
    EXPECT_FALSE(a.waitFor(10ms));
    EXPECT_TRUE(c.waitFor(0ms));
}

}  // namespace
} // namespace context_test
}  // namespace launcher
