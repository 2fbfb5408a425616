/*
 * Builds the Linux command that opens a folder, through `xdg-open`.
 */
#include "app.h"

namespace launcher {

Command folderOpenCommand(const std::string& folder)
{
    return Command{"xdg-open", {folder}, {}, true};
}

}  // namespace launcher
