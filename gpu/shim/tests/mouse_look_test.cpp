// The mouse-look filter that turns captured mouse motion into a right-stick sample, over
// synthetic times, and the capture rule.
#include <vector>

#include <gtest/gtest.h>

#include "shim/window.h"

namespace mouse_look_test {
namespace {

using Ps4Mouse::Input;

struct Step {
    double motion_x, motion_y; // added before the update
    double now;
    int sensitivity;
    bool invert_y;
    int want_x, want_y;
};

// Starts captured at t = 1 s and runs the steps. Expected axes: with 10 px over 10 ms the
// smoothed velocity is (1 - e^-0.4) x 1000 px/s = 329.68 px/s; the stick takes velocity x
// sensitivity x 0.08 / 100, around 128.
TEST(MouseLook, FilterOverSyntheticTimes) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"motion", {{10, -5, 1.01, 100, false, 154, 115}}},
        {"inverted y", {{10, -5, 1.01, 100, true, 154, 141}}},
        {"sensitivity raised to 10", {{10, -5, 1.01, 1, false, 131, 127}}},
        {"sensitivity cut to 500", {{10, -5, 1.01, 2000, false, 255, 62}}},
        {"motion sum clamped", {{1e6, -1e6, 1.01, 100, false, 255, 0}}},
        {"gap over 0.25 s recentres", {{10, -5, 1.01, 100, false, 154, 115},
                                       {10, -5, 1.27, 100, false, 128, 128}}},
        // The second update sees no time pass: nothing changes, the motion stays for the next.
        {"clock not advancing", {{10, -5, 1.01, 100, false, 154, 115},
                                 {10, -5, 1.01, 100, false, 154, 115}}},
        // No motion: the velocity decays by e^-0.4 per 10 ms.
        {"decay", {{10, -5, 1.01, 100, false, 154, 115}, {0, 0, 1.02, 100, false, 146, 119}}},
    };
    for (const Case& c : cases) {
        Input input;
        input.Reset(true, 1.0);
        for (const Step& step : c.steps) {
            input.AddMotion(step.motion_x, step.motion_y);
            input.Update(step.now, step.sensitivity, step.invert_y);
            const auto sample = input.GetSample();
            EXPECT_EQ(sample.x, step.want_x) << c.name << " at " << step.now;
            EXPECT_EQ(sample.y, step.want_y) << c.name << " at " << step.now;
        }
    }
}

// The pump sleeps until the next event only while the mouse rests; a motion that ends such a
// sleep moves the stick as one right after a regular update would.
TEST(MouseLook, RestAndSettleAfterASleep) {
    Input input;
    input.Reset(true, 1.0);
    EXPECT_TRUE(input.AtRest());
    input.AddMotion(10, -5);
    EXPECT_FALSE(input.AtRest()) << "motion gathered";
    input.Update(1.01, 100, false);
    EXPECT_FALSE(input.AtRest()) << "the stick is deflected";
    input.Settle(1.02);
    EXPECT_EQ(input.GetSample().x, 154) << "settling leaves a moving stick alone";
    // Decayed under the dead band: at rest.
    input.Update(1.2, 100, false);
    ASSERT_TRUE(input.AtRest());
    // A sleep of 40 ms, then a motion 10 ms after the wake-up: as "motion" above.
    input.Settle(1.24);
    input.AddMotion(10, -5);
    input.Update(1.25, 100, false);
    EXPECT_EQ(input.GetSample().x, 154);
    EXPECT_EQ(input.GetSample().y, 115);
}

TEST(MouseLook, ButtonsAndMotionWithoutCapture) {
    Input input;
    input.Reset(true, 1.0);
    input.SetButton(1u << 1, true);
    input.SetButton(1u << 0, true);
    input.SetButton(1u << 0, false);
    input.Update(1.5, 100, false); // a gap keeps the buttons while captured
    EXPECT_EQ(input.GetSample().buttons, 2u);

    input.Reset(false, 2.0);
    input.SetButton(1u << 0, true);
    input.AddMotion(50, 50);
    input.Update(2.01, 100, false);
    const auto sample = input.GetSample();
    EXPECT_EQ(sample.x, 128);
    EXPECT_EQ(sample.y, 128);
    EXPECT_EQ(sample.buttons, 0u);
}

TEST(MouseLook, CaptureWantsEveryCondition) {
    EXPECT_TRUE(Ps4Mouse::WantsCapture(true, false, false, true, true));
    struct Case {
        bool enabled, released, blocked, event_focus, native_focus;
    };
    for (const Case& c : {Case{false, false, false, true, true}, Case{true, true, false, true, true},
                          Case{true, false, true, true, true}, Case{true, false, false, false, true},
                          Case{true, false, false, true, false}}) {
        EXPECT_FALSE(Ps4Mouse::WantsCapture(c.enabled, c.released, c.blocked, c.event_focus,
                                            c.native_focus));
    }
}

} // namespace
} // namespace mouse_look_test
