// The launcher's background music, program side: the track an installation carries in its
// `music` folder, served to the page at "/music/theme", and the player's volume and mute choice
// (the App's music operations, declared in app.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "serve.h"

namespace launcher {

class App;

// The content type of an audio file extension (lower case, with its dot); empty for other
// extensions.
std::string_view audioContentType(std::string_view extension);

// The full path of the installation's music track: of the plain files in `<root>/music` whose
// extension is an audio type, the first by the bytes of its name. Empty when there is none.
std::string musicTrack(const std::string& root);

// The volume limited to 0..100.
int64_t clampVolume(int64_t volume);

// Answers every request of the local address space that no page file answers: only
// "/music/theme" is served, with the track; anything else is 404. Takes no lock; safe on any
// thread.
class musicHandler {
public:
    explicit musicHandler(const App& app) : app_(app) {}
    HttpResponse ServeHTTP(const HttpRequest& request) const;

private:
    const App& app_;
};

}  // namespace launcher
