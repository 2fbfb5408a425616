// A library file seen before the dynamic loader maps it. The loader maps each segment as the
// file's program headers describe it and writes into the last pages at once (the zeroed tail of
// the data, the relocations): when the file ends before its segments do, those pages lie past the
// end of the file and the process faults inside the loader. A file cut short (a copy, a download
// or an update that did not finish, a full disk) is found here first, with the libraries it needs.
#pragma once

#include <string>

namespace ffmpeg_load::detail {

// Finds the library as the loader would for this program (a name with a slash is a path) and,
// unless it is loaded already, checks that its file holds every segment it describes; then the
// same for each library it needs, found the same way. Empty when nothing is cut short (or the
// file is not found: the loader then says why); otherwise one clause saying which file is
// damaged and how, as "<name> is damaged: ..." or "<name> needs <library>, which is damaged: ...".
std::string damage(const char* name);

}  // namespace ffmpeg_load::detail
