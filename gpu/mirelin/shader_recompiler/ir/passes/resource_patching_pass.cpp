// Resource patching: every discovered resource use becomes a record of the shader's information
// record, and the instruction names that record by index. The first sweep fixes every record
// index; the second rewrites instructions that read their records back.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/operand_helper.h"
#include "shader_recompiler/frontend/translate/read_conversion.h"
#include "shader_recompiler/ir/passes/reinterpret.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/profile.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// The pass's view of the information record's four lists, with de-duplication.
struct Descriptors {
    // The members are references into the lists of the information record, so an Add changes the
    // shader's record at once, and the record must outlive this object.
    explicit Descriptors(Info& info_)
        : info{info_}, buffer_resources{info_.buffers}, image_resources{info_.images},
          sampler_resources{info_.samplers}, fmask_resources{info_.fmasks} {}

    // Two uses share a record when they fetch the same sharp, with the same patch, from the same
    // type of buffer. How they use it is not part of the key: a byte load and a dword store of one
    // buffer end in one record with U8 | U32, marked as written.
    u32 Add(const BufferResource& desc) {
        const u32 index = AddOrGet(buffer_resources, "buffer", [&](const BufferResource& b) {
            return b.sharp_fetch == desc.sharp_fetch && b.buffer_type == desc.buffer_type &&
                   b.post_op == desc.post_op && b.post_op_dw1_mask == desc.post_op_dw1_mask;
        }, desc);
        // The use flags are ORed in after the lookup, so they gather over all uses. Nothing may
        // depend on them until every use of the kind has been added.
        BufferResource& record = buffer_resources[index];
        record.used_types |= desc.used_types;
        record.is_written |= desc.is_written;
        record.is_formatted |= desc.is_formatted;
        return index;
    }

    u32 Add(const ImageResource& desc) {
        // Unlike the FMask lookup, this one also compares the fallback's mip index and binding
        // count. Two writes to levels 0 and 1 of one image therefore get a record each, because
        // each record binds a different level.
        const u32 index = AddOrGet(image_resources, "image", [&](const ImageResource& i) {
            return SameImage(i, desc) && i.constant_mip_index == desc.constant_mip_index &&
                   i.declared_binding_count == desc.declared_binding_count;
        }, desc);
        ImageResource& record = image_resources[index];
        record.is_atomic |= desc.is_atomic;
        record.is_written |= desc.is_written;
        record.needs_native |= desc.needs_native;
        return index;
    }

    // The whole record is the key and nothing is merged afterwards, so two samplings share a
    // sampler record only when every field agrees, post-op included.
    u32 Add(const SamplerResource& desc) {
        return AddOrGet(sampler_resources, "sampler", [&](const SamplerResource& s) {
            return s == desc;
        }, desc);
    }

    // Two FMask accesses of one image share a record even if their use flags differ, because only
    // the image's identity is compared.
    u32 Add(const FMaskResource& desc) {
        return AddOrGet(fmask_resources, "FMask", [&](const FMaskResource& f) {
            return SameImage(f.source, desc.source);
        }, desc);
    }

    Info& info;
    BufferResourceList& buffer_resources;
    ImageResourceList& image_resources;
    SamplerResourceList& sampler_resources;
    FMaskResourceList& fmask_resources;

private:
    // Equal on every field but the use flags and the storage-fallback binding fields.
    static bool SameImage(const ImageResource& a, const ImageResource& b) {
        return a.sharp_fetch == b.sharp_fetch && a.uniform_guard == b.uniform_guard &&
               a.is_depth == b.is_depth && a.is_array == b.is_array && a.is_r128 == b.is_r128 &&
               a.mip_fallback_mode == b.mip_fallback_mode && a.post_op == b.post_op;
    }

    template <typename List, typename Equal, typename Desc>
    u32 AddOrGet(List& list, std::string_view what, Equal&& equal, const Desc& desc) {
        // A linear search returns the first equal record. Records are only appended and never
        // moved or removed, which is why an index handed out earlier stays valid while more are
        // added.
        const auto it = std::find_if(list.begin(), list.end(), equal);
        if (it != list.end()) {
            return static_cast<u32>(it - list.begin());
        }
        // The limit is tested only when a new record is needed, so a full list still serves uses
        // that match an existing record.
        ASSERT_MSG(list.size() < List::capacity,
                   "Shader {:#018x} needs more than {} {} records, the most a shader can bind",
                   info.pgm_hash, List::capacity, what);
        list.push_back(desc);
        return static_cast<u32>(list.size() - 1);
    }
};

// Where a sharp dword's producer sits in the flat buffer.
u16 SharpLocationFromSource(const Inst& producer) {
    u32 location = 0;
    switch (producer.GetOpcode()) {
    case Opcode::ReadConstBuffer:
        location = producer.Flags<BufferInstInfo>().flatbuf_off_dw.Value();
        break;
    case Opcode::GetUserData:
        // The register number is returned before the zero test below, because register 0 is a
        // valid place for a sharp dword while flat-buffer offset 0 stands for a read that was
        // never placed.
        return static_cast<u16>(producer.Arg(0).ScalarReg());
    default:
        // Other producers carry their flat-buffer offset in the low 16 bits of the flags, as the
        // assertion of the discovery leaves constant reads here.
        location = static_cast<u32>(producer.Flags<u64>() & 0xFFFF);
        break;
    }
    if (location == 0) {
        LOG_WARNING(Render_Recompiler, "Sharp source was not flatenned");
        // The unknown location is stored in the recipe in place of an offset, and the compile goes
        // on after the warning.
        return UnknownSharpLocation;
    }
    return static_cast<u16>(location);
}

// Turns the IR sources of a sharp into a recipe that can fetch it without the IR. Each dword is
// either an immediate or a load with its bit set in the mask: a sharp with dwords 0 and 1 loaded
// and 2 and 3 immediate gets the mask 0x3. Dwords the sharp does not have keep their initial
// value.
template <typename T>
SharpFetch<T> MakeRecipe(const SharpReference& sharp) {
    SharpFetch<T> recipe{};
    for (u32 i = 0; i < SharpFetch<T>::NumDwords && i < sharp.num_dwords; ++i) {
        const Value& dword = sharp.dwords[i];
        if (dword.IsImmediate()) {
            // An immediate of another kind than U32 counts as zero.
            recipe.immediates[i] = dword.Kind() == Type::U32 ? dword.U32() : 0;
        } else {
            recipe.load_mask |= static_cast<u8>(1U << i);
            recipe.offsets[i] = SharpLocationFromSource(*dword.Inst());
        }
    }
    return recipe;
}

// Components of a sampling's texel offset or derivatives for a view type.
u32 OffsetComponents(AmdGpu::ImageType view) {
    switch (view) {
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        return 2;
    case AmdGpu::ImageType::Color3D:
        return 3;
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color1DArray:
        return 1;
    // Cube views, multisampled arrays and other types stop here, so a new view type needs its
    // count added before a sampling with an offset or derivatives can use it.
    default:
        UNREACHABLE();
    }
}

// The emitter stands at the instruction itself, so new code comes before it. Replacement values
// must be defined ahead of the users of the instruction, and a new operand ahead of the
// instruction.
IREmitter EmitterAt(Inst& inst) {
    Block& block = *inst.GetParent();
    return IREmitter{block, block.instructions.iterator_to(inst)};
}

bool IsImageAtomic(Opcode op) {
    // This test, like the two below, relies on the opcodes of a kind standing together in the
    // enumeration.
    return op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32;
}

bool IsBufferStore(Opcode op) {
    return op >= Opcode::StoreBufferU8 && op <= Opcode::StoreBufferFormatF32;
}

bool IsBufferAtomic(Opcode op) {
    return op >= Opcode::BufferAtomicIAdd32 && op <= Opcode::BufferAtomicFCmpSwap32;
}

Type BufferUsedTypes(Opcode op, const Profile& profile) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return Type::U8;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return Type::U16;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return Type::U64;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        // The element size of a formatted access depends on the data format, so every width it may
        // need is declared, not just one.
        return Type::U8 | Type::U16 | Type::U32 | Type::F32;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        // A host without float minimum and maximum atomics gets a U32 view of the buffer, so the
        // later lowering has to agree with this choice on the same profile flag.
        return profile.supports_buffer_fp32_atomic_min_max ? Type::F32 : Type::U32;
    default:
        return Type::U32;
    }
}

// First sweep for buffers: builds the record from the sharp and the opcode and puts its index in
// operand 0, over the descriptor handle. The address operand is left alone, as it is worked out in
// the second sweep from the record.
void PatchBufferSharp(const ResourceDiscovery& entry, Descriptors& descriptors,
                      const Profile& profile) {
    Inst& inst = *entry.user;
    const Opcode op = inst.GetOpcode();
    const SharpReference& sharp = entry.sharps[0];
    BufferResource desc{};
    desc.sharp_fetch = MakeRecipe<AmdGpu::Buffer>(sharp);
    desc.used_types = BufferUsedTypes(op, profile);
    desc.buffer_type = BufferType::Guest;
    // Atomics count as writes even when their result is the only thing the shader uses.
    desc.is_written = IsBufferStore(op) || IsBufferAtomic(op);
    desc.is_formatted = op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32;
    desc.post_op = sharp.post_op;
    // The mask is read only under this post-op because it shares a union with the image dword of
    // the sampler idiom.
    if (sharp.post_op == SharpFetchPostOp::BitwiseOrDw1WithImm) {
        desc.post_op_dw1_mask = sharp.post_op_data.dw1_mask;
    }
    inst.SetArg(0, Value{descriptors.Add(desc)});
}

// The flattened buffer and user data a report shows: the current thread's snapshot of the
// record when there is one.
void ReportFmaskFailureContext(const Info& info, const Inst& inst, const ImageResource& record,
                               const AmdGpu::Image& image) {
    // At most eight reports are written per process, across all threads. The compare-exchange loop
    // gives each report its own number, and a thread that finds the count at 8 leaves without
    // logging.
    static std::atomic<u32> reports{0};
    u32 number = reports.load(std::memory_order_relaxed);
    do {
        if (number >= 8) {
            return;
        }
    } while (!reports.compare_exchange_weak(number, number + 1, std::memory_order_relaxed));

    const std::span<const u32> flat = info.FlatUserData();
    const std::span<const u32> user_data = info.UserData();
    const u32 fetch_dwords = record.is_r128 ? 4 : 8;
    AmdGpu::Image fetched_image{};
    // The fetch is tried only when no dword of the recipe is unresolved within the flat buffer, as
    // the short-circuit keeps Fetch from running on offsets it cannot serve.
    const bool fetched = !record.sharp_fetch.UnresolvedDword(flat.size(), fetch_dwords) &&
                         record.Fetch(flat, fetched_image);
    std::array<u32, 8> raw{};
    // Copies the descriptor's 32 bytes into plain integers, which shows the raw words without
    // reading through another type.
    std::memcpy(raw.data(), &image, sizeof(raw));
    LOG_CRITICAL(Render_Recompiler,
                 "FMask failure context {}: shader={:#018x} stage={} info={} ir_inst={} "
                 "opcode={} fetched={} address={:#x} data_format={} num_format={} raw={:08x} "
                 "{:08x} {:08x} {:08x} {:08x} {:08x} {:08x} {:08x}",
                 number, info.pgm_hash, info.StageName(), fmt::ptr(&info), fmt::ptr(&inst),
                 static_cast<u32>(inst.GetOpcode()), fetched, image.base_address.Value() * 256,
                 static_cast<u32>(image.data_format.Value()),
                 static_cast<u32>(image.num_format.Value()), raw[0], raw[1], raw[2], raw[3],
                 raw[4], raw[5], raw[6], raw[7]);
    const auto& recipe = record.sharp_fetch;
    LOG_CRITICAL(Render_Recompiler,
                 "FMask failure sources {}: shader={:#018x} r128={} post_op={} flat={} "
                 "flat_dwords={} load_mask={:#x} offsets={} immediates={:08x} {:08x} {:08x} "
                 "{:08x} {:08x} {:08x} {:08x} {:08x}",
                 number, info.pgm_hash, record.is_r128, static_cast<u32>(record.post_op),
                 fmt::ptr(flat.data()), flat.size(), recipe.load_mask, recipe.offsets,
                 recipe.immediates[0], recipe.immediates[1], recipe.immediates[2],
                 recipe.immediates[3], recipe.immediates[4], recipe.immediates[5],
                 recipe.immediates[6], recipe.immediates[7]);
    // The array starts zeroed and at most 16 registers are copied, so a shorter set of user data
    // is shown with zeros behind it.
    std::array<u32, 16> sgprs{};
    std::copy_n(user_data.begin(), std::min<std::size_t>(user_data.size(), sgprs.size()),
                sgprs.begin());
    LOG_CRITICAL(Render_Recompiler,
                 "FMask failure registers {}: shader={:#018x} user_dwords={} snapshot={} "
                 "program_base={:#x} sgprs={:08x} {:08x} {:08x} {:08x} {:08x} {:08x} {:08x} "
                 "{:08x} {:08x} {:08x} {:08x} {:08x} {:08x} {:08x} {:08x} {:08x}",
                 number, info.pgm_hash, user_data.size(), info.Snapshot() != nullptr,
                 info.ProgramBase(), sgprs[0], sgprs[1], sgprs[2], sgprs[3], sgprs[4], sgprs[5],
                 sgprs[6], sgprs[7], sgprs[8], sgprs[9], sgprs[10], sgprs[11], sgprs[12],
                 sgprs[13], sgprs[14], sgprs[15]);
}

// FMask reads of an uncompressed surface: fragment i holds sample i.
u32 FmaskPayload(AmdGpu::CompSwizzle selector, bool& supported) {
    // Each fragment takes four bits. Red holds fragments 0 to 7, so bits 12 to 15 of 0x76543210
    // give 3 for fragment 3; green goes on with 8 to 15. A selector outside these four cases
    // clears the flag and leaves the stop to the caller, which can then report all of them at
    // once.
    switch (selector) {
    case AmdGpu::CompSwizzle::Zero:
        return 0;
    case AmdGpu::CompSwizzle::One:
        return 1;
    case AmdGpu::CompSwizzle::Red:
        return 0x76543210U;
    case AmdGpu::CompSwizzle::Green:
        return 0xFEDCBA98U;
    default:
        supported = false;
        return 0;
    }
}

// Replaces an FMask access by values known at compile time. The surface is treated as
// uncompressed, so a read needs no texture at all: its result follows from the component selectors
// alone. The record is still added, which keeps the descriptor among the resources the shader
// depends on.
void PatchFmask(Inst& inst, const ImageResource& record, const AmdGpu::Image& image,
                Descriptors& descriptors) {
    const Opcode op = inst.GetOpcode();
    const Info& info = descriptors.info;
    // The test comes before the record is added, so a write or an atomic stops without leaving a
    // half-patched record.
    ASSERT_MSG(op != Opcode::ImageWrite && !IsImageAtomic(op),
               "FMask storage instructions are not supported");
    descriptors.Add(FMaskResource{record});
    IREmitter ir = EmitterAt(inst);
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageRead: {
        const AmdGpu::CompMapping swizzle = image.DstSelect();
        bool supported = true;
        std::array<Value, 4> payload;
        for (std::size_t i = 0; i < 4; ++i) {
            // The integer payload is carried bit for bit in an F32, because the replaced
            // instruction yields four floats and its users cast them back.
            payload[i] = Value{std::bit_cast<f32>(FmaskPayload(swizzle[i], supported))};
        }
        if (!supported) {
            ReportFmaskFailureContext(info, inst, record, image);
            UNREACHABLE_MSG("Unsupported FMask payload selectors R={} G={} B={} A={}",
                            static_cast<u32>(swizzle.r), static_cast<u32>(swizzle.g),
                            static_cast<u32>(swizzle.b), static_cast<u32>(swizzle.a));
        }
        inst.ReplaceUsesWith(ir.CompositeConstruct(payload[0], payload[1], payload[2], payload[3]));
        return;
    }
    case Opcode::ImageQueryDimensions:
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(image.width.Value()),
                                                   ir.Imm32(image.height.Value()), ir.Imm32(1U),
                                                   ir.Imm32(1U)));
        return;
    case Opcode::ImageQueryLod: {
        // The integer 1 in every component of the query's four-component result.
        const Value one{std::bit_cast<f32>(u32{1})};
        inst.ReplaceUsesWith(ir.CompositeConstruct(one, one, one, one));
        return;
    }
    default:
        UNREACHABLE_MSG("Can't patch fmask instruction {}", op);
    }
}

// The mip level of a storage access on hosts that cannot address one: a single level bound
// on its own, or one binding per level indexed at run time.
void ApplyMipStorageFallback(const Inst& inst, const AmdGpu::Image& image, ImageResource& record) {
    const AmdGpu::ImageType view = image.GetViewType(record.is_array);
    u32 component = 0;
    switch (view) {
    case AmdGpu::ImageType::Color1D:
        component = 1;
        break;
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color1DArray:
        component = 2;
        break;
    case AmdGpu::ImageType::Color3D:
    case AmdGpu::ImageType::Cube:
    case AmdGpu::ImageType::Color2DArray:
        component = 3;
        break;
    default:
        UNREACHABLE_MSG("Invalid image type {}", AmdGpu::NameOf(view));
    }
    const Inst* const coords = inst.Arg(1).TryInst();
    ASSERT_MSG(coords != nullptr && coords->NumArgs() > component,
               "The coordinates of {} have no level of detail at component {}", inst.GetOpcode(),
               component);
    const Value lod = coords->Arg(component);
    // A level known now needs one binding. It is kept in eight bits, and the second sweep drops
    // the level operand for this mode.
    if (lod.IsImmediate()) {
        record.mip_fallback_mode = MipStorageFallbackMode::ConstantIndex;
        record.constant_mip_index = static_cast<u8>(lod.U32() & 0xFF);
        record.declared_binding_count = 1;
    } else {
        record.mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
        // Both ends count, so an image with base level 0 and last level 3 declares 4 bindings. The
        // level stays an operand and picks the binding at run time.
        record.declared_binding_count = image.last_level.Value() - image.base_level.Value() + 1;
    }
}

// First sweep for images: builds the image record, adds a sampler record for a sampling, and
// stores the index or the pair of indexes in operand 0. The descriptor is read here because its
// type, view and data format decide the path taken, so the code produced depends on its contents
// and not only on where it comes from.
void PatchImageSharp(const ResourceDiscovery& entry, Descriptors& descriptors,
                     const Profile& profile) {
    Inst& inst = *entry.user;
    const Opcode op = inst.GetOpcode();
    const TextureInstInfo flags = inst.Flags<TextureInstInfo>();
    const SharpReference& tsharp = entry.sharps[0];
    const bool is_atomic = IsImageAtomic(op);
    const bool writes = op == Opcode::ImageWrite || is_atomic;

    ImageResource record{};
    record.sharp_fetch = MakeRecipe<AmdGpu::Image>(tsharp);
    record.uniform_guard = entry.uniform_guard;
    record.is_depth = flags.is_depth;
    record.is_atomic = is_atomic;
    record.is_array = flags.is_array;
    record.is_written = writes;
    record.is_r128 = flags.is_r128;
    // Set for everything but plain samplings and level queries, and also for samplings with a
    // texel offset or unnormalized coordinates. The flag sticks to the record once one use needs
    // it.
    record.needs_native = (op != Opcode::ImageSampleRaw && op != Opcode::ImageQueryLod) ||
                          flags.has_offset || flags.is_unnormalized;
    record.post_op = tsharp.post_op;

    const AmdGpu::Image image = record.GetSharp(descriptors.info);
    ASSERT_MSG(image.type.Value() != AmdGpu::ImageType::Invalid,
               "Shader {:#018x}: the image of {} has an invalid type", descriptors.info.pgm_hash,
               op);
    // Only writes and atomics take the fallback. It is also skipped when the instruction names no
    // level or the host can address one.
    if (writes && flags.has_lod && !profile.supports_image_load_store_lod) {
        ApplyMipStorageFallback(inst, image, record);
    }
    // An FMask use returns before an image record is added, so operand 0 never becomes an index
    // for it.
    if (AmdGpu::IsFmask(image.data_format.Value())) {
        PatchFmask(inst, record, image, descriptors);
        return;
    }
    const u32 image_index = descriptors.Add(record);
    if (op != Opcode::ImageSampleRaw) {
        inst.SetArg(0, Value{image_index});
        return;
    }
    const SharpReference& ssharp = entry.sharps[1];
    SamplerResource sampler{};
    sampler.sharp_fetch = MakeRecipe<AmdGpu::Sampler>(ssharp);
    sampler.post_op = ssharp.post_op;
    // Starts as unknown and is replaced only under the single-level idiom, and there only if the
    // deciding image dword comes from an instruction. The sampler has to know that location
    // because the patch depends on the image and not on the sampler alone.
    sampler.post_op_tsharp_dw3_off = UnknownSharpLocation;
    if (ssharp.post_op == SharpFetchPostOp::DisableAnisoIfSingleLod) {
        if (const Inst* const dw3 = ssharp.post_op_data.lod_prod.TryInst()) {
            sampler.post_op_tsharp_dw3_off = SharpLocationFromSource(*dw3);
        }
    }
    sampler.is_depth = flags.is_depth;
    const u32 sampler_index = descriptors.Add(sampler);
    // The image index takes the low 16 bits and the sampler index the bits above: image 3 with
    // sampler 2 gives 131075. The second sweep splits them with & 0xFFFF and >> 16.
    inst.SetArg(0, Value{image_index + (sampler_index << 16)});
}

// ---------------------------------------------------------------------------------------------
// The global data share

bool IsAddOrSub(const Inst& inst) {
    return inst.GetOpcode() == Opcode::IAdd32 || inst.GetOpcode() == Opcode::ISub32;
}

// The only user of `inst` whose opcode passes `accept`.
template <typename Accept>
Inst* FindUniqueUser(const Inst& inst, const Info& info, std::string_view what, Accept&& accept) {
    Inst* found = nullptr;
    for (const Use& use : inst.Uses()) {
        // An instruction that uses the value in both operands appears twice among the uses, so
        // meeting the same user again is not an error. Two different users are one, because the
        // caller could then not tell which holds the lane count.
        if (!accept(*use.user) || use.user == found) {
            continue;
        }
        ASSERT_MSG(found == nullptr,
                   "Shader {:#018x}: the lane count of an append or consume has more than one {} "
                   "user",
                   info.pgm_hash, what);
        found = use.user;
    }
    ASSERT_MSG(found != nullptr,
               "Shader {:#018x}: the lane count of an append or consume has no {} user",
               info.pgm_hash, what);
    return found;
}

// The half (0 low, 1 high) of a ballot that `value` extracts, and the ballot's condition.
std::optional<Value> BallotHalfCondition(const Value& value, u32 half) {
    const Inst* const extract = value.TryInst();
    if (extract == nullptr || extract->GetOpcode() != Opcode::CompositeExtractU32x2 ||
        extract->Arg(1).Kind() != Type::U32 || extract->Arg(1).U32() != half) {
        return std::nullopt;
    }
    const Inst* const unpack = extract->Arg(0).TryInst();
    if (unpack == nullptr || unpack->GetOpcode() != Opcode::UnpackUint2x32) {
        return std::nullopt;
    }
    const Inst* const ballot = unpack->Arg(0).TryInst();
    if (ballot == nullptr || ballot->GetOpcode() != Opcode::Ballot) {
        return std::nullopt;
    }
    return ballot->Arg(0);
}

// Operand 0 of the count is the mask word, operand 1 the base added to it and operand 2 tells the
// high word from the low.
bool IsMaskedCount(const Inst& inst, bool high) {
    const Value is_high = inst.Arg(2);
    return inst.GetOpcode() == Opcode::MaskedBitCount32 && is_high.Kind() == Type::U1 &&
           is_high.U1() == high;
}

// The count of active lanes below this one in the high word of a ballot, added to `base`.
bool IsHighCount(const Inst& inst, const Value& base) {
    return IsMaskedCount(inst, true) && BallotHalfCondition(inst.Arg(0), 1) &&
           inst.Arg(1) == base;
}

// The same in the low word of a ballot of `cond`, added to `base`.
bool IsLowCount(const Inst& inst, const Value& cond, const Value& base) {
    const std::optional<Value> ballot_cond = BallotHalfCondition(inst.Arg(0), 0);
    return IsMaskedCount(inst, false) && ballot_cond && *ballot_cond == cond &&
           inst.Arg(1) == base;
}

// The guest turns the counter into a slot per lane by adding the number of active lanes below
// it. The replacing atomic already gives every lane its own slot, so that count is cut out.
void RemoveAppendBufferLaneOffset(Inst& append, const Info& info) {
    const bool is_consume = append.GetOpcode() == Opcode::DataConsume;
    const Value cond = append.Arg(1);
    const Value append_value{&append};
    // The uses are copied because the replacement in the second shape makes new users of the
    // append, which would change the list while it is walked.
    std::vector<Use> uses(append.Uses().begin(), append.Uses().end());
    for (const Use& use : uses) {
        Inst& user = *use.user;
        if (IsAddOrSub(user) && (user.Arg(0) == append_value || user.Arg(1) == append_value)) {
            const std::size_t self = user.Arg(0) == append_value ? 0 : 1;
            const Value other = user.Arg(1 - self);
            Inst* add = &user;
            Value chain{&user};
            // The guest may add a constant to the result before it adds the lane count. The search
            // then moves one step on, to the only add or subtract that uses this sum, and the
            // constant stays in the code.
            if (other.IsImmediate()) {
                // An immediate of another kind than U32 is read as 0 and so fails the check below.
                const u32 constant = other.Kind() == Type::U32 ? other.U32() : 0;
                ASSERT_MSG(constant == 1 || (is_consume && constant == 0xFFFFFFFFU),
                           "Unexpected constant offset {} to DataConsume result", constant);
                add = FindUniqueUser(user, info, "add", IsAddOrSub);
            } else {
                // Without a constant this user is the sum of the result and the lane count, so the
                // operand next to the append is the count.
                chain = append_value;
            }
            // The count of the lanes below: the low word's count over the high word's, or (as
            // compilers also order it) the high word's over the low word's.
            const Value lane_count = add->Arg(0) == chain ? add->Arg(1) : add->Arg(0);
            Inst* const outer = lane_count.TryInst();
            Inst* const inner =
                outer != nullptr && outer->GetOpcode() == Opcode::MaskedBitCount32
                    ? outer->Arg(1).TryInst()
                    : nullptr;
            // The inner count must start from 0, which proves that the pair holds nothing but the
            // number of lanes.
            const bool low_over_high = inner != nullptr && IsLowCount(*outer, cond, Value{inner}) &&
                                       IsHighCount(*inner, Value{u32{0}});
            const bool high_over_low = inner != nullptr && IsHighCount(*outer, Value{inner}) &&
                                       IsLowCount(*inner, cond, Value{u32{0}});
            ASSERT_MSG(low_over_high || high_over_low,
                       "Shader {:#018x}: the slot of {} is not offset by the count of the lanes "
                       "below",
                       info.pgm_hash, append.GetOpcode());
            // Only the outer count is replaced. The add stays and now adds 0, so the other
            // operands of the address keep their meaning.
            outer->ReplaceUsesWith(Value{u32{0}});
        } else if (user.GetOpcode() == Opcode::MaskedBitCount32) {
            ASSERT_MSG(!is_consume,
                       "Shader {:#018x}: a DataConsume result is the base of a lane count",
                       info.pgm_hash);
            // The high word's count on the result, then the low word's on that; or the low word's
            // first, then the high word's.
            const bool high_first = IsHighCount(user, append_value);
            ASSERT_MSG(high_first || IsLowCount(user, cond, append_value),
                       "Shader {:#018x}: the DataAppend result is the base of a lane count of "
                       "another condition",
                       info.pgm_hash);
            // One word's count is useless alone, so the count of the other word must follow on
            // this one, and it must be the only count that does.
            Inst* const second =
                FindUniqueUser(user, info, "masked bit count", [](const Inst& inst) {
                    return inst.GetOpcode() == Opcode::MaskedBitCount32;
                });
            ASSERT_MSG(high_first ? IsLowCount(*second, cond, Value{&user})
                                  : IsHighCount(*second, Value{&user}),
                       "Shader {:#018x}: the lane count of DataAppend is not followed by the "
                       "count of the other word",
                       info.pgm_hash);
            second->ReplaceUsesWith(append_value);
        }
    }
}

// Turns a data-share access into an access of one storage buffer. It runs in the second sweep and
// may still add a record there: new records go to the end, so indexes already stored in
// instructions do not change.
void PatchGlobalDataShareAccess(Inst& inst, Descriptors& descriptors) {
    const Opcode op = inst.GetOpcode();
    const Info& info = descriptors.info;
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        // This has to come first, while the uses of the append still point at it. The replacement
        // at the end of the method moves them to the new atomic.
        RemoveAppendBufferLaneOffset(inst, info);
    }
    Type extra = Type::Void;
    // The shift turns a byte offset into an index of elements: 2 for dwords, 1 for 16-bit and 3
    // for 64-bit accesses. Byte offset 24 becomes index 6, 12 or 3.
    u32 shift = 2;
    switch (op) {
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        extra = Type::U16;
        shift = 1;
        break;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        extra = Type::U64;
        shift = 3;
        break;
    case Opcode::SharedAtomicIAdd64:
        shift = 3;
        break;
    default:
        break;
    }
    BufferResource gds{};
    // All these accesses have the same key, so a shader has one such record. Its types add up over
    // the accesses, and it counts as written even if the shader only loads.
    gds.used_types = Type::U32 | extra;
    gds.buffer_type = BufferType::GdsBuffer;
    gds.is_written = true;
    const Value handle{descriptors.Add(gds)};

    IREmitter ir = EmitterAt(inst);
    const BufferInstInfo flags{};
    // The shift is emitted when this is called, so the append and consume cases, which do not call
    // it, leave no unused instruction behind.
    const auto address = [&] {
        return ir.ShiftRightLogical(inst.Arg(0), ir.Imm32(shift));
    };
    const auto replace = [&](const Value& value) {
        inst.ReplaceUsesWith(value);
    };
    switch (op) {
    case Opcode::LoadSharedU16:
        return replace(ir.LoadBufferU16(handle, address(), flags));
    case Opcode::LoadSharedU32:
        return replace(ir.LoadBufferU32(1, handle, address(), flags));
    case Opcode::LoadSharedU64:
        return replace(ir.LoadBufferU64(handle, address(), flags));
    case Opcode::WriteSharedU16:
        ir.StoreBufferU16(handle, address(), U16{inst.Arg(1)}, flags);
        // A write has no result to replace, so the old instruction is invalidated once the store
        // stands before it. Left in place, the write would still be in the program next to its
        // replacement.
        return inst.Invalidate();
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, handle, address(), inst.Arg(1), flags);
        return inst.Invalidate();
    case Opcode::WriteSharedU64:
        ir.StoreBufferU64(handle, address(), U64{inst.Arg(1)}, flags);
        return inst.Invalidate();
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicIAdd64:
        return replace(ir.BufferAtomicIAdd(handle, address(), inst.Arg(1), flags));
    case Opcode::SharedAtomicISub32:
        return replace(ir.BufferAtomicISub(handle, address(), inst.Arg(1), flags));
    case Opcode::SharedAtomicAnd32:
        return replace(ir.BufferAtomicAnd(handle, address(), inst.Arg(1), flags));
    case Opcode::SharedAtomicOr32:
        return replace(ir.BufferAtomicOr(handle, address(), inst.Arg(1), flags));
    case Opcode::SharedAtomicXor32:
        return replace(ir.BufferAtomicXor(handle, address(), inst.Arg(1), flags));
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
        // The signed and unsigned forms share a case, and the opcode is compared again to pass the
        // signedness on.
        return replace(ir.BufferAtomicIMin(handle, address(), inst.Arg(1),
                                           op == Opcode::SharedAtomicSMin32, flags));
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
        return replace(ir.BufferAtomicIMax(handle, address(), inst.Arg(1),
                                           op == Opcode::SharedAtomicSMax32, flags));
    case Opcode::SharedAtomicInc32:
        return replace(ir.BufferAtomicInc(handle, address(), U32{inst.Arg(1)}, flags));
    case Opcode::SharedAtomicDec32:
        return replace(ir.BufferAtomicDec(handle, address(), U32{inst.Arg(1)}, flags));
    case Opcode::SharedAtomicCmpSwap32:
        return replace(
            ir.BufferAtomicCmpSwap(handle, address(), inst.Arg(1), inst.Arg(2), flags));
    case Opcode::DataAppend:
        // Each active lane adds 1 by itself and gets the value before its own addition, which is
        // what makes the lane count above superfluous. The address operand is used as it is,
        // without the shift.
        return replace(ir.BufferAtomicIAdd(handle, inst.Arg(0), ir.Imm32(1U), flags));
    case Opcode::DataConsume:
        return replace(ir.BufferAtomicISub(handle, inst.Arg(0), ir.Imm32(1U), flags));
    default:
        UNREACHABLE_MSG("Unexpected opcode {}", op);
    }
}

// ---------------------------------------------------------------------------------------------
// Buffer addresses

bool IsU64Access(Opcode op) {
    // These opcodes must agree with the U64 cases of the used types, or the address would be
    // counted in other units than the declared element.
    switch (op) {
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return true;
    default:
        return false;
    }
}

} // Anonymous namespace

// Works in bytes and scales at the end, except on a short path for the plain indexed case. The
// descriptor's fields are folded into the code as constants, so the result holds only for
// descriptors with the same layout fields.
U32 CalculateBufferAddress(IREmitter& ir, const Inst& inst, const Info& info,
                           const AmdGpu::Buffer& buffer, u32 stride) {
    const BufferInstInfo flags = inst.Flags<BufferInstInfo>();
    const Opcode op = inst.GetOpcode();
    u32 data_format = static_cast<u32>(flags.inst_data_fmt.Value());
    // A format of 0 in the instruction means that the descriptor's own format applies.
    if (data_format == 0) {
        data_format = static_cast<u32>(buffer.data_format.Value());
    }
    // Formats 7 and 8 do not appear in the switch below. Without this step they would fall to its
    // default and be addressed in bytes instead of dwords.
    data_format = data_format == 7 ? 6 : data_format == 8 ? 9 : data_format;

    // Element size as a power of two, or a byte address.
    u32 shift = 2;
    bool byte_address = false;
    if (op == Opcode::LoadBufferU16 || op == Opcode::StoreBufferU16) {
        shift = 1;
    } else if (IsU64Access(op)) {
        shift = 3;
    } else if (op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32) {
        switch (data_format) {
        case 4: case 5: case 6: case 9: case 10: case 11: case 12: case 13: case 14:
            shift = 2;
            break;
        case 2: case 3:
            shift = 1;
            break;
        default:
            // For the remaining formats the shift stays 0 and the address is left in bytes.
            shift = 0;
            byte_address = true;
            break;
        }
    } else if (op == Opcode::ReadConstBuffer || op == Opcode::LoadBufferU8 ||
               op == Opcode::StoreBufferU8) {
        shift = 0;
        byte_address = true;
    }

    const U32 soffset = GetBufferAddressComponent(inst, 2);
    const u32 inst_offset = flags.inst_offset.Value();
    const u32 element = 1U << shift;
    const bool swizzled = buffer.swizzle_enable.Value() != 0;
    const bool add_tid = buffer.add_tid_enable.Value() != 0;
    // With an index, no offset register and constants that divide evenly, the scaling is folded
    // now. For stride 16, instruction offset 4, scalar offset 8 and dwords the address is index *
    // 4 + 3, the same as (index * 16 + 12) >> 2 on the long path. A remainder would be lost by
    // scaling the parts apart, hence the two modulo tests.
    if (flags.index_enable && !flags.voffset_enable && soffset.IsImmediate() && !swizzled &&
        !add_tid && stride % element == 0 && (inst_offset + soffset.U32()) % element == 0) {
        const U32 index = GetBufferAddressComponent(inst, 0);
        const U32 scaled{ir.IMul(index, ir.Imm32(stride >> shift))};
        return U32{ir.IAdd(scaled, ir.Imm32((inst_offset + soffset.U32()) >> shift))};
    }

    U32 index = ir.Imm32(0U);
    if (flags.index_enable) {
        index = GetBufferAddressComponent(inst, 0);
    }
    if (add_tid) {
        // Only compute is accepted, since the lane id stands in for the guest's thread id here.
        ASSERT_MSG(info.sw_stage == SwStage::Compute,
                   "Thread ID buffer addressing is not supported outside of compute.");
        index = U32{ir.IAdd(index, ir.LaneId())};
    }
    // The scalar offset moves the buffer's base: it stays outside a swizzled layout.
    U32 offset = ir.Imm32(inst_offset);
    if (flags.voffset_enable) {
        offset = U32{ir.IAdd(offset, GetBufferAddressComponent(inst, 1))};
    }
    U32 address;
    if (swizzled) {
        // The layout puts index_stride records side by side and interleaves them in pieces of
        // element_size bytes. With stride 16, index stride 8 and element size 4, index 10 and
        // offset 6 split into 1 and 2 each way for the index and 1 and 2 for the offset; the row
        // is 16 + 4 = 20 and the address 20 * 8 + 2 * 4 + 2 = 170.
        const U32 index_stride = ir.Imm32(8U << buffer.index_stride.Value());
        const U32 element_size = ir.Imm32(2U << buffer.element_size.Value());
        const U32 index_msb = ir.IDiv(index, index_stride);
        const U32 index_lsb = ir.IMod(index, index_stride);
        const U32 offset_msb = ir.IDiv(offset, element_size);
        const U32 offset_lsb = ir.IMod(offset, element_size);
        const U32 row{ir.IAdd(ir.IMul(index_msb, ir.Imm32(stride)),
                              ir.IMul(offset_msb, element_size))};
        address = U32{ir.IAdd(ir.IAdd(ir.IMul(row, index_stride), ir.IMul(index_lsb, element_size)),
                              offset_lsb)};
    } else {
        address = U32{ir.IAdd(ir.IMul(index, ir.Imm32(stride)), offset)};
    }
    // Added after the swizzle, so it moves the whole layout and does not take part in the division
    // into rows.
    address = U32{ir.IAdd(address, soffset)};
    if (!byte_address) {
        address = U32{ir.ShiftRightLogical(address, ir.Imm32(shift))};
    }
    return address;
}

namespace {

// Second sweep for buffers: operand 0 is a record index by now, and the descriptor is read back
// through it. The new address goes into operand 1 after the old components have been read.
void PatchBufferArgs(Inst& inst, const Info& info) {
    const AmdGpu::Buffer buffer = info.buffers[inst.Arg(0).U32()].GetSharp(info);
    // A constant-buffer read keeps the address operand it has.
    if (inst.GetOpcode() == Opcode::ReadConstBuffer) {
        return;
    }
    IREmitter ir = EmitterAt(inst);
    inst.SetArg(1, CalculateBufferAddress(ir, inst, info, buffer, buffer.stride.Value()));
}

// ---------------------------------------------------------------------------------------------
// Image arguments

using AmdGpu::ImageType;

U32 OptionalU32(const Value& value) {
    // An empty value stands for an absent operand and must stay empty, as the typed constructor is
    // meant for a value of that type.
    return value.IsEmpty() ? U32{} : U32{value};
}

bool IsMsaa(ImageType view) {
    return view == ImageType::Color2DMsaa || view == ImageType::Color2DMsaaArray;
}

// Shuffle indices into (0.0, 1.0, 0.0, 0.0) followed by the texel.
std::size_t SwizzleIndex(AmdGpu::CompSwizzle selector) {
    return static_cast<std::size_t>(selector);
}

Value ApplySwizzle(IREmitter& ir, const Value& texel, AmdGpu::CompMapping swizzle) {
    const Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f),
                                                  ir.Imm32(0.0f), ir.Imm32(0.0f));
    // Selectors 0 and 1 pick the constants 0.0 and 1.0, and the colours, from 4 on, pick the
    // texel. Selector 5 is index 5, the second component of the texel.
    return ir.CompositeShuffle(constants, texel, SwizzleIndex(swizzle.r),
                               SwizzleIndex(swizzle.g), SwizzleIndex(swizzle.b),
                               SwizzleIndex(swizzle.a));
}

// Output channel k takes the first input channel whose selector names k's colour, else 0.0.
Value ApplyInverseSwizzle(IREmitter& ir, const Value& value, AmdGpu::CompMapping swizzle) {
    // A channel that no selector names keeps index 0 and is written as 0.0. For selectors blue,
    // green, red, alpha, output 0 looks for red, finds it at position 2 and takes index 6, the
    // third input channel. If two positions name a colour, the lower one wins.
    const Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f),
                                                  ir.Imm32(0.0f), ir.Imm32(0.0f));
    std::array<std::size_t, 4> indices{};
    for (u32 k = 0; k < 4; ++k) {
        const auto colour = static_cast<AmdGpu::CompSwizzle>(4 + k);
        indices[k] = 0;
        for (u32 p = 0; p < 4; ++p) {
            if (swizzle[p] == colour) {
                indices[k] = 4 + p;
                break;
            }
        }
    }
    return ir.CompositeShuffle(constants, value, indices[0], indices[1], indices[2], indices[3]);
}

} // Anonymous namespace

Value FixCubeCoords(IREmitter& ir, const AmdGpu::Image& image, const Value& x, const Value& y,
                    const Value& face) {
    if (image.type.Value() != ImageType::Cube) {
        return ir.CompositeConstruct(x, y, face);
    }
    // A guest cube array numbers its faces 8 per slice, the host 6.
    const F32 fx{ir.FPSub(x, ir.Imm32(1.0f))};
    const F32 fy{ir.FPSub(y, ir.Imm32(1.0f))};
    const F32 slice{ir.FPFloor(ir.FPDiv(face, ir.Imm32(8.0f)))};
    const F32 layer{ir.FPSub(face, ir.FPMul(slice, ir.Imm32(2.0f)))};
    return ir.CompositeConstruct(fx, fy, layer);
}

namespace {

// Lowers a raw sampling to the host's sampling instructions. The guest packs its arguments into
// consecutive address registers without gaps, so they must be taken in this sequence: offset,
// bias, depth reference, derivatives, coordinates, then level or clamp. Each step advances the
// same counter only if its flag is set, and moving one would shift all arguments after it.
void PatchImageSampleArgs(Inst& inst, const Info& info, const ImageResource& record,
                          const AmdGpu::Image& image) {
    const u32 handle_index = inst.Arg(0).U32();
    const AmdGpu::Sampler sampler = info.samplers[handle_index >> 16].GetSharp(info);
    TextureInstInfo flags = inst.Flags<TextureInstInfo>();
    const ImageType view = image.GetViewType(record.is_array);
    const bool msaa = IsMsaa(view);
    IREmitter ir = EmitterAt(inst);
    const Value handle = inst.Arg(0);

    // Registers 0 to 11 lie in three composites of four at operands 2 to 4, and register 12 stands
    // alone at operand 5. Register 6 is component 2 of operand 3.
    const auto address_register = [&](u32 n) -> Value {
        if (n == 12) {
            return inst.Arg(5);
        }
        if (n > 12) {
            UNREACHABLE();
        }
        const Inst* const vector = inst.Arg(2 + n / 4).TryInst();
        ASSERT_MSG(vector != nullptr, "Address register {} of a sampling is not in a composite",
                   n);
        return vector->Arg(n % 4);
    };
    u32 next = 0;

    Value offset;
    if (flags.has_offset) {
        Value packed = address_register(next++);
        // The register is typed as a float, but the offset is a packed integer, so the cast is
        // taken off to work on its bits. A constant offset has no cast and is handled bit for bit
        // below.
        if (const Inst* const cast = packed.TryInst()) {
            ASSERT_MSG(cast->GetOpcode() == Opcode::BitCastF32U32,
                       "The texel offset of a sampling is not a cast of an integer");
            packed = cast->Arg(0);
        }
        const u32 count = OffsetComponents(view);
        std::array<Value, 3> parts;
        for (u32 i = 0; i < count; ++i) {
            if (packed.IsImmediate()) {
                const u32 bits = packed.Kind() == Type::F32 ? std::bit_cast<u32>(packed.F32())
                                                           : packed.U32();
                // Each field is six bits wide, signed, and starts at a multiple of 8. The left
                // shift brings its sign bit to the top and the right shift extends it: 0x3F01
                // gives 1 for the first field and -1 for the second.
                const s32 field = static_cast<s32>(bits << (26 - 8 * i)) >> 26;
                parts[i] = ir.Imm32(field);
            } else {
                parts[i] = ir.BitFieldExtract(U32{packed}, ir.Imm32(8 * i), ir.Imm32(6U), true);
            }
        }
        offset = count == 1   ? parts[0]
                 : count == 2 ? ir.CompositeConstruct(parts[0], parts[1])
                              : ir.CompositeConstruct(parts[0], parts[1], parts[2]);
    }
    const F32 bias = flags.has_bias ? F32{address_register(next++)} : F32{};
    const F32 dref = flags.is_depth ? F32{address_register(next++)} : F32{};

    Value dx;
    Value dy;
    if (flags.has_derivatives) {
        const u32 count = OffsetComponents(view);
        // Takes the registers of one derivative. It is called twice and the calls must stay in
        // this sequence, because all x derivatives stand before the y derivatives.
        const auto vector = [&] {
            std::array<Value, 3> c;
            for (u32 i = 0; i < count; ++i) {
                c[i] = address_register(next++);
            }
            return count == 1   ? c[0]
                   : count == 2 ? ir.CompositeConstruct(c[0], c[1])
                                : ir.CompositeConstruct(c[0], c[1], c[2]);
        };
        dx = vector();
        dy = vector();
    }

    const bool force_unnormalized = sampler.force_unnormalized.Value() != 0;
    const bool unnormalized = force_unnormalized || flags.is_unnormalized;
    // The size is needed exactly when the coordinates are not in the form the access wants:
    // normalized for a multisampled image, or unnormalized for any other. The query is emitted
    // only then, and the lambda below may read the dimensions only under the same condition.
    const bool query = force_unnormalized ? !msaa
                                          : (!msaa && flags.is_unnormalized) ||
                                                (msaa && !flags.is_unnormalized);
    Value dimensions;
    if (query) {
        dimensions = ir.ImageQueryDimension(handle, ir.Imm32(0U), ir.Imm1(false), flags);
    }
    const auto dimension = [&](u32 i) {
        return F32{ir.ConvertUToF(32, 32, ir.CompositeExtract(dimensions, i))};
    };
    const auto coordinate = [&](u32 i, const Value& reg) -> Value {
        // A multisampled image is fetched by whole texels, so 0.5 on a width of 640 becomes 320.
        // Any other image is sampled by normalized coordinates, so an unnormalized 320 is divided
        // back to 0.5.
        if (msaa) {
            const Value scaled = unnormalized ? reg : Value{ir.FPMul(reg, dimension(i))};
            return ir.ConvertFToU(32, scaled);
        }
        return unnormalized ? Value{ir.FPDiv(reg, dimension(i))} : reg;
    };
    Value coords;
    switch (view) {
    case ImageType::Color1D:
        coords = coordinate(0, address_register(next++));
        break;
    case ImageType::Color3D: {
        // The registers are read in separate statements because the evaluation sequence of
        // function arguments is not fixed in C++, and each read advances the counter.
        const Value x = coordinate(0, address_register(next++));
        const Value y = coordinate(1, address_register(next++));
        const Value z = coordinate(2, address_register(next++));
        coords = ir.CompositeConstruct(x, y, z);
        break;
    }
    case ImageType::Color2DArray: {
        const Value x = coordinate(0, address_register(next++));
        const Value y = coordinate(1, address_register(next++));
        const Value face = address_register(next++);
        // Guest cubes arrive here as 2D arrays, so their face number and coordinates are put right
        // at this point; other arrays pass through.
        coords = FixCubeCoords(ir, image, x, y, face);
        break;
    }
    case ImageType::Color2D:
    case ImageType::Color1DArray:
    case ImageType::Color2DMsaa: {
        const Value x = coordinate(0, address_register(next++));
        const Value y = coordinate(1, address_register(next++));
        coords = ir.CompositeConstruct(x, y);
        break;
    }
    default:
        UNREACHABLE();
    }

    F32 lod;
    bool explicit_lod = false;
    if (flags.has_lod) {
        ASSERT_MSG(!flags.has_lod_clamp, "A sampling has both a level of detail and a clamp");
        lod = F32{address_register(next++)};
        explicit_lod = true;
    } else if (flags.force_level0) {
        lod = ir.Imm32(0.0f);
        explicit_lod = true;
    }
    const F32 lod_clamp = flags.has_lod_clamp ? F32{address_register(next++)} : F32{};

    Value texel;
    if (msaa) {
        // Multisampled images cannot be filtered, so the sampling becomes a fetch of sample 0
        // without a level.
        texel = ir.ImageRead(handle, coords, U32{}, ir.Imm32(0U), flags);
    } else if (flags.is_gather) {
        texel = flags.is_depth ? ir.ImageGatherDref(handle, coords, offset, dref, flags)
                               : ir.ImageGather(handle, coords, offset, flags);
    } else if (flags.has_derivatives) {
        texel = ir.ImageGradient(handle, coords, dx, dy, offset, lod_clamp, flags);
    } else if (flags.is_depth) {
        texel = explicit_lod
                    ? ir.ImageSampleDrefExplicitLod(handle, coords, dref, lod, offset, flags)
                    : ir.ImageSampleDrefImplicitLod(handle, coords, dref, bias, offset, flags);
    } else {
        texel = explicit_lod ? ir.ImageSampleExplicitLod(handle, coords, lod, offset, flags)
                             : ir.ImageSampleImplicitLod(handle, coords, bias, offset, flags);
    }
    // Number conversion uses the descriptor's formats and comes before the degamma step, which
    // works on the converted colour.
    texel = ApplyReadNumberConversionVec4(
        ir, texel,
        AmdGpu::MapNumberConversion(image.num_format.Value(), image.data_format.Value()));
    const u32 data_format = static_cast<u32>(image.data_format.Value());
    // Decoding twice would darken the colour, so the sampler's degamma is skipped for a texture
    // that is already sRGB. Data formats 37 to 39 do not count as such here and are still decoded.
    const bool srgb_texture = image.num_format.Value() == AmdGpu::NumberFormat::Srgb &&
                              (data_format < 37 || data_format > 39);
    if (sampler.force_degamma.Value() != 0 && !srgb_texture) {
        texel = ApplyForceDegamma(ir, texel);
    }
    inst.ReplaceUsesWith(texel);
}

// Second sweep for images: rebuilds the coordinates for the view type and puts the level and the
// sample index in their own operands. Dimension queries need none of this and are left as they
// are.
void PatchImageArgs(Inst& inst, const Info& info) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::ImageQueryDimensions) {
        return;
    }
    // The mask drops the sampler index that a sampling keeps in the upper half.
    const ImageResource& record = info.images[inst.Arg(0).U32() & 0xFFFF];
    const AmdGpu::Image image = record.GetSharp(info);
    if (op == Opcode::ImageSampleRaw) {
        return PatchImageSampleArgs(inst, info, record, image);
    }
    TextureInstInfo flags = inst.Flags<TextureInstInfo>();
    const ImageType view = image.GetViewType(record.is_array);
    IREmitter ir = EmitterAt(inst);
    const Inst* const composite = inst.Arg(1).TryInst();
    // Gives one coordinate component. A single coordinate may stand in operand 1 without a
    // composite, and then only component 0 exists.
    const auto c = [&](u32 i) -> Value {
        if (composite == nullptr) {
            ASSERT_MSG(i == 0, "The coordinates of {} are not a composite", op);
            return inst.Arg(1);
        }
        ASSERT_MSG(i < composite->NumArgs(), "The coordinates of {} have no component {}", op,
                   i);
        return composite->Arg(i);
    };
    ASSERT_MSG(static_cast<u32>(view) >= 8, "Unknown image type {}", static_cast<u32>(view));
    Value coords;
    Value lod;
    Value sample;
    switch (view) {
    case ImageType::Color1D:
        coords = c(0);
        lod = flags.has_lod ? c(1) : Value{};
        break;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
        coords = ir.CompositeConstruct(c(0), c(1));
        lod = flags.has_lod ? c(2) : Value{};
        break;
    case ImageType::Color2DMsaa:
        coords = ir.CompositeConstruct(c(0), c(1));
        if (flags.has_lod) {
            const Value mip = c(2);
            // A multisampled image has only level 0, so the level must be a constant 0. It is
            // dropped, the flag is cleared on the instruction too, and the sample index is taken
            // from one component further on.
            ASSERT_MSG(mip.Kind() == Type::U32 && mip.U32() == 0,
                       "Encountered a _mip instruction with MSAA image, and mipid is non-zero");
            LOG_WARNING(Render_Recompiler,
                        "Encountered a _mip instruction with MSAA image, and mipid is 0, "
                        "skipping LoD");
            sample = c(3);
            flags.has_lod.Assign(false);
            inst.SetFlags(flags);
        } else {
            sample = c(2);
        }
        break;
    case ImageType::Color2DMsaaArray:
        ASSERT_MSG(!flags.has_lod, "A level of detail on a multisampled array image");
        coords = ir.CompositeConstruct(c(0), c(1), c(2));
        sample = c(3);
        break;
    default:
        // The remaining views use three coordinates, with a level, if there is one, as the fourth
        // component.
        coords = ir.CompositeConstruct(c(0), c(1), c(2));
        lod = flags.has_lod ? c(3) : Value{};
        break;
    }
    if (record.mip_fallback_mode == MipStorageFallbackMode::ConstantIndex) {
        // The record binds just the chosen level, so passing the level as well would select it a
        // second time.
        lod = {};
    }
    const AmdGpu::NumberConversion conversion =
        AmdGpu::MapNumberConversion(image.num_format.Value(), image.data_format.Value());
    switch (op) {
    case Opcode::ImageRead: {
        Value texel = ir.ImageRead(inst.Arg(0), coords, OptionalU32(lod), OptionalU32(sample),
                                   flags);
        // The flag comes from the merged record and not from this read: a read that shares its
        // record with a write is swizzled here too. That is why the first sweep has to be complete
        // before this runs.
        if (record.is_written) {
            texel = ApplySwizzle(ir, texel, image.DstSelect());
        }
        inst.ReplaceUsesWith(ApplyReadNumberConversionVec4(ir, texel, conversion));
        return;
    }
    case Opcode::ImageWrite: {
        Value value = inst.Arg(4);
        if (record.is_written) {
            value = ApplyInverseSwizzle(ir, value, image.DstSelect());
        }
        // The operands are set only after the old coordinates and the value have been read. An
        // absent level or sample is stored as an empty value.
        inst.SetArg(1, coords);
        inst.SetArg(2, lod);
        inst.SetArg(3, sample);
        inst.SetArg(4, ApplyWriteNumberConversionVec4(ir, value, conversion));
        return;
    }
    default:
        // Atomics and level queries only get their new coordinates.
        inst.SetArg(1, coords);
        return;
    }
}
} // Anonymous namespace

// Drives both sweeps over the discovered uses. An empty list returns at once and leaves the record
// untouched.
void ResourcePatchingPass(Info& info, ResourceDiscoveryList& list, const Profile& profile) {
    if (list.empty()) {
        return;
    }
    Descriptors descriptors{info};
    for (const ResourceDiscovery& entry : list) {
        const Inst& inst = *entry.user;
        // Data-ring uses match neither test, so they wait for the second sweep.
        if (IsBufferInstruction(inst)) {
            PatchBufferSharp(entry, descriptors, profile);
        } else if (IsImageInstruction(inst)) {
            PatchImageSharp(entry, descriptors, profile);
        }
    }
    // Starts only when all guest records exist, because the methods called here read them back by
    // index and rely on flags gathered from every use.
    for (const ResourceDiscovery& entry : list) {
        Inst& inst = *entry.user;
        if (inst.GetOpcode() == Opcode::Void) {
            continue; // an FMask access already replaced by its constant
        }
        if (IsBufferInstruction(inst)) {
            PatchBufferArgs(inst, info);
        } else if (IsImageInstruction(inst)) {
            PatchImageArgs(inst, info);
        } else if (IsDataRingInstruction(inst)) {
            PatchGlobalDataShareAccess(inst, descriptors);
        }
    }
}

} // namespace Shader::Optimization
