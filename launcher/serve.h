// Answers of the launcher's local address space: the page's files and the music track, whichever
// transport carries them (the window's own address scheme, or the test shell's HTTP server).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace launcher {

// Header names compare without regard to letter case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name; empty when there is none.
std::string_view headerValue(const HeaderList& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    std::string path;  // without the query
    HeaderList headers;

    std::string_view header(std::string_view name) const { return headerValue(headers, name); }
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;
    std::string body;

    std::string_view header(std::string_view name) const { return headerValue(headers, name); }
    // Replaces every header of that name.
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);
};

// Status 404 with the text "404 page not found".
HttpResponse notFound();

// Seconds since 1970-01-01 00:00:00 UTC.
using UnixSeconds = int64_t;

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(UnixSeconds t);
// Reads the three date forms of HTTP/1.1 (IMF-fixdate, RFC 850 and asctime).
std::optional<UnixSeconds> parseHttpDate(std::string_view text);

// Content answered with the standard rules of static files: last-modified time and conditional
// requests (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range), byte
// ranges (one range as partial content, several as multipart/byteranges, none satisfiable as
// 416), and HEAD without a body.
struct StaticContent {
    std::string contentType;           // empty: no Content-Type header
    std::optional<UnixSeconds> modified;  // none: no Last-Modified, no date conditions
    int64_t size = 0;
    // Reads `length` bytes at `offset`; fewer bytes than asked is an error.
    std::function<Result<std::string>(int64_t offset, int64_t length)> read;
};
// Fills `response` (whose headers set so far are kept, unless a 304 or 416 drops them).
void serveContent(const HttpRequest& request, const StaticContent& content, HttpResponse& response);

// Random lower-case hexadecimal digits (multipart boundaries, names of temporary files).
std::string randomHex(size_t digits);

// One file of the page, built into the program.
struct PageFile {
    std::string_view path;  // relative to the page's folder, with "/" separators
    std::string_view data;
};
using PageFiles = std::span<const PageFile>;

// The page file that answers a request path: "/" is "index.html"; other paths name a file
// exactly. Null when no file answers.
const PageFile* findPageFile(PageFiles files, std::string_view requestPath);

// The content type of a page file, by its extension.
std::string_view pageContentType(std::string_view path);

// Answers a request with a page file.
HttpResponse servePageFile(const HttpRequest& request, const PageFile& file);

}  // namespace launcher
