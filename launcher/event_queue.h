// The events on their way to the page, held by a shell between the page's frames.
//
// A game may write far faster than the page can show: handed on one by one, each piece of its
// output would be a script of its own for the web view to run, and those it cannot run at once
// pile up in both processes. Here the output that comes between two deliveries is merged into one
// piece, of which only the end that the page keeps is held, and the shell hands the page what was
// gathered once per frame, and only after the page has taken the delivery before it. The other
// events keep their order among the output.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher {

class EventQueue {
public:
    struct Event {
        std::string name;
        std::string data;  // JSON text; empty for an event without argument
    };

    // How much of the session's output the page keeps, in bytes: a merged piece holds no more.
    static constexpr size_t kKeptOutput = 64 * 1024;
    // A frame of the page, in milliseconds: a shell hands it events at most once per frame.
    static constexpr unsigned kFrameMs = 16;

    explicit EventQueue(size_t keptOutput = kKeptOutput) : kept_(keptOutput) {}

    // Adds an event (any thread). True when the shell is to deliver: none was due before.
    bool push(std::string_view name, std::string_view data);
    // The events to deliver now, in order, the output between other events merged into one
    // "line" event (the delivery is due until `delivered`).
    std::vector<Event> take();
    // The page has taken the delivery. True when more has come meanwhile: another is due.
    bool delivered();

private:
    std::mutex mu_;
    const size_t kept_;
    // The events gathered; `output` marks the last one as merged output, whose text is
    // `outputText` until it is taken.
    std::vector<Event> pending_;
    bool output_ = false;
    std::string outputText_;
    bool due_ = false;
};

// The end of `text` within `limit` bytes: from the start of a line where one starts in that
// end, else from the start of a character.
std::string_view keptEnd(std::string_view text, size_t limit);

}  // namespace launcher
