// Test helper: an X display of the test's own, which DISPLAY=:N names. Each connection made to it
// is silent, refused, or relayed to the display the test runs under (whole, or cut once the
// server's connection set-up has passed through, or with that set-up held back a while), so that
// a display that never answers, answers slowly, or goes away at a chosen moment is had at will.
// The display as a whole can stall as a server grab stalls it, at once or at a chosen request of
// any client, for a while or for good, and can end as a server that ends.
// It listens on the abstract socket that Xlib tries first for :N, of a number nobody uses, so
// nothing is made on disk but a private authority file with the real display's cookie under :N.
// While it lives it keeps a connection of its own to the real display: an X server resets when its
// last client leaves and drops the connections made meanwhile, which would shift the connections
// counted here. A connection counts once its client sends something (every X client begins with
// its set-up): one that only asks whether the socket is there, and leaves, counts for nothing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace shim_test {

class FakeDisplay {
public:
    enum class Connection {
        Relay,            // passed through whole
        Silent,           // accepted, never answered
        Refuse,           // closed as soon as its client speaks
        CloseAfterSetup,  // relayed until the server's set-up reply has passed, then closed
        SlowSetup,        // relayed, the server's set-up reply held back for `slow`
    };

    // Connection k behaves as `first[k]`, every later one as `then`.
    explicit FakeDisplay(std::vector<Connection> first, Connection then = Connection::Relay,
                         std::chrono::milliseconds slow = std::chrono::milliseconds{0})
        : plan{std::move(first)}, rest{then}, delay{slow}, keeper{XOpenDisplay(nullptr)} {
        if (keeper == nullptr) {
            problem = std::string("cannot open the test's own display ") + (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(none)");
        }
        // From 2000 up: numbers below are left to xvfb-run -a and to tests that name a display
        // nobody has. The number stays this display's until it is destroyed, also once its
        // server has ended (End): a fake display of another test started meanwhile would answer
        // in its place where a run is to find nothing listening.
        for (int number = 2000 + static_cast<int>(getpid() % 4000); number < 9000 && listener < 0; ++number) {
            const int held = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un name{};
            const socklen_t name_length = ReservationAddress(number, name);
            if (bind(held, reinterpret_cast<sockaddr*>(&name), name_length) != 0) {
                if (held < 0 && problem.empty()) problem = std::string("no socket: ") + std::strerror(errno);
                close(held);
                continue;
            }
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            const socklen_t length = SocketAddress(number, true, address);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 16) == 0 &&
                !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
                listener = fd;
                reservation = held;
                display_number = number;
            } else {
                if (fd < 0 && problem.empty()) problem = std::string("no socket: ") + std::strerror(errno);
                close(fd);
                close(held);
            }
        }
        if (listener < 0 && problem.empty()) problem = "no free display number";
        WriteAuthority();
        server = std::thread{[this] { Serve(); }};
    }

    ~FakeDisplay() {
        stopping.store(true);
        server.join();
        if (listener >= 0) {
            close(listener);
        }
        if (reservation >= 0) {
            close(reservation);
        }
        if (keeper != nullptr) {
            XCloseDisplay(keeper);
        }
        std::error_code ignored;
        std::filesystem::remove(authority, ignored);
    }

    FakeDisplay(const FakeDisplay&) = delete;
    FakeDisplay& operator=(const FakeDisplay&) = delete;

    bool Ready() const {
        return listener >= 0 && keeper != nullptr;
    }
    // Why it is not ready, for a failed check.
    const std::string& Problem() const {
        return problem;
    }
    std::string Name() const {
        return ":" + std::to_string(display_number);
    }
    // DISPLAY and XAUTHORITY for a process that uses it.
    std::vector<std::string> Environment() const {
        return {"DISPLAY=" + Name(), "XAUTHORITY=" + authority.string()};
    }
    // The connections whose clients have spoken so far.
    int Connections() const {
        return accepted.load();
    }

    using Clock = std::chrono::steady_clock;
    // Where a stall may begin: a request's major opcode (CreateWindow 1, GetWindowAttributes 3,
    // GetGeometry 14, QueryTree 15, PutImage 72, ...), or a connection's set-up.
    static constexpr int SetUp = -1;
    static constexpr std::chrono::milliseconds ForGood{std::chrono::hours{24}};

    // From the moment a client sends the next request `request` (after this call), nothing passes
    // either way on any connection for `time`, that request included, as under another client's
    // grab of the server: the clients' data piles up unread, their writes block once the socket is
    // full, and new connections wait for their set-up. Then everything held passes on.
    void StallAt(int request, std::chrono::milliseconds time) {
        std::lock_guard lock{stall_mutex};
        stall_at = request;
        stall_time = time;
    }
    // The same from now on, for good.
    void Stall() {
        std::lock_guard lock{stall_mutex};
        BeginStall(ForGood);
    }
    // The stall under way ends now.
    void Release() {
        std::lock_guard lock{stall_mutex};
        stalled_until = Clock::now();
    }
    // When the last stall began; none before one did.
    std::optional<Clock::time_point> StallBegan() const {
        std::lock_guard lock{stall_mutex};
        return began;
    }
    // The server ends: every connection is cut, and the socket refuses new ones. Returns once done.
    void End() {
        ending.store(true);
        while (!ended.load() && !stopping.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }

private:
    struct Link {
        int client = -1;
        int server = -1;  // -1: not relayed (yet)
        bool counted = false;  // its client sent its first bytes, and it has its behaviour
        Connection behaviour = Connection::Relay;
        // The client's requests read but not passed on yet, and how far they are known: whether
        // the set-up has passed, and how much of the request under way is still to pass.
        std::vector<char> requests;
        bool set_up = false;
        bool big_endian = false;
        std::size_t left = 0;
        std::vector<char> setup;  // the server's set-up reply as far as it came
        std::size_t setup_size = 0;  // its whole size, once its header is in
        std::chrono::steady_clock::time_point held_until{};
        bool done = false;
    };

    // Under stall_mutex.
    void BeginStall(std::chrono::milliseconds time) {
        began = Clock::now();
        stalled_until = *began + time;
    }

    bool Passing() const {
        std::lock_guard lock{stall_mutex};
        return Clock::now() >= stalled_until;
    }

    // Whether the request begins the stall the test armed; it then does.
    bool StallsAt(int request) {
        std::lock_guard lock{stall_mutex};
        if (stall_at != request) {
            return false;
        }
        stall_at.reset();
        BeginStall(stall_time);
        return true;
    }

    // The abstract name that holds display number `number` for a fake display of any test.
    static socklen_t ReservationAddress(int number, sockaddr_un& address) {
        const std::string name = "vardenne-fake-display-number-" + std::to_string(number);
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    }
    static socklen_t SocketAddress(int number, bool abstract, sockaddr_un& address) {
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        const std::size_t at = abstract ? 1 : 0;
        std::memcpy(address.sun_path + at, path.data(), path.size());
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
    }

    // The display the test runs under (":99" from xvfb-run).
    static int RealDisplay() {
        const char* name = std::getenv("DISPLAY");
        return name != nullptr && name[0] == ':' ? std::atoi(name + 1) : -1;
    }

    static int ConnectToReal() {
        const int number = RealDisplay();
        for (const bool abstract : {true, false}) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            const socklen_t length = SocketAddress(number, abstract, address);
            if (number >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
                return fd;
            }
            close(fd);
        }
        return -1;
    }

    // The real display's authority records again under this display's number: big-endian 16-bit
    // lengths before the address, the number, the name and the data of each record.
    void WriteAuthority() {
        const char* from = std::getenv("XAUTHORITY");
        std::ifstream in{from != nullptr ? from : ""};
        const std::string bytes{std::istreambuf_iterator<char>{in}, {}};
        std::string out;
        std::size_t at = 0;
        const auto field = [&bytes, &at](std::string& value) {
            if (at + 2 > bytes.size()) {
                return false;
            }
            const std::size_t size = static_cast<unsigned char>(bytes[at]) * 256u + static_cast<unsigned char>(bytes[at + 1]);
            if (at + 2 + size > bytes.size()) {
                return false;
            }
            value = bytes.substr(at + 2, size);
            at += 2 + size;
            return true;
        };
        const auto put = [&out](const std::string& value) {
            out += static_cast<char>(value.size() >> 8);
            out += static_cast<char>(value.size() & 0xFF);
            out += value;
        };
        while (at + 2 <= bytes.size()) {
            const std::string family = bytes.substr(at, 2);
            at += 2;
            std::string address, number, name, data;
            if (!field(address) || !field(number) || !field(name) || !field(data)) {
                break;
            }
            if (number == std::to_string(RealDisplay())) {
                out += family;
                put(address);
                put(std::to_string(display_number));
                put(name);
                put(data);
            }
        }
        authority = std::filesystem::temp_directory_path() /
                    ("vardenne-fake-display-" + std::to_string(getpid()) + "-" + std::to_string(display_number));
        // The cookie is the real display's: readable by this user only.
        const int fd = open(authority.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t written = write(fd, out.data(), out.size());
            close(fd);
        }
    }

    Connection BehaviourOf(int index) const {
        return index < static_cast<int>(plan.size()) ? plan[static_cast<std::size_t>(index)] : rest;
    }

    void Accept(std::vector<Link>& links) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            Link link;
            link.client = client;
            links.push_back(std::move(link));
        }
    }

    // The client's first bytes came: the connection counts, and behaves as planned. False when it
    // ends here.
    bool Begin(Link& link) {
        link.counted = true;
        link.behaviour = BehaviourOf(accepted.fetch_add(1));
        return link.behaviour != Connection::Refuse;
    }

    static bool Relayed(const Link& link) {
        return link.counted && link.behaviour != Connection::Silent;
    }

    // A peer that left fails the write, never ends the test by SIGPIPE.
    static bool WriteAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    static bool Forward(int from, int to) {
        char buffer[65536];
        const ssize_t n = read(from, buffer, sizeof(buffer));
        return n > 0 && WriteAll(to, buffer, static_cast<std::size_t>(n));
    }

    static std::size_t Word16(const Link& link, const unsigned char* at) {
        return link.big_endian ? at[0] * 256u + at[1] : at[1] * 256u + at[0];
    }
    static std::size_t Word32(const Link& link, const unsigned char* at) {
        return link.big_endian ? Word16(link, at) * 65536u + Word16(link, at + 2)
                               : Word16(link, at + 2) * 65536u + Word16(link, at);
    }

    // Passes the client's requests on to the server, up to one that begins a stall (held, with
    // what follows it, until the stall is over); false when the connection ends here.
    bool PassRequests(Link& link) {
        const std::vector<char>& data = link.requests;
        std::size_t pass = 0;
        while (pass < data.size() && Passing()) {
            if (link.left > 0) {
                const std::size_t n = std::min(link.left, data.size() - pass);
                pass += n;
                link.left -= n;
                continue;
            }
            // A request (or the set-up) begins here; its size is in its header, in 4-byte units.
            const std::size_t have = data.size() - pass;
            const auto* at = reinterpret_cast<const unsigned char*>(data.data() + pass);
            int request = SetUp;
            std::size_t size = 0;
            if (!link.set_up) {
                if (have < 12) {
                    break;
                }
                link.big_endian = at[0] == 'B';
                const auto padded = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
                size = 12 + padded(Word16(link, at + 6)) + padded(Word16(link, at + 8));
            } else {
                if (have < 4) {
                    break;
                }
                request = at[0];
                size = 4 * Word16(link, at + 2);
                if (size == 0) {  // a big request: its size follows in 32 bits
                    if (have < 8) {
                        break;
                    }
                    size = 4 * Word32(link, at + 4);
                }
            }
            if (StallsAt(request)) {
                break;
            }
            link.set_up = true;
            link.left = std::max<std::size_t>(size, 4);
        }
        // The server is asked once something is to pass: a server drops a connection whose set-up
        // does not come within its time, which a stall may outlast.
        if (pass > 0 && link.server < 0) {
            link.server = ConnectToReal();
        }
        const bool written = pass == 0 || (link.server >= 0 && WriteAll(link.server, data.data(), pass));
        link.requests.erase(link.requests.begin(), link.requests.begin() + static_cast<std::ptrdiff_t>(pass));
        return written;
    }

    // What the client sent: kept to be passed on, or dropped for a silent connection. False when
    // the connection ends here.
    bool TakeRequests(Link& link) {
        char buffer[65536];
        const ssize_t n = read(link.client, buffer, sizeof(buffer));
        if (n <= 0 || (!link.counted && !Begin(link))) {
            return false;
        }
        if (Relayed(link)) {
            link.requests.insert(link.requests.end(), buffer, buffer + n);
        }
        return true;
    }

    // Server data while the set-up reply is still coming: kept until it is whole (and, when slow,
    // held back), then passed on.
    bool TakeSetup(Link& link) {
        char buffer[65536];
        const ssize_t n = read(link.server, buffer, sizeof(buffer));
        if (n <= 0) {
            return false;
        }
        link.setup.insert(link.setup.end(), buffer, buffer + n);
        if (link.setup_size == 0 && link.setup.size() >= 8) {
            const auto words = static_cast<unsigned char>(link.setup[6]) | static_cast<unsigned char>(link.setup[7]) << 8;
            link.setup_size = 8 + 4u * words;
            link.held_until = std::chrono::steady_clock::now() + delay;
        }
        return true;
    }

    bool SetupPending(const Link& link) const {
        return (link.behaviour == Connection::CloseAfterSetup || link.behaviour == Connection::SlowSetup) &&
               !link.done;
    }

    // Passes the whole set-up reply on once it is due; false when the connection ends here.
    bool ReleaseSetup(Link& link) {
        if (link.setup_size == 0 || link.setup.size() < link.setup_size ||
            std::chrono::steady_clock::now() < link.held_until) {
            return true;
        }
        if (!WriteAll(link.client, link.setup.data(), link.setup.size())) {
            return false;
        }
        link.done = true;
        return link.behaviour != Connection::CloseAfterSetup;
    }

    static void Close(const Link& link) {
        close(link.client);
        if (link.server >= 0) {
            close(link.server);
        }
    }

    void Serve() {
        std::vector<Link> links;
        while (!stopping.load()) {
            if (ending.load()) {
                for (const Link& link : links) {
                    Close(link);
                }
                links.clear();
                close(listener);
                listener = -1;
                ended.store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds{20});
                continue;
            }
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            const bool passing = Passing();
            for (const Link& link : links) {
                fds.push_back({link.client, static_cast<short>(passing ? POLLIN : 0), 0});
                fds.push_back({link.server, static_cast<short>(passing && link.server >= 0 ? POLLIN : 0), 0});
            }
            poll(fds.data(), fds.size(), 20);
            // Only the links that were polled: one accepted now has no entry in `fds` yet.
            const std::size_t polled = passing ? links.size() : 0;
            if (fds[0].revents & POLLIN) {
                Accept(links);
            }
            for (std::size_t i = 0; i < polled; ++i) {
                Link& link = links[i];
                bool open = true;
                const short from_client = fds[1 + 2 * i].revents;
                const short from_server = fds[2 + 2 * i].revents;
                if (from_client & (POLLIN | POLLHUP | POLLERR)) {
                    open = TakeRequests(link);
                }
                if (open && Relayed(link)) {
                    open = PassRequests(link);
                }
                if (open && Passing() && (from_server & (POLLIN | POLLHUP | POLLERR))) {
                    open = SetupPending(link) ? TakeSetup(link) : Forward(link.server, link.client);
                }
                if (open && Passing() && SetupPending(link)) {
                    open = ReleaseSetup(link);
                }
                if (!open) {
                    Close(link);
                    link.client = -1;
                }
            }
            std::erase_if(links, [](const Link& link) { return link.client < 0; });
        }
        for (const Link& link : links) {
            Close(link);
        }
    }

    std::vector<Connection> plan;
    Connection rest;
    std::chrono::milliseconds delay;
    Display* keeper;
    std::string problem;
    int listener = -1;
    int reservation = -1;  // holds display_number (see ReservationAddress)
    int display_number = -1;
    std::filesystem::path authority;
    std::atomic<int> accepted{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> ending{false};
    std::atomic<bool> ended{false};
    mutable std::mutex stall_mutex;
    std::optional<int> stall_at;
    std::chrono::milliseconds stall_time{0};
    Clock::time_point stalled_until{};
    std::optional<Clock::time_point> began;
    std::thread server;
};

} // namespace shim_test
