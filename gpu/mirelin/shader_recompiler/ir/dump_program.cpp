// The dump files, written only with the dump switch on.
#include <filesystem>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "common/io_file.h"
#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/dump.h"
#include "shader_recompiler/ir/program.h"
#include "shim/ps4_settings.h"

namespace Shader::IR {
namespace {

bool DumpsEnabled() {
    // The function-local static is initialised on the first call, so changing the setting later in
    // the run has no effect.
    static const bool enabled = EmulatorSettingsImpl::Flag("VARDENNE_DUMP_SHADERS", false);
    return enabled;
}

void WriteText(const Common::FS::IOFile& file, std::string_view text) {
    // Exactly the view's characters are written, with no terminator.
    file.WriteSpan(std::span<const char>(text.data(), text.size()));
}

} // Anonymous namespace

void DumpProgram(const Program& program, const Info& info, std::string_view infix) {
    if (!DumpsEnabled()) {
        return;
    }
    const std::filesystem::path folder =
        Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    (void)Common::FS::MakeUserFolder(folder);

    // DumpProgramText fills both maps and the syntax-list loop below reads them, so the program
    // text must be made first even if only the list is of interest.
    BlockNumbers block_numbers;
    InstNumbers inst_numbers;
    {
        // The scope ends this file object's life before the second is created. A hash of 0x1234 is
        // padded to 0x0000000000001234, and the infix is joined without a separator, so it has to
        // bring its own dot: "opt." gives "opt.irprogram.txt".
        const Common::FS::IOFile file{folder / fmt::format("{}_{:#018x}.{}irprogram.txt",
                                                           info.hw_stage, info.pgm_hash, infix),
                                      Common::FS::FileAccessMode::Create,
                                      Common::FS::FileType::TextFile,
                                      Common::FS::FileShareFlag::ShareReadOnly};
        WriteText(file, DumpProgramText(program, block_numbers, inst_numbers));
    }
    const Common::FS::IOFile file{
        folder / fmt::format("{}_{:#018x}.{}asl.txt", info.hw_stage, info.pgm_hash, infix),
        Common::FS::FileAccessMode::Create, Common::FS::FileType::TextFile,
        Common::FS::FileShareFlag::ShareReadOnly};
    // Each node takes one line, in list order.
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        WriteText(file, DumpASLNode(node, block_numbers, inst_numbers));
        WriteText(file, "\n");
    }
}

} // namespace Shader::IR
