// The GCN decoder over the input's dwords (little-endian; a trailing part of a dword is dropped),
// one instruction after another until the end or the first refusal. The words are copied into a
// vector of exactly their size, so a read past the program's end is the sanitizer's to report.
// A decoded instruction moves the read position by its length, which covers its encoding and its
// extra words; a refusal leaves the position where it was; and the same instruction cut one dword
// short is refused as truncated.
#include <cstring>
#include <vector>

#include "fuzz_target.h"
#include "quiet_log.h"
#include "shader_recompiler/frontend/decode.h"

using namespace Shader::Gcn;

FUZZ_HARNESS(gcn) {
    std::vector<std::uint32_t> words(size / 4);
    if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
    GcnCodeSlice code(words);
    GcnDecodeContext context;
    while (!code.atEnd()) {
        const std::uint32_t* at = code.position();
        const DecodeResult result = context.tryDecodeInstruction(code);
        if (!result) {
            FUZZ_CHECK(code.position() == at);
            FUZZ_CHECK(result.error().kind != DecodeErrorKind::Truncated ||
                       GetInstructionEncoding(*at) != InstEncoding::ILLEGAL);
            break;
        }
        const GcnInst& inst = result.value();
        const std::uint32_t length = inst.length;
        FUZZ_CHECK(length % 4 == 0 && length >= GcnDecodeContext::getEncodingLength(inst.encoding) &&
                   length <= 16);
        FUZZ_CHECK(static_cast<std::size_t>(code.position() - at) == length / 4);
        FUZZ_CHECK(inst.src_count <= inst.src.size() && inst.dst_count <= inst.dst.size());
        if (length > 4) {
            // One dword short: refused without moving and without reading past the shorter end.
            const std::vector<std::uint32_t> cut(at, at + length / 4 - 1);
            GcnCodeSlice shorter(cut);
            GcnDecodeContext fresh;
            const DecodeResult again = fresh.tryDecodeInstruction(shorter);
            FUZZ_CHECK(!again && again.error().kind == DecodeErrorKind::Truncated && shorter.position() == cut.data());
        }
    }
    return 0;
}
