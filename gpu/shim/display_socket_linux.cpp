// The display's socket asked on Linux: the local socket of display N is the abstract name
// "/tmp/.X11-unix/XN" (which the X library tries first) and the file of that name; a display on
// another host listens on TCP port 6000 + N.
#include "shim/display_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Frontend {

namespace {

// What one connection attempt found.
DisplaySocket Connected(int fd, const sockaddr* address, socklen_t length, int limit_ms) {
    // A failed socket() says nothing about the server, so it must not count as a refusal; there is
    // no descriptor to close either.
    if (fd < 0) {
        return DisplaySocket::Unknown;
    }
    DisplaySocket found = DisplaySocket::Unknown;
    if (connect(fd, address, length) == 0) {
        found = DisplaySocket::Listening;
    } else if (errno == ECONNREFUSED || errno == ENOENT) {
        // ENOENT comes from the file form of the local socket when no file of that name exists;
        // ECONNREFUSED means that the name or port has no listener behind it.
        found = DisplaySocket::Refused;
    } else if (errno == EAGAIN) {
        // A local server's queue of connections it has not taken yet is full: it is there, and
        // stopped or busy.
        found = DisplaySocket::Listening;
    } else if (errno == EINPROGRESS) {
        // The sockets are non-blocking, so a network connection usually ends up here. POLLOUT
        // reports that the attempt has finished, not that it worked; SO_ERROR holds the outcome.
        // If the wait times out or fails, the result stays Unknown.
        pollfd ready{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        if (poll(&ready, 1, limit_ms) == 1 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0) {
            found = error == 0              ? DisplaySocket::Listening
                    : error == ECONNREFUSED ? DisplaySocket::Refused
                                            : DisplaySocket::Unknown;
        }
    }
    close(fd);
    return found;
}

// Tries the abstract name, then the file. A listener at either settles it. Refused needs both to
// refuse, because an Unknown replaces the initial value and a later refusal does not put it back.
DisplaySocket ProbeLocal(const std::string& number) {
    const std::string path = "/tmp/.X11-unix/X" + number;
    DisplaySocket found = DisplaySocket::Refused;
    for (const bool abstract : {true, false}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An abstract name starts with a zero byte, which the cleared sun_path already holds, so
        // the text begins at index 1.
        const std::size_t at = abstract ? 1 : 0;
        if (at + path.size() >= sizeof(address.sun_path)) {
            return DisplaySocket::Unknown;
        }
        std::memcpy(address.sun_path + at, path.data(), path.size());
        // The length of an abstract name must be exact, since trailing bytes would count as part
        // of the name; the file form counts its terminating zero instead. For display 0 the path
        // has 17 bytes, so both forms add 18 to the offset of sun_path.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at +
                                                   path.size() + (abstract ? 0 : 1));
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const DisplaySocket one =
            Connected(fd, reinterpret_cast<const sockaddr*>(&address), length, 0);
        if (one == DisplaySocket::Listening) {
            return one;
        }
        if (one == DisplaySocket::Unknown) {
            found = one;
        }
    }
    return found;
}

DisplaySocket ProbeTcp(const std::string& host, const std::string& number, int limit_ms) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    // The caller has checked for one to six digits, so stoi cannot throw; display 1 gives port
    // 6001.
    const std::string port = std::to_string(6000 + std::stoi(number));
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses) != 0) {
        return DisplaySocket::Unknown;
    }
    // Listening at any of the host's addresses; refused only when every one refused.
    DisplaySocket found = DisplaySocket::Refused;
    for (const addrinfo* at = addresses; at != nullptr; at = at->ai_next) {
        const int fd = socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const DisplaySocket one = Connected(fd, at->ai_addr, at->ai_addrlen, limit_ms);
        if (one == DisplaySocket::Listening) {
            // Leaves the loop instead of returning, so that the address list is still freed.
            found = one;
            break;
        }
        if (one == DisplaySocket::Unknown) {
            found = one;
        }
    }
    freeaddrinfo(addresses);
    return found;
}

} // namespace

DisplaySocket ProbeDisplaySocket(std::string_view name, std::chrono::milliseconds limit) {
    // [protocol/][host]:number[.screen]
    std::string_view protocol;
    if (const std::size_t slash = name.find('/'); slash != std::string_view::npos) {
        protocol = name.substr(0, slash);
        name.remove_prefix(slash + 1);
    }
    const std::size_t colon = name.rfind(':');
    if (colon == std::string_view::npos || (colon > 0 && name[colon - 1] == ':')) {
        return DisplaySocket::Unknown; // no number, or a DECnet name ("host::0")
    }
    const std::string_view host = name.substr(0, colon);
    std::string_view number = name.substr(colon + 1);
    // Drops the screen: "0.1" becomes "0". Without a dot, find gives npos and substr keeps the
    // whole text.
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.size() > 6 ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
        return DisplaySocket::Unknown;
    }
    // A protocol outranks the host: "tcp/unix:0" asks a host called unix over the network, while
    // "unix/host:0" asks the local socket and ignores the host.
    const bool local = protocol == "unix" || protocol == "local" ||
                       (protocol.empty() && (host.empty() || host == "unix"));
    if (local) {
        return ProbeLocal(std::string{number});
    }
    if (!protocol.empty() && protocol != "tcp" && protocol != "inet" && protocol != "inet6") {
        return DisplaySocket::Unknown;
    }
    return ProbeTcp(host.empty() ? "localhost" : std::string{host}, std::string{number},
                    static_cast<int>(limit.count()));
}

} // namespace Frontend
