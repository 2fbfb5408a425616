/*
 * Gathers events under one mutex and turns runs of session output into a single "line" event.
 * `push` appends output to a text buffer behind a placeholder at the back of the list; the next
 * other event, or `take`, writes the text into it. A true result from `push` or `delivered` calls
 * for one round of `take`, then `delivered`.
 */
#include "event_queue.h"

#include <nlohmann/json.hpp>

namespace launcher {

namespace {

using json = nlohmann::json;

// The text of a worker event carrying a piece of the session's output.
bool outputPiece(std::string_view name, std::string_view data, std::string& text)
{
    // A cheap search spares most other events the JSON parse; the parsed "event" field decides.
    if (name != "worker" || data.find("\"line\"") == std::string_view::npos) {
        return false;
    }
    const json event = json::parse(data, nullptr, false);
    if (!event.is_object() || event.value("event", json()) != "line") {
        return false;
    }
    const auto piece = event.find("data");
    if (piece == event.end() || !piece->is_string()) {
        return false;
    }
    text = piece->get<std::string>();
    return true;
}

std::string outputEvent(const std::string& text)
{
    // With `replace`, bytes that are not valid UTF-8 become replacement characters; the default
    // handler would throw.
    return R"({"event":"line","data":)" + json(text).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

}  // namespace

// With limit 4, "ab\ncd" is first cut to "b\ncd", then to "cd".
std::string_view keptEnd(std::string_view text, size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    std::string_view end = text.substr(text.size() - limit);
    // The first line that starts within the end, unless the end is one unfinished line.
    if (const size_t newline = end.find('\n'); newline != std::string_view::npos && newline + 1 < end.size()) {
        return end.substr(newline + 1);
    }
    size_t at = 0;
    while (at < end.size() && (static_cast<unsigned char>(end[at]) & 0xC0) == 0x80) {
        ++at;  // a character's continuation bytes
    }
    return end.substr(at);
}

bool EventQueue::push(std::string_view name, std::string_view data)
{
    std::string text;
    const bool output = outputPiece(name, data, text);
    std::lock_guard lock(mu_);
    if (output) {
        if (!output_) {
            // Its data stays empty until the run closes, so it must remain the last element until
            // then.
            pending_.push_back({std::string(name), {}});
            output_ = true;
            outputText_.clear();
        }
        outputText_ += text;
        // Waiting for twice the limit spreads the cost of copying over many pieces.
        if (outputText_.size() > kept_ * 2) {
            outputText_ = std::string(keptEnd(outputText_, kept_));  // trimmed now and then, not for each piece
        }
    } else {
        if (output_) {
            pending_.back().data = outputEvent(std::string(keptEnd(outputText_, kept_)));
            output_ = false;
            outputText_.clear();
        }
        pending_.push_back({std::string(name), std::string(data)});
    }
    return !std::exchange(due_, true);
}

std::vector<EventQueue::Event> EventQueue::take()
{
    std::lock_guard lock(mu_);
    if (output_) {
        pending_.back().data = outputEvent(std::string(keptEnd(outputText_, kept_)));
        output_ = false;
        outputText_.clear();
    }
    // `due_` stays set, so a `push` before `delivered` returns false.
    return std::exchange(pending_, {});
}

bool EventQueue::delivered()
{
    std::lock_guard lock(mu_);
    due_ = !pending_.empty();
    return due_;
}

}  // namespace launcher
