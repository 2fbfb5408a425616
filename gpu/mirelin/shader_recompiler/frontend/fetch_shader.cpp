/*
 * Turns a stage's fetch shader into a list of vertex attributes and resolves each attribute to its
 * buffer descriptor. Parsing walks the code once, remembers which scalar registers were loaded
 * with descriptors, and links each buffer load back to the table its descriptor came from. Results
 * are cached per thread by code address and reused only while the guest bytes still match. A
 * snapshot installed on the thread takes precedence over both cache and guest memory, but only for
 * the Info object it was captured from. Capture therefore has to run before the snapshot is
 * installed where the shader is compiled.
 */
#include "shader_recompiler/frontend/fetch_shader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/info.h"
#include "toggle/toggle.h"

namespace Shader::Gcn {

namespace {

// A fetch shader is a few loads and a return; its code is read in one slice of at most this.
constexpr u32 MaxFetchShaderBytes = 4096;
// The per-thread parse cache is emptied when it reaches this many entries.
constexpr std::size_t ParseCacheLimit = 4096;
constexpr u32 NumScalarRegs = 104;

// Not owned: the installed snapshot has to outlive its scope object. Being per thread, it needs no
// lock and does not affect parsing elsewhere.
thread_local const FetchShaderSnapshot* compiler_snapshot = nullptr;

struct CachedParse {
    std::vector<u8> code; // the bytes that were parsed
    FetchShaderData data;
};

std::unordered_map<VAddr, CachedParse>& ParseCache() {
    thread_local std::unordered_map<VAddr, CachedParse> cache = [] {
        std::unordered_map<VAddr, CachedParse> map;
        map.max_load_factor(1.0f);
        return map;
    }();
    return cache;
}

const FetchShaderSnapshot* SnapshotFor(const Info& info) {
    // Matches by the address of the Info, not its contents, so a copy of the captured Info is not
    // served from the snapshot.
    return compiler_snapshot != nullptr && compiler_snapshot->info == &info ? compiler_snapshot : nullptr;
}

// Parses the fetch shader at `code`; `copied` receives the bytes up to and including its return.
FetchShaderData Parse(VAddr code, std::vector<u8>& copied) {
    // One bounded slice of mapped guest memory, copied before anything is decoded.
    const u64 readable = Detail::GuestMappedBytes(code, MaxFetchShaderBytes) & ~u64{3};
    ASSERT_MSG(readable != 0, "Fetch shader at {:#x} is not in mapped guest memory", code);
    std::vector<u32> words(readable / 4);
    ASSERT_MSG(Detail::ReadGuestChecked(code, words.data(), readable), "Fetch shader at {:#x} cannot be read",
               code);

    // Where a descriptor was loaded from, indexed by the first scalar register that received it.
    // For example, a load into s8 with source code 1 and offset 4 is kept as loads[8] = {true, 2,
    // 4}: table pointer in s[2:3], descriptor at dword 4.
    struct DescriptorLoad {
        bool loaded = false;
        u8 table_reg = 0;
        u8 offset = 0;
    };
    std::array<DescriptorLoad, NumScalarRegs> loads{};
    FetchShaderData data;
    u8 semantic = 0;
    GcnDecodeContext decoder;
    GcnCodeSlice slice{words};
    while (true) {
        // The walk has no other bound: it ends at the return instruction or here, when the slice
        // runs out.
        ASSERT_MSG(!slice.atEnd(), "Fetch shader at {:#x} has no return within its {} readable bytes", code,
                   readable);
        const DecodeResult result = decoder.tryDecodeInstruction(slice);
        // Until the length is added below, data.size is the byte offset of the instruction being
        // decoded. error() is valid only for a refused instruction, so the message selects it
        // conditionally.
        ASSERT_MSG(result.ok(), "Fetch shader at {:#x}: code at +{:#x} is no instruction ({})", code, data.size,
                   result.ok() ? std::string{} : result.error().message);
        const GcnInst& inst = result.value();
        // Added before the return is tested, so the size includes the return itself.
        data.size += inst.length;
        if (inst.opcode == Opcode::S_SETPC_B64) {
            break;
        }
        if (inst.inst_class == InstClass::ScalarMemRd) {
            const u32 reg = inst.dst[0].code;
            ASSERT_MSG(reg < NumScalarRegs, "Fetch shader at {:#x}: descriptor load into register {} past s103", code,
                       reg);
            loads[reg] = {true, static_cast<u8>(inst.src[0].code * 2), static_cast<u8>(inst.control.smrd.offset)};
            continue;
        }
        if (inst.opcode == Opcode::V_ADD_I32) {
            const s8 sgpr = static_cast<s8>(inst.src[0].code);
            // The destination tells the two offsets apart: v3 takes the instance offset and v0 the
            // vertex offset. An addition into another register stops the translation.
            if (inst.dst[0].code == 3) {
                data.instance_offset_sgpr = sgpr;
            } else if (inst.dst[0].code == 0) {
                data.vertex_offset_sgpr = sgpr;
            } else {
                UNREACHABLE();
            }
            continue;
        }
        if (inst.inst_class == InstClass::VectorMemBufFmt) {
            // The operand counts in groups of four registers: code 2 means s8, the index under
            // which the scalar load recorded its descriptor. That load must come earlier in the
            // code, since the walk is a single pass.
            const u32 resource = inst.src[2].code * 4;
            ASSERT_MSG(resource < NumScalarRegs && loads[resource].loaded,
                       "Fetch shader at {:#x}: {} reads its descriptor from s{}, which no load of the fetch "
                       "shader filled",
                       code, OpcodeName(inst.opcode), resource);
            VertexAttribute attribute{};
            attribute.semantic = semantic++;
            attribute.dest_vgpr = static_cast<u8>(inst.src[1].code);
            attribute.num_elements = static_cast<u8>(inst.control.mubuf.count);
            attribute.sgpr_base = loads[resource].table_reg;
            attribute.dword_offset = loads[resource].offset;
            attribute.instance_data = static_cast<u8>(inst.src[0].code);
            attribute.inst_offset = static_cast<u8>(inst.control.mubuf.offset & 0xFF);
            // Relies on the typed load opcodes being contiguous in the enum. For other loads both
            // formats stay 0, which GetSharp takes as leaving the descriptor's own formats in
            // place.
            if (inst.opcode >= Opcode::TBUFFER_LOAD_FORMAT_X && inst.opcode <= Opcode::TBUFFER_LOAD_FORMAT_XYZW) {
                attribute.data_format = static_cast<u8>((inst.control.raw >> 19) & 0xF);
                attribute.num_format = static_cast<u8>((inst.control.raw >> 23) & 0x7);
            }
            data.attributes.push_back(attribute);
        }
    }
    LOG_DEBUG(Render_Recompiler, "Parsed fetch shader at {:#x}: {} bytes, {} attributes", code, data.size,
              data.attributes.size());
    // Keeps only the parsed bytes, not the whole slice, so later changes to memory behind the
    // return do not invalidate the cached parse.
    copied.resize(data.size);
    std::memcpy(copied.data(), words.data(), data.size);
    return data;
}

} // namespace

bool GuestBytesEqual(VAddr address, std::span<const u8> bytes) {
    if (Detail::GuestMappedBytes(address, bytes.size()) != bytes.size()) {
        return false;
    }
    // Compared a slice at a time through a buffer on the stack: this runs for every draw.
    std::array<u8, 256> current;
    for (std::size_t at = 0; at < bytes.size(); at += current.size()) {
        // The last slice may be short: 600 bytes are compared as 256, 256 and 88.
        const std::size_t n = std::min(current.size(), bytes.size() - at);
        if (!Detail::ReadGuestChecked(address + at, current.data(), n) ||
            std::memcmp(current.data(), bytes.data() + at, n) != 0) {
            return false;
        }
    }
    return true;
}

VAddr GetFetchShaderCode(const Info& info, u32 sgpr) {
    const std::span<const u32> user_data = info.UserData();
    // Widened to 64 bits so that sgpr + 1 cannot wrap to 0 and pass. With 16 registers the highest
    // accepted sgpr is 14.
    ASSERT_MSG(u64{sgpr} + 1 < user_data.size(),
               "Fetch shader pointer in s[{}:{}] lies outside the {} user-data registers", sgpr, sgpr + 1,
               user_data.size());
    return u64{user_data[sgpr]} | (u64{user_data[sgpr + 1]} << 32);
}

std::optional<FetchShaderData> ParseFetchShader(const Info& info) {
    if (const FetchShaderSnapshot* snapshot = SnapshotFor(info)) {
        return snapshot->fetch;
    }
    if (!info.has_fetch_shader) {
        return std::nullopt;
    }
    const VAddr code = GetFetchShaderCode(info, info.fetch_shader_sgpr_base);
    auto& cache = ParseCache();
    // The address alone is not enough, because the guest may place different code there; the
    // stored bytes are compared with memory before a parse is reused.
    if (const auto it = cache.find(code);
        it != cache.end() && !Ps4Toggle::Disabled(Ps4Toggle::FetchShaderCache) &&
        GuestBytesEqual(code, it->second.code)) {
        return it->second.data;
    }
    std::vector<u8> copied;
    FetchShaderData data = Parse(code, copied);
    // Empties the whole cache rather than evicting single entries. This invalidates the iterator
    // found above, which is not used past this point.
    if (cache.size() >= ParseCacheLimit) {
        cache.clear();
    }
    // Has to replace an existing entry: after a byte mismatch the old parse still sits under this
    // address. The entry is stored even with the cache toggled off, since CopiedFetchShaderCode
    // reads it.
    cache.insert_or_assign(code, CachedParse{std::move(copied), data});
    return data;
}

std::vector<u8> CopiedFetchShaderCode(const Info& info) {
    if (const FetchShaderSnapshot* snapshot = SnapshotFor(info)) {
        return snapshot->code;
    }
    if (!info.has_fetch_shader) {
        return {};
    }
    const auto& cache = ParseCache();
    // Looks up by address without comparing bytes, so the result is current only right after
    // ParseFetchShader for the same stage on this thread.
    const auto it = cache.find(GetFetchShaderCode(info, info.fetch_shader_sgpr_base));
    return it == cache.end() ? std::vector<u8>{} : it->second.code;
}

AmdGpu::Buffer VertexAttribute::GetSharp(const Info& info) const {
    if (const FetchShaderSnapshot* snapshot = SnapshotFor(info); snapshot != nullptr && snapshot->fetch) {
        const auto& attributes = snapshot->fetch->attributes;
        const auto it = std::ranges::find_if(attributes, [this](const VertexAttribute& other) {
            return other.semantic == semantic && other.dest_vgpr == dest_vgpr &&
                   other.num_elements == num_elements && other.sgpr_base == sgpr_base &&
                   other.dword_offset == dword_offset && other.instance_data == instance_data;
        });
        // Buffers are stored in attribute order, so the position of the matching attribute also
        // selects its descriptor.
        const std::size_t index = static_cast<std::size_t>(it - attributes.begin());
        if (it == attributes.end() || index >= snapshot->buffers.size()) {
            UNREACHABLE_MSG("Fetch attribute missing from compiler snapshot");
        }
        return snapshot->buffers[index];
    }

    const std::span<const u32> user_data = info.UserData();
    AmdGpu::Buffer buffer{};
    if (sgpr_base == FetchSharpInUserData) {
        ASSERT_MSG(u64{dword_offset} + 4 <= user_data.size(),
                   "Vertex buffer descriptor at user-data dword {} lies outside the {} user-data registers",
                   dword_offset, user_data.size());
        std::memcpy(&buffer, &user_data[dword_offset], sizeof(buffer));
    } else {
        ASSERT_MSG(u64{sgpr_base} + 1 < user_data.size(),
                   "Vertex buffer table pointer in s[{}:{}] lies outside the {} user-data registers", sgpr_base,
                   sgpr_base + 1, user_data.size());
        // The pointer is cut to its low 48 bits; whatever the second register holds above them is
        // dropped.
        const VAddr table = (u64{user_data[sgpr_base]} | (u64{user_data[sgpr_base + 1]} << 32)) & ((1ull << 48) - 1);
        const VAddr address = table + u64{dword_offset} * 4;
        const bool read = Detail::GuestMappedBytes(address, sizeof(buffer)) == sizeof(buffer) &&
                          Detail::ReadGuestChecked(address, &buffer, sizeof(buffer));
        if (!read) {
            Detail::EscapeFailedGuestRead();
        }
        ASSERT_MSG(read, "Vertex buffer descriptor at {:#x} is not in mapped guest memory", address);
    }
    // The load's offset moves the base address within its 40 bits.
    constexpr u64 AddressMask = (1ull << 40) - 1;
    // The sum wraps within the address field and cannot carry into the bits above it: base
    // 0xFFFFFFFFF0 plus 0x20 gives 0x10, with the upper 24 bits unchanged.
    buffer.raw0 = (buffer.raw0 & ~AddressMask) | ((buffer.raw0 + inst_offset) & AddressMask);
    if (data_format != 0) {
        buffer.data_format.Assign(static_cast<AmdGpu::DataFormat>(data_format));
        buffer.num_format.Assign(static_cast<AmdGpu::NumberFormat>(num_format));
    }
    return buffer;
}

void FetchShaderSnapshot::Capture(const Info& info_) {
    info = &info_;
    fetch = ParseFetchShader(info_);
    // Cleared before the early return, so a reused snapshot does not keep buffers or code of an
    // earlier stage.
    buffers.clear();
    code.clear();
    if (!fetch) {
        return;
    }
    // Must follow the parse above, which puts the bytes into this thread's cache.
    code = CopiedFetchShaderCode(info_);
    for (const VertexAttribute& attribute : fetch->attributes) {
        buffers.push_back(attribute.GetSharp(info_));
    }
}

ScopedFetchShaderSnapshot::ScopedFetchShaderSnapshot(const FetchShaderSnapshot& snapshot)
    : previous{compiler_snapshot} {
    compiler_snapshot = &snapshot;
}

ScopedFetchShaderSnapshot::~ScopedFetchShaderSnapshot() {
    // Restores the snapshot that was current before, so nested scopes have to end in reverse order
    // of their creation.
    compiler_snapshot = previous;
}

} // namespace Shader::Gcn
