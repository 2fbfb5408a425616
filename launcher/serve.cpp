/*
 * Turns a request and a description of some content into a complete HTTP answer held in memory.
 * servePageFile wraps a built-in file as StaticContent and hands it to serveContent, which sets
 * the descriptive headers, tests the preconditions, resolves the Range header and only then reads
 * bytes through the content's callback. Each early return leaves a finished answer behind, so
 * later steps run only while the request still calls for content. Header names are compared
 * without letter case, and httpDate and parseHttpDate convert between header text and whole
 * seconds, the precision at which the date conditions compare. No function here keeps state
 * between calls.
 */
#include "serve.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>

namespace launcher {

namespace {

// Folds ASCII letters only and ignores the locale, so header names and file extensions compare the
// same on every system.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first, which is what lets the loop index b with positions taken from a.
bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Strips only blanks and tabs, the optional whitespace of HTTP lists. The result is a view into
// the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// A whole non-negative decimal number.
std::optional<int64_t> decimal(std::string_view s)
{
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops quietly at the first character that is no digit, so the end pointer has to
    // be checked too: "12x" reads 12 but is refused. A number too large for int64_t sets ec, and a
    // leading minus is understood by from_chars, hence the test for negative values.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) {
        return std::nullopt;
    }
    return v;
}

// Sunday comes first because httpDate indexes this table with weekday::c_encoding, where Sunday is
// 0. The entries are string literals, so data() is null-terminated and can go to snprintf.
const std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
// The position plus one is the month number; Scanner::month and httpDate both depend on this
// order.
const std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads fixed fields from the front of a text.
class Scanner {
public:
    // Keeps only a view, so the scanned text must outlive the scanner.
    explicit Scanner(std::string_view s) : s_(s) {}

    bool literal(std::string_view text)
    {
        // A mismatch consumes nothing, which lets month and oneOf try one name after another at
        // the same position.
        if (!s_.starts_with(text)) {
            return false;
        }
        s_.remove_prefix(text.size());
        return true;
    }
    // Exactly `digits` digits; with `spacePadded`, a leading blank may stand for a zero.
    std::optional<int> number(size_t digits, bool spacePadded = false)
    {
        // Checked up front so that the loop can index freely. A failed read leaves the text where
        // it was.
        if (s_.size() < digits) {
            return std::nullopt;
        }
        int v = 0;
        for (size_t i = 0; i < digits; ++i) {
            const char c = s_[i];
            // Only the first position may be blank: " 6" gives 6, while "6 " is refused.
            if (c == ' ' && spacePadded && i == 0) {
                continue;
            }
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            v = v * 10 + (c - '0');
        }
        s_.remove_prefix(digits);
        return v;
    }
    std::optional<int> month()
    {
        // The comparison respects letter case, so "nov" is no month.
        for (size_t i = 0; i < kMonths.size(); ++i) {
            if (literal(kMonths[i])) {
                return static_cast<int>(i) + 1;
            }
        }
        return std::nullopt;
    }
    template <size_t N>
    bool oneOf(const std::array<std::string_view, N>& names)
    {
        for (std::string_view n : names) {
            if (literal(n)) {
                return true;
            }
        }
        return false;
    }
    // Callers ask this last, to refuse a date with anything left after it.
    bool done() const { return s_.empty(); }

private:
    std::string_view s_;
};

// Converts calendar fields in UTC to seconds since 1970. For 6 November 1994, 08:49:37, the date
// is day 9075, and 9075 * 86400 + 31777 gives 784111777.
std::optional<UnixSeconds> civilTime(int year, int month, int day, int hour, int minute, int second)
{
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // year_month_day accepts impossible dates when built, and ok() is what turns away 31 February
    // or day 0. Second 60 is let through for leap seconds and counts as the first second of the
    // next minute. Lower bounds need no test, because Scanner::number yields no negative value.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    return sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second;
}

// A stretch of the content given by its first byte and its length, whereas the header text names
// the first and last byte.
struct ByteRange {
    int64_t start = 0;
    int64_t length = 0;

    std::string contentRange(int64_t size) const
    {
        // The last byte is inclusive, hence the minus one: start 0 and length 100 of 1000 bytes
        // give "bytes 0-99/1000".
        return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
               std::to_string(size);
    }
};

// "ranges" with an empty list means that the whole content is to be sent; the other two outcomes
// lead to status 416, apart from the empty file that serveContent lets through.
enum class RangeOutcome { ranges, invalid, noOverlap };

// The ranges of a Range header "bytes=a-b, c-, -n" within content of `size` bytes. Ranges that
// begin past the end are left out; when only such ranges were asked for, none overlaps.
RangeOutcome parseRanges(std::string_view header, int64_t size, std::vector<ByteRange>& out)
{
    // No header is no error: the empty list makes serveContent send everything.
    if (header.empty()) {
        return RangeOutcome::ranges;
    }
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix)) {
        return RangeOutcome::invalid;
    }
    header.remove_prefix(prefix.size());
    // Remembers that a well-formed range was left out, which tells an unsatisfiable request from
    // one that named no range.
    bool noOverlap = false;
    for (;;) {
        const size_t comma = header.find(',');
        // When no comma is left, substr(0, npos) takes the rest of the header as the last item.
        const std::string_view item = trim(header.substr(0, comma));
        // Empty list items are skipped, so "bytes=0-1,,5-6" still holds two ranges.
        if (!item.empty()) {
            const size_t dash = item.find('-');
            if (dash == std::string_view::npos) {
                return RangeOutcome::invalid;
            }
            const std::string_view first = trim(item.substr(0, dash));
            const std::string_view last = trim(item.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                // The last n bytes.
                const std::optional<int64_t> n = decimal(last);
                if (!n) {
                    return RangeOutcome::invalid;
                }
                // A suffix longer than the content is cut to all of it: with size 1000, "-50"
                // starts at 950 and "-5000" starts at 0.
                r.start = size - std::min(*n, size);
                r.length = size - r.start;
                out.push_back(r);
            } else {
                const std::optional<int64_t> start = decimal(first);
                if (!start) {
                    return RangeOutcome::invalid;
                }
                // Starting at size is already past the end, because the last byte is size - 1.
                if (*start >= size) {
                    noOverlap = true;
                } else {
                    r.start = *start;
                    if (last.empty()) {
                        r.length = size - r.start;
                    } else {
                        const std::optional<int64_t> end = decimal(last);
                        // A range whose end lies before its start makes the whole header invalid,
                        // not just this item.
                        if (!end || *end < r.start) {
                            return RangeOutcome::invalid;
                        }
                        // An end past the content is cut to the last byte: "500-2000" of 1000
                        // bytes gives min(2000, 999) - 500 + 1 = 500 bytes.
                        r.length = std::min(*end, size - 1) - r.start + 1;
                    }
                    out.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        header.remove_prefix(comma + 1);
    }
    // One usable range is enough: for 1000 bytes, "bytes=1000-, 0-0" answers with the first byte,
    // while "bytes=1000-" alone overlaps nothing.
    return noOverlap && out.empty() ? RangeOutcome::noOverlap : RangeOutcome::ranges;
}

// Whether a list of entity tags ("a", W/"b", *) holds "*". The content has no tag of its own,
// so only "*" can match it.
bool listsAnyTag(std::string_view list)
{
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (trim(list.substr(0, comma)) == "*") {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

// "none" means that the header is absent or cannot be applied, so serveContent goes on to the next
// condition; "fails" is what stops the normal answer.
enum class Condition { none, holds, fails };

bool getOrHead(const HttpRequest& r)
{
    return r.method == "GET" || r.method == "HEAD";
}

// Any list without "*" fails, since the content has no tag that could equal a listed one.
Condition ifMatch(const HttpRequest& r)
{
    const std::string_view v = r.header("If-Match");
    if (v.empty()) {
        return Condition::none;
    }
    return listsAnyTag(v) ? Condition::holds : Condition::fails;
}

Condition ifUnmodifiedSince(const HttpRequest& r, const std::optional<UnixSeconds>& modified)
{
    const std::string_view v = r.header("If-Unmodified-Since");
    const std::optional<UnixSeconds> t = parseHttpDate(v);
    // A date that cannot be read counts as no condition at all, as does content without a
    // modification time.
    if (v.empty() || !modified || !t) {
        return Condition::none;
    }
    return *modified <= *t ? Condition::holds : Condition::fails;
}

// The sense is the reverse of If-Match: "*" fails because the content exists, and a list of tags
// holds because none of them can be its own.
Condition ifNoneMatch(const HttpRequest& r)
{
    const std::string_view v = r.header("If-None-Match");
    if (v.empty()) {
        return Condition::none;
    }
    return listsAnyTag(v) ? Condition::fails : Condition::holds;
}

Condition ifModifiedSince(const HttpRequest& r, const std::optional<UnixSeconds>& modified)
{
    const std::string_view v = r.header("If-Modified-Since");
    const std::optional<UnixSeconds> t = parseHttpDate(v);
    if (!getOrHead(r) || v.empty() || !modified || !t) {
        return Condition::none;
    }
    // "fails" means unchanged since the client's copy, which serveContent answers with 304.
    return *modified <= *t ? Condition::fails : Condition::holds;
}

// Whether a range request still applies: If-Range names the content's date (a tag never
// matches, the content has none).
Condition ifRange(const HttpRequest& r, const std::optional<UnixSeconds>& modified)
{
    const std::string_view v = r.header("If-Range");
    if (!getOrHead(r) || v.empty()) {
        return Condition::none;
    }
    // These tests come before the date is parsed, because a tag is a valid If-Range value that
    // simply cannot match here. Failing only drops the range; the request is then answered whole.
    if (v.starts_with('"') || v.starts_with("W/") || !modified) {
        return Condition::fails;
    }
    const std::optional<UnixSeconds> t = parseHttpDate(v);
    // The dates must be equal, not merely in order: any other time means that the client's partial
    // copy may belong to different content.
    return t && *t == *modified ? Condition::holds : Condition::fails;
}

// A 304 has no body, so the headers that describe one are dropped. Last-Modified, set earlier by
// serveContent, stays.
void notModified(HttpResponse& response)
{
    response.remove("Content-Type");
    response.remove("Content-Length");
    response.remove("Content-Encoding");
    response.status = 304;
    response.body.clear();
}

// Turns a partly prepared answer into a short text message. Any earlier length is removed because
// it described other content, and set replaces the earlier content type.
void plainError(HttpResponse& response, int status, std::string_view text)
{
    response.remove("Content-Length");
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.status = status;
    response.body = std::string(text) + "\n";
}

}  // namespace

std::string randomHex(size_t digits)
{
    static const char hex[] = "0123456789abcdef";
    std::random_device random;
    std::string s;
    for (size_t i = 0; i < digits; ++i) {
        // The low four bits pick one of the 16 digits, so each call of the generator yields one
        // character.
        s += hex[random() & 15];
    }
    return s;
}

std::string_view headerValue(const HeaderList& headers, std::string_view name)
{
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) {
            return value;
        }
    }
    return {};
}

// Removing first keeps at most one header of the name; the new one goes to the end of the list
// with the caller's spelling.
void HttpResponse::set(std::string_view name, std::string value)
{
    remove(name);
    headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::remove(std::string_view name)
{
    std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
}

HttpResponse notFound()
{
    HttpResponse r;
    plainError(r, 404, "404 page not found");
    return r;
}

std::string httpDate(UnixSeconds t)
{
    using namespace std::chrono;
    // Division truncates toward zero, so times before 1970 are shifted to round down: for t = -1,
    // (-1 - 86399) / 86400 is day -1, and the second of the day becomes 86399, or 23:59:59.
    const sys_days day{days(t >= 0 ? t / 86400 : (t - 86399) / 86400)};
    const int64_t secondOfDay = t - day.time_since_epoch().count() * 86400;
    const year_month_day date(day);
    const weekday wd(day);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
                  static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1].data(),
                  static_cast<int>(date.year()), static_cast<int>(secondOfDay / 3600),
                  static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
    return text;
}

std::optional<UnixSeconds> parseHttpDate(std::string_view text)
{
    // Reads "08:49:37". The outputs are written only when all five parts were read, and the ranges
    // of the values are left to civilTime.
    const auto clock = [](Scanner& s, int& h, int& m, int& sec) {
        const auto hh = s.number(2);
        const bool c1 = s.literal(":");
        const auto mm = s.number(2);
        const bool c2 = s.literal(":");
        const auto ss = s.number(2);
        if (!hh || !c1 || !mm || !c2 || !ss) {
            return false;
        }
        h = *hh;
        m = *mm;
        sec = *ss;
        return true;
    };
    int h = 0, m = 0, sec = 0;
    {
        // Sun, 06 Nov 1994 08:49:37 GMT
        Scanner s(text);
        // A long day name such as "Sunday" also begins with "Sun", but then fails on ", ", so that
        // form goes on to the next block. Every block starts a new scanner, because a failed
        // attempt may have consumed part of the text.
        if (s.oneOf(kDays) && s.literal(", ")) {
            const auto day = s.number(2);
            const bool b1 = s.literal(" ");
            const auto month = s.month();
            const bool b2 = s.literal(" ");
            const auto year = s.number(4);
            if (day && b1 && month && b2 && year && s.literal(" ") && clock(s, h, m, sec) && s.literal(" GMT") &&
                s.done()) {
                // Once the layout matches, this result is final: an impossible date gives no value
                // and the other forms are not tried.
                return civilTime(*year, *month, *day, h, m, sec);
            }
        }
    }
    {
        // Sunday, 06-Nov-94 08:49:37 GMT
        Scanner s(text);
        if (s.oneOf(kLongDays) && s.literal(", ")) {
            const auto day = s.number(2);
            const bool d1 = s.literal("-");
            const auto month = s.month();
            const bool d2 = s.literal("-");
            const auto year = s.number(2);
            if (day && d1 && month && d2 && year && s.literal(" ") && clock(s, h, m, sec) && s.literal(" GMT") &&
                s.done()) {
                // Two-digit years turn at 70: 94 is 1994, 70 is 1970 and 69 is 2069.
                return civilTime(*year < 70 ? 2000 + *year : 1900 + *year, *month, *day, h, m, sec);
            }
        }
    }
    {
        // Sun Nov  6 08:49:37 1994
        Scanner s(text);
        if (s.oneOf(kDays) && s.literal(" ")) {
            const auto month = s.month();
            const bool b1 = s.literal(" ");
            // This form pads the day with a blank, as in "Nov  6", where the first blank is the
            // separator and the second belongs to the number.
            const auto day = s.number(2, true);
            if (month && b1 && day && s.literal(" ") && clock(s, h, m, sec) && s.literal(" ")) {
                const auto year = s.number(4);
                if (year && s.done()) {
                    return civilTime(*year, *month, *day, h, m, sec);
                }
            }
        }
    }
    return std::nullopt;
}

void serveContent(const HttpRequest& request, const StaticContent& content, HttpResponse& response)
{
    // Set before the conditions are tested, so that a 304 or 412 carries the date as well.
    if (content.modified) {
        response.set("Last-Modified", httpDate(*content.modified));
    }
    if (!content.contentType.empty()) {
        response.set("Content-Type", content.contentType);
    }

    // Preconditions, in the order of RFC 9110 section 13.2.2.
    Condition c = ifMatch(request);
    // If-Unmodified-Since counts only when If-Match is absent; a matching If-Match overrides it.
    if (c == Condition::none) {
        c = ifUnmodifiedSince(request, content.modified);
    }
    if (c == Condition::fails) {
        response.status = 412;
        response.body.clear();
        return;
    }
    switch (ifNoneMatch(request)) {
    case Condition::fails:
        // For GET and HEAD the client's copy is still good, which is a 304; for other methods the
        // failed condition refuses the request.
        if (getOrHead(request)) {
            notModified(response);
        } else {
            response.status = 412;
            response.body.clear();
        }
        return;
    // If-Modified-Since is looked at only without If-None-Match. A tag list that holds therefore
    // leads to a full answer, whatever the date says.
    case Condition::none:
        if (ifModifiedSince(request, content.modified) == Condition::fails) {
            notModified(response);
            return;
        }
        break;
    case Condition::holds:
        break;
    }
    std::string_view rangeHeader = request.header("Range");
    if (!rangeHeader.empty() && ifRange(request, content.modified) == Condition::fails) {
        // Forgetting the range here makes parseRanges return an empty list, and the content goes
        // out whole with status 200.
        rangeHeader = {};
    }

    const int64_t size = content.size;
    std::vector<ByteRange> ranges;
    switch (parseRanges(rangeHeader, size, ranges)) {
    case RangeOutcome::ranges:
        break;
    case RangeOutcome::noOverlap:
        if (size == 0) {
            // An empty file answers whole: clients that ask every request for a range get it.
            ranges.clear();
            break;
        }
        // Tells the client the real size, so that it can ask again within it. plainError leaves
        // this header in place.
        response.set("Content-Range", "bytes */" + std::to_string(size));
        plainError(response, 416, "invalid range: failed to overlap");
        return;
    case RangeOutcome::invalid:
        plainError(response, 416, "invalid range");
        return;
    }
    int64_t asked = 0;
    for (const ByteRange& r : ranges) {
        asked += r.length;
    }
    // Overlapping ranges could add up to more than the file: for 10 bytes, "0-9,0-0" asks for 11
    // and gets the plain 10.
    if (asked > size) {
        ranges.clear();  // more than the whole content: answered whole
    }

    const bool head = request.method == "HEAD";
    // Appends one stretch of the content to out. On failure it has already written the 500 answer,
    // so the caller must return at once without touching the response. HEAD never reads content.
    const auto readInto = [&](std::string& out, int64_t offset, int64_t length) {
        if (head || length == 0) {
            return true;
        }
        auto [bytes, err] = content.read(offset, length);
        // Checked against the exact length, since Content-Length and Content-Range promise that
        // many bytes.
        if (err || static_cast<int64_t>(bytes.size()) != length) {
            plainError(response, 500, err ? err.message() : "short read");
            return false;
        }
        out += bytes;
        return true;
    };

    std::string body;
    int64_t sendSize = size;
    int status = 200;
    if (ranges.size() == 1) {
        status = 206;
        sendSize = ranges[0].length;
        response.set("Content-Range", ranges[0].contentRange(size));
        if (!readInto(body, ranges[0].start, ranges[0].length)) {
            return;
        }
    } else if (ranges.size() > 1) {
        status = 206;
        // The separator is random so that it is very unlikely to occur in the content itself.
        const std::string b = randomHex(60);
        for (size_t i = 0; i < ranges.size(); ++i) {
            // The line break before a separator belongs to the separator, so the first part, which
            // follows nothing, goes without it.
            body += (i == 0 ? "--" : "\r\n--") + b + "\r\n";
            body += "Content-Range: " + ranges[i].contentRange(size) + "\r\n";
            if (!content.contentType.empty()) {
                body += "Content-Type: " + content.contentType + "\r\n";
            }
            body += "\r\n";
            if (head) {
                body.append(static_cast<size_t>(ranges[i].length), '\0');  // counted, never sent
            } else if (!readInto(body, ranges[i].start, ranges[i].length)) {
                return;
            }
        }
        body += "\r\n--" + b + "--\r\n";
        // The size includes the separators and part headers, not just the ranges asked for. That
        // is why HEAD builds the parts too.
        sendSize = static_cast<int64_t>(body.size());
        response.set("Content-Type", "multipart/byteranges; boundary=" + b);
    } else if (!readInto(body, 0, size)) {
        return;
    }
    response.set("Accept-Ranges", "bytes");
    // With a content encoding set by the caller, size need not be the number of bytes sent, so no
    // length is claimed.
    if (response.header("Content-Encoding").empty()) {
        response.set("Content-Length", std::to_string(sendSize));
    }
    response.status = status;
    // HEAD keeps the headers and length worked out above and loses only the body.
    response.body = head ? std::string() : std::move(body);
}

// The result points into the caller's table. The path is compared as it stands, with no decoding
// and no index page for folders other than the root.
const PageFile* findPageFile(PageFiles files, std::string_view requestPath)
{
    if (!requestPath.starts_with('/')) {
        return nullptr;
    }
    requestPath.remove_prefix(1);
    if (requestPath.empty()) {
        requestPath = "index.html";
    }
    for (const PageFile& f : files) {
        if (f.path == requestPath) {
            return &f;
        }
    }
    return nullptr;
}

std::string_view pageContentType(std::string_view path)
{
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
    };
    const size_t dot = path.rfind('.');
    // A slash after the last dot means that the dot belongs to a folder name, as in "v1.2/readme",
    // which has no extension.
    if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
        std::string ext(path.substr(dot));
        // Lets "LOGO.PNG" find the entry for ".png".
        std::transform(ext.begin(), ext.end(), ext.begin(), lower);
        for (const auto& [e, type] : kTypes) {
            if (e == ext) {
                return type;
            }
        }
    }
    return "application/octet-stream";
}

HttpResponse servePageFile(const HttpRequest& request, const PageFile& file)
{
    HttpResponse response;
    StaticContent content;
    content.contentType = std::string(pageContentType(file.path));
    content.size = static_cast<int64_t>(file.data.size());
    // The callback copies the view, not the bytes, so the file's data must stay in place while
    // serveContent runs. No modification time is set, so the date conditions do not apply and any
    // If-Range on a GET or HEAD leads to the whole file.
    content.read = [data = file.data](int64_t offset, int64_t length) -> Result<std::string> {
        return {std::string(data.substr(static_cast<size_t>(offset), static_cast<size_t>(length))), {}};
    };
    serveContent(request, content, response);
    return response;
}

}  // namespace launcher
