// The events on their way to the page: output merged between deliveries and bounded to its end,
// the other events in order among it, and a delivery due only once until it is taken.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "event_queue.h"

namespace launcher {
namespace {

using json = nlohmann::json;

// Builds a worker output event as JSON text. dump() writes the keys sorted, data before event,
// while the merged event below is expected with event first, so merged text is not simply the
// pushed text.
std::string line(const std::string& text)
{
    return json{{"event", "line"}, {"data", text}}.dump();
}

TEST(EventQueueTest, OutputIsMergedBetweenOtherEventsInOrder)
{
    EventQueue queue;
    EXPECT_TRUE(queue.push("worker", R"({"event":"started","data":{"mode":"play"}})")) << "the first is due";
    EXPECT_FALSE(queue.push("worker", line("a\n")));
    EXPECT_FALSE(queue.push("worker", line("b\n")));
    EXPECT_FALSE(queue.push("update", R"({"state":"idle"})"));
    EXPECT_FALSE(queue.push("worker", line("c\n")));
    EXPECT_FALSE(queue.push("worker", R"({"event":"done","data":[0,"play",false]})"));
    // Six pushes become five events: started, a and b as one, update, c, done. The update between
    // b and c ends the merging, since joining c to the earlier output would move it ahead of the
    // update.
    const std::vector<EventQueue::Event> events = queue.take();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1].data, R"({"event":"line","data":"a\nb\n"})");
    EXPECT_EQ(events[2].name, "update");
    EXPECT_EQ(json::parse(events[3].data)["data"], "c\n");
    EXPECT_EQ(events[4].data, R"({"event":"done","data":[0,"play",false]})");
    EXPECT_FALSE(queue.delivered()) << "nothing came meanwhile";
    EXPECT_TRUE(queue.push("close-requested", "")) << "due again once delivered";
    EXPECT_FALSE(queue.push("worker", line("d\n")));
    queue.take();
    // The take() above began a delivery that lasts until delivered(), so this push only waits in
    // the queue.
    EXPECT_FALSE(queue.push("worker", line("e\n"))) << "while a delivery is under way none more is due";
    EXPECT_TRUE(queue.delivered()) << "what came meanwhile is due";
}

TEST(EventQueueTest, AFloodKeepsOnlyTheEndThePageKeeps)
{
    EventQueue queue(1000);
    for (int i = 0; i < 100000; ++i) {
        queue.push("worker", line("line " + std::to_string(i) + "\n"));
    }
    // No take() ran during the pushes, so all the output is one event. The last lines have 11
    // bytes each: 90 of them, 990 bytes, fit in 1000, and a cut at exactly 1000 would begin inside
    // a line.
    const std::vector<EventQueue::Event> events = queue.take();
    ASSERT_EQ(events.size(), 1u);
    const std::string text = json::parse(events[0].data)["data"];
    EXPECT_LE(text.size(), 1000u);
    EXPECT_TRUE(text.starts_with("line ")) << "from the start of a line";
    EXPECT_TRUE(text.ends_with("line 99999\n"));
}

TEST(EventQueueTest, KeptEndStartsAtALineOrACharacter)
{
    const struct {
        std::string text;
        size_t limit;
        std::string kept;
    } cases[] = {
        {"short", 10, "short"},
        {"first\nsecond\n", 9, "second\n"},
        {"one unfinished line", 4, "line"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},  // not inside a character
        {"ab\n", 1, "\n"},                             // the end is the newline itself
    };
    // The last 9 bytes of the second text begin with the t of first, so the cut moves on to
    // second. The last 3 bytes of the fourth begin in the middle of a two-byte character, which is
    // dropped.
    for (const auto& c : cases) {
        EXPECT_EQ(keptEnd(c.text, c.limit), c.kept) << c.text;
    }
}

}  // namespace
}  // namespace launcher
