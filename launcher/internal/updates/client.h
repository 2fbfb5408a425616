// The updater's HTTPS client. It speaks only HTTPS, only to the release hosts of the build's
// settings, follows redirects itself after checking where they lead, and binds every request
// and every read of a response to a cancellation context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "stream.h"

namespace launcher::updates {

inline const Error ErrInsecureURL = newError("updates require HTTPS without credentials or a custom port");
inline const Error ErrUntrustedHost = newError("update URL is outside GitHub release hosts");
inline const Error ErrTooManyRedirects = newError("too many update redirects");
inline const Error ErrMetadataTooLarge = newError("release metadata exceeds size limit");

// The time a connection (with its TLS handshake) and, once the request is sent, the response's
// headers may take.
inline constexpr int kConnectTimeoutSeconds = 15;
inline constexpr int kResponseHeaderTimeoutSeconds = 15;
// Requests in one redirect chain: at most 9 redirects are followed.
inline constexpr int kMaxRequestsPerChain = 10;

// A response whose status was not 200: "update request returned HTTP <status>".
class HTTPStatusError : public ErrorValue {
public:
    explicit HTTPStatusError(long status);
    long status() const { return status_; }

private:
    long status_;
};

// A client with its own connections, used by one thread at a time. Built by `releaseClient`.
class Client {
public:
    struct State;
    explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

// A new client: certificates checked against the build's authorities (the system's trusted
// roots in a release build), proxies taken from the environment, 15 seconds for a connection
// and for response headers, and no overall limit: the caller's context bounds each request.
Client releaseClient();

// A response with status 200 whose body is read through `body()`. The body's reads end with the
// request's context. Closing (or destroying) the response ends its transfer.
class Response {
public:
    virtual ~Response() = default;
    virtual Reader& body() = 0;
    virtual void close() = 0;
};

// Checks that a URL may be requested: HTTPS without user information or any port, to one of the
// four release hosts. A URL that does not parse fails with the parse error.
Error trustedURL(std::string_view url);

// GETs `url` with the updater's headers, following redirects that pass `trustedURL` while the
// chain has made fewer than 10 requests. A status other than 200 fails with HTTPStatusError.
// Errors of parsing, of the transport and of the context are returned as they come.
Result<std::unique_ptr<Response>> get(const Context& ctx, Client& client, std::string_view url);

// GETs `url` and reads its whole body, which may not be longer than `limit` bytes.
Result<std::string> fetchMetadata(const Context& ctx, Client& client, std::string_view url, int64_t limit);

}  // namespace launcher::updates
