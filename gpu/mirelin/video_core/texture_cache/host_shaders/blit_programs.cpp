/*
 * Maps a blit program's identifier to its embedded SPIR-V words, returned as a non-owning span.
 */
#include "video_core/texture_cache/host_shaders/blit_programs.h"

#include "blit_color_to_ms_depth_frag.h"
#include "blit_fs_tri_vert.h"
#include "blit_src_msaa_copy_frag.h"
#include "blit_src_msaa_uint_copy_frag.h"
#include "blit_src_non_msaa_copy_frag.h"
#include "blit_src_non_msaa_uint_copy_frag.h"

namespace VideoCore::HostShaders {

std::span<const u32> GetBlitProgram(BlitProgram program) {
    switch (program) {
    case BlitProgram::FsTriVertex:
        return blit_fs_tri_vert;
    case BlitProgram::ColorToMsDepthFrag:
        return blit_color_to_ms_depth_frag;
    case BlitProgram::SrcMsaaCopyFrag:
        return blit_src_msaa_copy_frag;
    case BlitProgram::SrcNonMsaaCopyFrag:
        return blit_src_non_msaa_copy_frag;
    case BlitProgram::SrcMsaaUintCopyFrag:
        return blit_src_msaa_uint_copy_frag;
    case BlitProgram::SrcNonMsaaUintCopyFrag:
        return blit_src_non_msaa_uint_copy_frag;
    }
    // Reached only by a value outside the enumeration, which yields an empty span. Leaving out a
    // default case lets compilers warn when a new enumerator has no program.
    return {};
}

} // namespace VideoCore::HostShaders
