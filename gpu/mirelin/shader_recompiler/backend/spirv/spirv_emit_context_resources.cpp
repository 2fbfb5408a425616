// Resource declarations: workgroup memory, storage buffers with one view per element type,
// images with their types and storage formats, samplers, and the buffers' start offsets.
#include <bit>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// Gives the buffer types with a dedicated purpose a fixed debug name. Other types get an empty
// view, which DefineBuffer takes as the signal to build a numbered "ssbo_N" name instead.
std::string_view BufferName(BufferType type) {
    switch (type) {
    case BufferType::Flatbuf:
        return "srt_flatbuf";
    case BufferType::BdaPagetable:
        return "bda_pagetable";
    case BufferType::FaultBuffer:
        return "fault_buffer";
    case BufferType::GdsBuffer:
        return "gds_buffer";
    case BufferType::SharedMemory:
        return "ssbo_shmem";
    case BufferType::ClipPlanes:
        return "clip_planes";
    default:
        return {};
    }
}

// Narrows the sharp's type to the shape that ImageType declares for the same resource, so the view
// bound at run time fits the shader's variable. A Color2DArray sharp used without array access
// becomes Color2D, matching the non-arrayed Dim2D there, and a cube is a 2D array in both
// functions. A change to one switch needs the same change in the other.
AmdGpu::ImageType ViewType(AmdGpu::ImageType type, bool is_array) {
    using AmdGpu::ImageType;
    switch (type) {
    case ImageType::Cube:
        return ImageType::Color2DArray;
    case ImageType::Color1DArray:
        return is_array ? type : ImageType::Color1D;
    case ImageType::Color2DArray:
        return is_array ? type : ImageType::Color2D;
    case ImageType::Color2DMsaaArray:
        return is_array ? type : ImageType::Color2DMsaa;
    default:
        return type;
    }
}

// The storage format of an image by its formats, when the table has one.
std::optional<spv::ImageFormat> TryGetFormat(const AmdGpu::Image& image) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    // Both the raw number format field and the result of GetNumberFmt are kept because the cases
    // below test one or the other. They can differ, so swapping them in a case could change which
    // images it matches.
    const DataFormat data = image.data_format.Value();
    const NumberFormat num = image.num_format.Value();
    const NumberFormat effective = image.GetNumberFmt();
    const auto is = [](NumberFormat value, std::initializer_list<NumberFormat> set) {
        return std::find(set.begin(), set.end(), value) != set.end();
    };
    // A data format listed here can still end without a result: Format16 with Unorm, for instance,
    // matches neither test, breaks out and returns nullopt. The callers decide whether that is
    // fatal (GetFormat) or just logged (DefineImagesAndSamplers).
    switch (data) {
    case DataFormat::Format16:
        if (is(num, {NumberFormat::Uscaled, NumberFormat::Uint})) {
            return spv::ImageFormat::R16ui;
        }
        if (num == NumberFormat::Float) {
            return spv::ImageFormat::R16f;
        }
        break;
    case DataFormat::Format8_8:
        if (is(num, {NumberFormat::Unorm, NumberFormat::Ubnorm})) {
            return spv::ImageFormat::Rg8;
        }
        break;
    case DataFormat::Format32:
        if (is(num, {NumberFormat::Unorm, NumberFormat::Uscaled, NumberFormat::Uint})) {
            return spv::ImageFormat::R32ui;
        }
        if (is(num, {NumberFormat::Sscaled, NumberFormat::Sint, NumberFormat::SnormNz})) {
            return spv::ImageFormat::R32i;
        }
        if (num == NumberFormat::Float) {
            return spv::ImageFormat::R32f;
        }
        break;
    case DataFormat::Format16_16:
        if (num == NumberFormat::Snorm) {
            return spv::ImageFormat::Rg16Snorm;
        }
        if (num == NumberFormat::Float) {
            return spv::ImageFormat::Rg16f;
        }
        break;
    case DataFormat::Format32_32:
        if (num == NumberFormat::Float) {
            return spv::ImageFormat::Rg32f;
        }
        if (is(num, {NumberFormat::Unorm, NumberFormat::Uscaled, NumberFormat::Uint})) {
            return spv::ImageFormat::Rg32ui;
        }
        break;
    case DataFormat::Format16_16_16_16:
        if (num == NumberFormat::Float) {
            return spv::ImageFormat::Rgba16f;
        }
        if (effective == NumberFormat::Unorm) {
            return spv::ImageFormat::Rgba16;
        }
        break;
    case DataFormat::Format32_32_32_32:
        if (is(num, {NumberFormat::Unorm, NumberFormat::Uscaled, NumberFormat::Uint})) {
            return spv::ImageFormat::Rgba32ui;
        }
        if (effective == NumberFormat::Float) {
            return spv::ImageFormat::Rgba32f;
        }
        break;
    case DataFormat::Format8:
        if (effective == NumberFormat::Unorm) {
            return spv::ImageFormat::R8;
        }
        break;
    case DataFormat::Format8_8_8_8:
        if (effective == NumberFormat::Unorm) {
            return spv::ImageFormat::Rgba8;
        }
        if (effective == NumberFormat::Uint) {
            return spv::ImageFormat::Rgba8ui;
        }
        break;
    // SPIR-V has a single packed 11/11/10 float format, so both component orders of the guest
    // share it.
    case DataFormat::Format10_11_11:
    case DataFormat::Format11_11_10:
        if (effective == NumberFormat::Float) {
            return spv::ImageFormat::R11fG11fB10f;
        }
        break;
    default:
        break;
    }
    return std::nullopt;
}

// The storage format of an image accessed atomically.
spv::ImageFormat GetFormat(const AmdGpu::Image& image) {
    if (const std::optional<spv::ImageFormat> format = TryGetFormat(image)) {
        return *format;
    }
    // Vulkan allows reads and writes of storage images without a declared format on hosts with
    // those features, but not atomics, so there is no Unknown to fall back on here.
    UNREACHABLE_MSG("Unknown storage format data_format={}, num_format={}",
                    AmdGpu::NameOf(image.GetDataFmt()), AmdGpu::NameOf(image.GetNumberFmt()));
}

} // namespace

// Builds the SPIR-V image type from the sharp's type and from how the shader uses the resource. An
// array sharp is declared arrayed when resource.is_array is set; otherwise the layer coordinate is
// dropped from the type. The caller chooses sampled_type and format, which have to suit the number
// format of the same sharp.
Id ImageType(EmitContext& ctx, const ImageResource& resource, const AmdGpu::Image& image,
             Id sampled_type, spv::ImageFormat format) {
    using AmdGpu::ImageType;
    // SPIR-V's Sampled operand: 2 declares a storage image, 1 an image used with a sampler.
    // DefineImagesAndSamplers makes the same choice from is_written when it fills is_storage and
    // sampled_type.
    const u32 sampled = resource.is_written ? 2 : 1;
    const bool array = resource.is_array;
    const auto make = [&](spv::Dim dim, bool arrayed, bool multisampled) {
        // The constant 0 is SPIR-V's Depth operand, declaring an image that is not a depth image.
        return ctx.TypeImage(sampled_type, dim, 0, arrayed, multisampled, sampled, format);
    };
    switch (image.type.Value()) {
    case ImageType::Color1D:
        return make(spv::Dim::Dim1D, false, false);
    case ImageType::Color1DArray:
        return make(spv::Dim::Dim1D, array, false);
    case ImageType::Color2D:
        return make(spv::Dim::Dim2D, false, false);
    case ImageType::Color2DArray:
        return make(spv::Dim::Dim2D, array, false);
    case ImageType::Color2DMsaa:
        return make(spv::Dim::Dim2D, false, true);
    case ImageType::Color2DMsaaArray:
        return make(spv::Dim::Dim2D, array, true);
    case ImageType::Color3D:
        return make(spv::Dim::Dim3D, false, false);
    // Cube faces are addressed as layers of a 2D array, so the type is arrayed even when
    // resource.is_array is false. ViewType likewise turns a cube into Color2DArray without looking
    // at is_array.
    case ImageType::Cube:
        return make(spv::Dim::Dim2D, true, false);
    default:
        UNREACHABLE_MSG("Invalid texture type {}", static_cast<u32>(image.type.Value()));
    }
}

// Declares workgroup memory once for each element type the shader uses. A single type gets a plain
// array. With several, each array is wrapped in a Block struct at offset 0 and the variables are
// marked Aliased, so a store through one type is visible through the others. The struct adds a
// level: access chains then need a leading member index 0 that the plain array does not have.
void EmitContext::DefineSharedMemory() {
    const u32 types = static_cast<u32>(info.shared_types);
    if (types == 0) {
        return;
    }
    ASSERT(hw_stage == HwStage::Compute);
    // shared_types is a bit set with a bit for each element type, so the number of set bits is the
    // number of variables to declare.
    const u32 kinds = static_cast<u32>(std::popcount(types));
    const bool aliased = kinds >= 2;
    // Separate Workgroup variables do not alias; without explicit layouts the program must not
    // reach here with several types.
    ASSERT_MSG(!aliased || profile.supports_workgroup_explicit_memory_layout,
               "Shader {:#x} uses workgroup memory as {} types on a host without explicit "
               "workgroup memory layouts",
               info.pgm_hash, kinds);
    // The scratch bytes the recompiler asks for are added to the guest's own size. The variables
    // cover the sum.
    const u32 size = info.shared_memory_scratch_size + runtime_info.hw.cs.shared_memory_size;
    struct Kind {
        IR::Type type;
        Id element;
        u32 element_size;
        std::string_view name;
        // These are references to the context's members, so the assignments in the loop below land
        // directly in the fields the emitters read. Members of types the shader does not use stay
        // as they were.
        Id& variable;
        Id& element_pointer;
        Id& pointer_type;
        u32& elements;
    };
    const std::array<Kind, 3> kinds_list{{
        {IR::Type::U16, U16, 2, "shared_mem_u16", shared_memory_u16, shared_u16,
         shared_memory_u16_type, shared_u16_elements},
        {IR::Type::U32, U32[1], 4, "shared_mem_u32", shared_memory_u32, shared_u32,
         shared_memory_u32_type, shared_u32_elements},
        {IR::Type::U64, U64, 8, "shared_mem_u64", shared_memory_u64, shared_u64,
         shared_memory_u64_type, shared_u64_elements},
    }};
    for (const Kind& kind : kinds_list) {
        if ((info.shared_types & kind.type) == IR::Type::Void) {
            continue;
        }
        // Rounds up so that a partial last element is still covered, and keeps at least one
        // element when size is 0. For 10 bytes seen as u64 this is (10 + 7) / 8 = 2, and the array
        // below gets 3 elements. kind.elements holds the 2, which is also the index of the spare
        // element.
        const u32 count = std::max<u32>((size + kind.element_size - 1) / kind.element_size, 1);
        kind.elements = count;
        // One spare element past the guest's memory takes out-of-range addresses.
        const Id array = TypeArray(kind.element, ConstU32(count + 1));
        Id type = array;
        if (aliased) {
            // Overlapping variables need a defined byte layout, so the array gets a stride and the
            // struct an offset and Block. The plain array goes without, because SPIR-V does not
            // accept such layout decorations on workgroup memory unless the explicit layout
            // capability is in use.
            Decorate(array, spv::Decoration::ArrayStride, kind.element_size);
            type = TypeStruct({array});
            Decorate(type, spv::Decoration::Block);
            MemberDecorate(type, 0, spv::Decoration::Offset, 0U);
        }
        kind.pointer_type = TypePointer(spv::StorageClass::Workgroup, type);
        kind.variable = AddGlobalVariable(kind.pointer_type, spv::StorageClass::Workgroup);
        Name(kind.variable, kind.name);
        if (aliased) {
            // The explicit layout extension requires Aliased on the workgroup blocks of an entry
            // point that has more than one. Without it the compiler may assume that they do not
            // overlap and reorder accesses between types.
            Decorate(kind.variable, spv::Decoration::Aliased);
        }
        // Newer SPIR-V versions want the entry point to list the global variables it uses in every
        // storage class, not just inputs and outputs.
        interfaces.push_back(kind.variable);
        // This is the result type of an access chain to one element, distinct from pointer_type,
        // which points to the whole array or struct.
        kind.element_pointer = TypePointer(spv::StorageClass::Workgroup, kind.element);
    }
}

// Declares one storage buffer variable for one element type and returns it with the pointer type
// for its elements. It reads binding.unified but does not advance it: DefineBuffers calls it once
// for each view of a buffer, and those variables must share the same binding to see the same
// memory.
BufferSpv EmitContext::DefineBuffer(bool is_written, bool is_coherent, PointerType view,
                                    BufferType type, u32 buffer_number) {
    struct ViewInfo {
        Id element;
        u32 shift;
    };
    // shift is the base-2 logarithm of the element size, so 1 << shift gives the array stride: 3
    // for U64 makes 8 bytes. Both 32-bit views have shift 2 and differ in the element type alone.
    const auto view_info = [&]() -> ViewInfo {
        switch (view) {
        case PointerType::U8:
            return {U8, 0};
        case PointerType::U16:
            return {U16, 1};
        case PointerType::U32:
            return {U32[1], 2};
        case PointerType::F32:
            return {F32[1], 2};
        case PointerType::U64:
            return {U64, 3};
        default:
            UNREACHABLE();
        }
    }();
    // The runtime array and its struct are built on the first use of a view and shared by later
    // buffers with that view. An unset id marks a view not built yet. Building inside this test
    // also keeps the stride, offset and Block decorations from being applied to the same type
    // twice.
    auto& [array, structure] = buffer_struct_types[static_cast<u32>(view)];
    if (!array) {
        array = TypeRuntimeArray(view_info.element);
        structure = TypeStruct({array});
        Decorate(array, spv::Decoration::ArrayStride, 1U << view_info.shift);
        Decorate(structure, spv::Decoration::Block);
        MemberName(structure, 0, "data");
        MemberDecorate(structure, 0, spv::Decoration::Offset, 0U);
        buf_type_ids.push_back(array);
    }
    const Id pointer = TypePointer(spv::StorageClass::StorageBuffer, structure);
    const Id variable = AddGlobalVariable(pointer, spv::StorageClass::StorageBuffer);
    Decorate(variable, spv::Decoration::Binding, binding.unified);
    Decorate(variable, spv::Decoration::DescriptorSet, 0U);
    // A buffer the shader does not write is marked NonWritable and never gets Coherent, whatever
    // is_coherent says, since it has no writes to make visible to others.
    if (!is_written) {
        Decorate(variable, spv::Decoration::NonWritable);
    } else if (is_coherent) {
        Decorate(variable, spv::Decoration::Coherent);
    }
    const std::string_view name = BufferName(type);
    Name(variable, name.empty() ? fmt::format("ssbo_{}", buffer_number) : std::string{name});
    interfaces.push_back(variable);
    return {variable, TypePointer(spv::StorageClass::StorageBuffer, view_info.element)};
}

// Walks info.buffers in order and appends one definition for each entry, so buffers[i] describes
// info.buffers[i]; DefineBufferProperties relies on that. Two counters run side by side:
// binding.buffer numbers buffers alone and selects the offset slot in the push block, while
// binding.unified is the descriptor binding, shared with images and samplers.
void EmitContext::DefineBuffers() {
    for (const BufferResource& resource : info.buffers) {
        const AmdGpu::Buffer sharp = resource.GetSharp(info);
        switch (resource.buffer_type) {
        case BufferType::Flatbuf:
            // size() is read before emplace_back below, so it is the index the new definition is
            // about to get. Moving this switch after the append would make the three indices one
            // too high.
            flatbuf_index = buffers.size();
            break;
        case BufferType::BdaPagetable:
            bda_pagetable_index = buffers.size();
            break;
        case BufferType::FaultBuffer:
            fault_buffer_index = buffers.size();
            break;
        default:
            break;
        }
        // The reference is valid until buffers grows again, which does not happen before the next
        // iteration.
        BufferDefinition& definition = buffers.emplace_back();
        definition.binding = binding.buffer++;
        definition.buffer_type = resource.buffer_type;
        // Buffers standing in for shared memory count as coherent whatever their sharp says; the
        // rest go by the mtype field.
        const bool coherent =
            resource.buffer_type == BufferType::SharedMemory || sharp.mtype.Value() == 3;
        const struct {
            IR::Type type;
            PointerType view;
        } views[] = {{IR::Type::U64, PointerType::U64},
                     {IR::Type::U32, PointerType::U32},
                     {IR::Type::F32, PointerType::F32},
                     {IR::Type::U16, PointerType::U16},
                     {IR::Type::U8, PointerType::U8}};
        // Views are made just for the types in used_types, and the others stay unset in the
        // definition. binding.buffer has already moved on at this point, so the guest buffer with
        // definition.binding 0 gets the debug name "ssbo_1".
        for (const auto& [type, view] : views) {
            if ((resource.used_types & type) != IR::Type::Void) {
                definition[view] = DefineBuffer(resource.is_written, coherent, view,
                                                resource.buffer_type, binding.buffer);
            }
        }
        // Advances once for a buffer, after its views have been declared, and also for a buffer
        // without any used type, so the numbers of later resources do not depend on the number of
        // views.
        ++binding.unified;
    }
}

// Declares the images and then the samplers, both taking descriptor bindings from binding.unified,
// so the order of the two loops is part of the layout the host side has to match. The program is
// scanned just to find storage images that are read. With a null program none are found, and
// non-atomic storage images keep the Unknown format.
void EmitContext::DefineImagesAndSamplers(const IR::Program* program) {
    const std::string_view stage = NameOf(hw_stage);
    bool any_atomic = false;
    // Storage images the program reads: on a host that cannot read without a format they are
    // declared with their guest format, so the module depends on it.
    std::vector<bool> read_images(info.images.size(), false);
    if (program != nullptr && !profile.supports_image_read_without_format) {
        for (const IR::Block* block : program->blocks) {
            for (const IR::Inst& inst : block->instructions) {
                if (inst.GetOpcode() == IR::Opcode::ImageRead) {
                    // The low 16 bits of the first argument hold the index into info.images. An
                    // index past the end is ignored here instead of writing outside the vector.
                    const u32 index = inst.Arg(0).U32() & 0xFFFF;
                    if (index < read_images.size()) {
                        read_images[index] = true;
                    }
                }
            }
        }
    }
    for (std::size_t i = 0; i < info.images.size(); ++i) {
        const ImageResource& resource = info.images[i];
        const AmdGpu::Image sharp = resource.GetSharp(info);
        const AmdGpu::NumberFormat format = sharp.GetNumberFmt();
        const bool is_integer =
            format == AmdGpu::NumberFormat::Uint || format == AmdGpu::NumberFormat::Sint;
        // The three candidates are members of the context, so this binds to a member and not to a
        // copy. That matters because its address is stored in the TextureDefinition below and is
        // used long after this loop.
        const VectorIds& data_types = format == AmdGpu::NumberFormat::Uint   ? U32
                                      : format == AmdGpu::NumberFormat::Sint ? S32
                                                                             : F32;
        // Unknown stays for sampled images and for storage images that are only written. An atomic
        // image without a known format stops in GetFormat, while a plain read without one is
        // logged and goes on with Unknown.
        spv::ImageFormat storage_format = spv::ImageFormat::Unknown;
        if (resource.is_atomic) {
            storage_format = GetFormat(sharp);
        } else if (resource.is_written && read_images[i]) {
            if (const std::optional<spv::ImageFormat> known = TryGetFormat(sharp)) {
                storage_format = *known;
            } else {
                LOG_WARNING(Render_Vulkan,
                            "Shader {:#x} reads storage image {} of data format {} without a host "
                            "format for it",
                            info.pgm_hash, i, AmdGpu::NameOf(sharp.GetDataFmt()));
            }
        }
        const Id image_type = ImageType(*this, resource, sharp, data_types[1], storage_format);
        // The same count Info::AddBindings advances by.
        const u32 count = resource.NumBindings(sharp);
        // With DynamicIndex the variable is an array of count images, and the shader picks the
        // element at run time. Other modes declare a single image, yet binding.unified moves by
        // count in either case, so the numbers of later resources do not depend on the mode.
        const bool dynamic = resource.mip_fallback_mode == MipStorageFallbackMode::DynamicIndex;
        const Id type = dynamic ? TypeArray(image_type, ConstU32(count)) : image_type;
        const Id variable = DefineVariable(type, std::nullopt, spv::StorageClass::UniformConstant);
        Decorate(variable, spv::Decoration::Binding, binding.unified);
        Decorate(variable, spv::Decoration::DescriptorSet, 0U);
        binding.unified += count;
        Name(variable, fmt::format("{}_img{}", stage, i));
        // The meaning of sampled_type depends on is_storage: for a storage image it is the scalar
        // component type, for the rest the combined sampled-image type. Entries are appended in
        // the order of info.images, so the same index works for both lists.
        images.push_back(TextureDefinition{
            .data_types = &data_types,
            .id = variable,
            .sampled_type = resource.is_written ? data_types[1] : TypeSampledImage(image_type),
            .image_type = image_type,
            .view_type = ViewType(sharp.type.Value(), resource.is_array),
            .is_integer = is_integer,
            .is_storage = resource.is_written,
            .mip_fallback_mode = resource.mip_fallback_mode,
            .levels = dynamic ? count : 1,
        });
        any_atomic = any_atomic || resource.is_atomic;
    }
    // Image atomics work through a texel pointer in the Image storage class. The two pointer types
    // are made once for the module and stay unset when no image is atomic.
    if (any_atomic) {
        image_u32 = TypePointer(spv::StorageClass::Image, U32[1]);
        image_f32 = TypePointer(spv::StorageClass::Image, F32[1]);
    }
    // This return ends the whole function, so declarations added after the sampler loop would be
    // skipped for shaders without samplers.
    if (info.samplers.empty()) {
        return;
    }
    sampler_type = TypeSampler();
    sampler_pointer_type = TypePointer(spv::StorageClass::UniformConstant, sampler_type);
    for (std::size_t i = 0; i < info.samplers.size(); ++i) {
        const Id variable =
            AddGlobalVariable(sampler_pointer_type, spv::StorageClass::UniformConstant);
        // Samplers take one binding each, continuing after the last image.
        Decorate(variable, spv::Decoration::Binding, binding.unified++);
        Decorate(variable, spv::Decoration::DescriptorSet, 0U);
        Name(variable, fmt::format("{}_samp{}", stage, i));
        samplers.push_back(variable);
        interfaces.push_back(variable);
    }
}

// Loads each guest buffer's start offset from the push block and derives the same offset in
// elements for each used width. The offset exists because a descriptor has to start at the host's
// alignment, which may lie below the guest's address. It emits loads, so it has to run inside a
// function body, after DefineBuffers and once push_data_block is declared.
void EmitContext::DefineBufferProperties() {
    if (!profile.needs_buffer_offsets) {
        return;
    }
    const Id push_u32 = TypePointer(spv::StorageClass::PushConstant, U32[1]);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        BufferDefinition& definition = buffers[i];
        // Buffers of the remaining types are skipped, so their offsets stay unset and must not be
        // used by the emitters.
        if (definition.buffer_type != BufferType::Guest &&
            definition.buffer_type != BufferType::ReadConst) {
            continue;
        }
        // Offsets are single bytes packed four to a word and sixteen to a four-word member. For b
        // = 21 this selects member BufOffsetIndex + 1, component (21 / 4) % 4 = 1 and the 8 bits
        // from bit 8, which is byte 16 + 4 + 1 = 21 of the area. One byte limits an offset to 255.
        const u32 b = definition.binding;
        const Id member = ConstU32(PushData::BufOffsetIndex + b / 16);
        const Id component = ConstU32((b / 4) % 4);
        const Id word = OpLoad(U32[1], OpAccessChain(push_u32, push_data_block, member, component));
        const Id offset = OpBitFieldUExtract(U32[1], word, ConstU32(8 * (b % 4)), ConstU32(8));
        Name(offset, fmt::format("buf{}_off", b));
        definition.offsets[static_cast<u32>(PointerSize::B8)] = offset;
        // Uses the same index in both lists, which holds because DefineBuffers appends one
        // definition for each resource.
        const IR::Type used = info.buffers[i].used_types;
        const auto shifted = [&](PointerSize size, u32 shift, std::string_view name) {
            // Turns the byte offset into an element index for this width: 8 bytes become 4 words,
            // 2 dwords or 1 qword. The shift drops low bits, so the result is exact when the
            // offset is a multiple of the element size.
            const Id value = OpShiftRightLogical(U32[1], offset, ConstU32(shift));
            Name(value, fmt::format("buf{}_{}_off", b, name));
            definition.offsets[static_cast<u32>(size)] = value;
        };
        if ((used & IR::Type::U16) != IR::Type::Void) {
            shifted(PointerSize::B16, 1, "word");
        }
        // The f32 view indexes dwords too, also without a u32 view.
        if ((used & (IR::Type::U32 | IR::Type::F32)) != IR::Type::Void) {
            shifted(PointerSize::B32, 2, "dword");
        }
        if ((used & IR::Type::U64) != IR::Type::Void) {
            shifted(PointerSize::B64, 3, "qword");
        }
    }
}

} // namespace Shader::Backend::SPIRV
