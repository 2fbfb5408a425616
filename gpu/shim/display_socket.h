// Whether an X server still listens where a display name points, told without its answer: a
// server that is busy (another client holds a grab) or stopped takes no new client's requests,
// but the system still takes connections to its socket on its behalf; one that has ended takes
// none.
#pragma once

#include <chrono>
#include <string_view>

namespace Frontend {

enum class DisplaySocket {
    Listening, // a connection to the server's socket was made (and closed again at once)
    Refused,   // nothing listens there any more
    Unknown,   // the name points nowhere this can ask (or the answer did not come in time)
};

// Connects to the socket of the X display `name` names (":0", ":0.1", "unix:0" and the other
// local forms on the local socket, abstract or in /tmp/.X11-unix; "host:0" on TCP port 6000),
// closes the connection at once, and says what it found. Sends nothing: the server sees a client
// that leaves before its set-up. Waits at most `limit` for a connection over the network.
DisplaySocket ProbeDisplaySocket(std::string_view name,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds{500});

} // namespace Frontend
