/*
 * Condenses the guest resources a shader stage uses into a record that decides whether a compiled
 * variant fits. The StageSpecialization constructor reads each descriptor through Info, and its
 * equality operator compares two such records, largely ignoring slots that the right-hand side has
 * unbound. StageInputs is a shortcut in front of this: Keep stores the raw descriptor words behind
 * a finished specialization, and Match reads them again to tell whether that result still holds.
 * Both go through Read, so their word layouts agree. Runtime info and profile are not part of what
 * Match checks.
 */
#include "shader_recompiler/specialization.h"

#include <cstring>

namespace Shader {

// Fields that the constructor fills only under a condition are compared only under that condition.
// The flags are known to be equal after the first test, so checking a's flag covers both sides.
// Two unformatted buffers of stride 16 are therefore equal whatever their data_format holds.
bool operator==(const BufferSpecialization& a, const BufferSpecialization& b) {
    if (a.stride != b.stride || a.is_formatted != b.is_formatted ||
        a.swizzle_enable != b.swizzle_enable) {
        return false;
    }
    if (a.is_formatted &&
        (a.data_format != b.data_format || a.num_format != b.num_format ||
         a.dst_select != b.dst_select || a.num_conversion != b.num_conversion)) {
        return false;
    }
    if (a.swizzle_enable &&
        (a.index_stride != b.index_stride || a.element_size != b.element_size)) {
        return false;
    }
    return true;
}

namespace {

u32 StorageFormat(const AmdGpu::Image& sharp) {
    // The data format sits above the low 8 bits and the number format within them, so data format
    // 10 with number format 4 gives 0xA04.
    return (static_cast<u32>(sharp.GetDataFmt()) << 8) | static_cast<u32>(sharp.GetNumberFmt());
}

// Compares the decoded result and not the shader's bytes. Two absent shaders are equal, and
// attributes are matched by position, so the same attributes in another order count as different.
bool SameFetchShader(const std::optional<Gcn::FetchShaderData>& a,
                     const std::optional<Gcn::FetchShaderData>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    if (!a) {
        return true;
    }
    if (a->vertex_offset_sgpr != b->vertex_offset_sgpr ||
        a->instance_offset_sgpr != b->instance_offset_sgpr ||
        a->attributes.size() != b->attributes.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a->attributes.size(); ++i) {
        const auto& x = a->attributes[i];
        const auto& y = b->attributes[i];
        if (x.semantic != y.semantic || x.dest_vgpr != y.dest_vgpr ||
            x.num_elements != y.num_elements || x.sgpr_base != y.sgpr_base ||
            x.dword_offset != y.dword_offset || x.instance_data != y.instance_data) {
            return false;
        }
    }
    return true;
}

} // namespace

// Some fields are filled only for certain uses and otherwise keep their initial value: the
// component selection for storage and fmask images, the sRGB flag for the rest, and the storage
// format for atomics or, when the caller says it matters, for written images.
ImageSpecialization StageSpecialization::DescribeImage(const ImageResource& desc,
                                                       const AmdGpu::Image& sharp,
                                                       bool storage_format_matters) {
    ImageSpecialization spec{};
    spec.type = sharp.GetViewType(desc.is_array);
    spec.is_cube = sharp.type.Value() == AmdGpu::ImageType::Cube;
    const AmdGpu::NumberFormat number_format = sharp.GetNumberFmt();
    spec.is_integer = AmdGpu::IsInteger(number_format);
    spec.num_class = AmdGpu::GetNumberClass(number_format);
    spec.is_storage = desc.is_written;
    spec.is_fmask = AmdGpu::IsFmask(sharp.data_format.Value());
    if (spec.is_storage || spec.is_fmask) {
        spec.dst_select = sharp.DstSelect();
    } else {
        spec.is_srgb = number_format == AmdGpu::NumberFormat::Srgb;
    }
    spec.num_conversion =
        AmdGpu::MapNumberConversion(sharp.num_format.Value(), sharp.data_format.Value());
    spec.num_bindings = desc.NumBindingsFromSharp(sharp);
    if (desc.is_atomic || (desc.is_written && storage_format_matters)) {
        spec.storage_format = StorageFormat(sharp);
    }
    return spec;
}

// Keeps a pointer to info_, which must outlive every use of this record, since equality reads the
// user data mask through it. The runtime info is a private copy, so completing it below leaves the
// caller's record unchanged.
StageSpecialization::StageSpecialization(const Info& info_, RuntimeInfo runtime_info_,
                                         const Profile& profile, Backend::Bindings start_)
    : info{&info_}, runtime_info{runtime_info_}, start{start_} {
    fetch_shader_data = Gcn::ParseFetchShader(info_);
    if (info_.sw_stage == SwStage::Vertex && fetch_shader_data) {
        for (const Gcn::VertexAttribute& attribute : fetch_shader_data->attributes) {
            // The entry is added before the null test so that vs_attribs keeps one entry per
            // attribute; an attribute without records leaves its entry at the initial values.
            VsAttribSpecialization& spec = vs_attribs.emplace_back();
            const AmdGpu::Buffer sharp = attribute.GetSharp(info_);
            if (sharp.num_records.Value() == 0) {
                continue;
            }
            switch (attribute.instance_data) {
            case Gcn::VertexAttribute::OverStepRate0:
                spec.divisor = runtime_info.sw.vs.step_rate_0;
                break;
            case Gcn::VertexAttribute::OverStepRate1:
                spec.divisor = runtime_info.sw.vs.step_rate_1;
                break;
            case Gcn::VertexAttribute::Plain:
                spec.divisor = 1;
                break;
            default:
                break;
            }
            spec.num_class = AmdGpu::GetNumberClass(sharp.GetNumberFmt());
            spec.dst_select = sharp.DstSelect();
        }
    }

    // One running bit number covers buffers, then images, then fmasks. With 2 buffers, 3 images
    // and 1 fmask, the second image has bit 3 and the fmask bit 5. Unbound resources still use up
    // their number, because equality computes an image's bit from the buffer count. Samplers have
    // no bit.
    std::size_t index = 0;
    for (const BufferResource& desc : info_.buffers) {
        BufferSpecialization& spec = buffers.emplace_back();
        const AmdGpu::Buffer sharp = desc.GetSharp(info_);
        const std::size_t bit = index++;
        if (sharp.num_records.Value() == 0) {
            continue;
        }
        bitset.set(bit);
        spec.stride = sharp.GetStride();
        spec.is_formatted = desc.is_formatted;
        spec.swizzle_enable = sharp.swizzle_enable.Value();
        if (desc.is_formatted) {
            spec.data_format = static_cast<u32>(sharp.GetDataFmt());
            spec.num_format = static_cast<u32>(sharp.GetNumberFmt());
            spec.dst_select = sharp.DstSelect();
            spec.num_conversion =
                AmdGpu::MapNumberConversion(sharp.num_format.Value(), sharp.data_format.Value());
        }
        if (sharp.swizzle_enable.Value()) {
            spec.index_stride = sharp.index_stride.Value();
            spec.element_size = sharp.element_size.Value();
        }
    }

    // Without reads of unformatted storage images, the module names the format of every written
    // image it reads.
    const bool storage_format_matters = !profile.supports_image_read_without_format;
    for (const ImageResource& desc : info_.images) {
        ImageSpecialization& spec = images.emplace_back();
        const AmdGpu::Image sharp = desc.GetSharp(info_);
        // Set ahead of the address test because equality compares the binding count for unbound
        // images too.
        spec.num_bindings = desc.NumBindingsFromSharp(sharp);
        spec.is_inactive = desc.IsUniformlyInactive(info_);
        spec.is_fmask = AmdGpu::IsFmask(sharp.data_format.Value());
        if (spec.is_fmask) {
            spec.dst_select = sharp.DstSelect();
        }
        const std::size_t bit = index++;
        if (sharp.base_address.Value() == 0) {
            continue;
        }
        bitset.set(bit);
        spec = DescribeImage(desc, sharp, storage_format_matters);
    }

    for (const FMaskResource& desc : info_.fmasks) {
        FMaskSpecialization& spec = fmasks.emplace_back();
        const AmdGpu::Image sharp = desc.GetSharp(info_);
        spec.translation = DescribeImage(desc.source, sharp, storage_format_matters);
        spec.translation.is_inactive = desc.source.IsUniformlyInactive(info_);
        spec.mapping = sharp.DstSelect();
        spec.width = sharp.width.Value();
        spec.height = sharp.height.Value();
        const std::size_t bit = index++;
        if (sharp.base_address.Value() != 0) {
            bitset.set(bit);
        }
    }

    for (const SamplerResource& desc : info_.samplers) {
        SamplerSpecialization& spec = samplers.emplace_back();
        const AmdGpu::Sampler sharp = desc.GetSharp(info_);
        if (sharp.raw0 != 0 || sharp.raw1 != 0) {
            spec.force_unnormalized = sharp.force_unnormalized.Value();
            spec.force_degamma = sharp.force_degamma.Value();
        }
    }

    // The strides come from guest memory and not from the caller, so they must be in the runtime
    // info before this record is compared. If the read fails, the caller's values stay.
    if (info_.sw_stage == SwStage::TessellationControl ||
        info_.sw_stage == SwStage::TessellationEval) {
        TessellationDataConstantBuffer constants{};
        if (info_.ReadTessConstantBuffer(constants)) {
            runtime_info.InitFromTessConstants(constants);
        }
    }
}

// A record without info equals nothing, not even itself. The size checks come before the loops
// because those index both sides with the same counter.
bool StageSpecialization::operator==(const StageSpecialization& other) const {
    if (info == nullptr) {
        return false;
    }
    if (buffers.size() != other.buffers.size() || images.size() != other.images.size() ||
        samplers.size() != other.samplers.size()) {
        return false;
    }
    // These properties are compared whether or not the image is bound, unlike the full image
    // comparison further down.
    for (std::size_t i = 0; i < images.size(); ++i) {
        const ImageSpecialization& a = images[i];
        const ImageSpecialization& b = other.images[i];
        if (a.is_inactive != b.is_inactive || a.num_bindings != b.num_bindings ||
            a.is_fmask != b.is_fmask || (a.is_fmask && a.dst_select != b.dst_select)) {
            return false;
        }
    }
    if (vs_attribs.size() != other.vs_attribs.size() ||
        !std::equal(vs_attribs.begin(), vs_attribs.end(), other.vs_attribs.begin())) {
        return false;
    }
    if (!(runtime_info == other.runtime_info) ||
        !SameFetchShader(fetch_shader_data, other.fetch_shader_data)) {
        return false;
    }
    if (fmasks.size() != other.fmasks.size() ||
        !std::equal(fmasks.begin(), fmasks.end(), other.fmasks.begin())) {
        return false;
    }
    // With nothing bound on either side, only the user data start can matter, and only if the
    // program's mask is nonzero: starts of 0 and 4 are equal when the mask is 0. The other start
    // fields are not compared here.
    if (bitset.none() && other.bitset.none()) {
        return start.user_data == other.start.user_data || info->ud_mask.mask == 0;
    }
    if (!(start == other.start)) {
        return false;
    }
    // Only other's bits are consulted, so a slot unbound there is skipped even if it is bound
    // here. The comparison is thus not symmetric, and swapping the operands can change the result.
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (other.bitset.test(i) && !(buffers[i] == other.buffers[i])) {
            return false;
        }
    }
    // Image bits follow the buffer bits: with 2 buffers, image 1 is tested at bit 3.
    for (std::size_t j = 0; j < images.size(); ++j) {
        if (other.bitset.test(buffers.size() + j) && !(images[j] == other.images[j])) {
            return false;
        }
    }
    return std::equal(samplers.begin(), samplers.end(), other.samplers.begin());
}

namespace {

// Copies the descriptor bit for bit, so a 32-byte one adds 8 words. The assertion rules out sizes
// whose trailing bytes would not fit the word count.
template <typename T>
void AppendWords(const T& sharp, boost::container::small_vector_base<u32>& out) {
    static_assert(sizeof(T) % 4 == 0);
    const std::size_t at = out.size();
    out.resize(at + sizeof(T) / 4);
    std::memcpy(out.data() + at, &sharp, sizeof(T));
}

} // namespace

// The order of the groups and the extra word after each image and fmask form the layout that Match
// compares, so a new input to the specialization needs its words added here. The old contents of
// out are dropped first.
void StageInputs::Read(const Info& info, const std::optional<Gcn::FetchShaderData>& fetch,
                       Words& out) {
    out.clear();
    if (fetch) {
        for (const Gcn::VertexAttribute& attribute : fetch->attributes) {
            AmdGpu::Buffer sharp = attribute.GetSharp(info);
            // The specialization uses no vertex buffer address and asks only whether the record
            // count is zero. Reducing both lets a draw match after its vertex data moved or grew:
            // counts of 12 and 300 both become 1, while 0 stays 0.
            sharp.base_address.Assign(0);
            sharp.num_records.Assign(sharp.num_records.Value() != 0 ? 1 : 0);
            AppendWords(sharp, out);
        }
    }
    // These descriptors go in whole, address included, so a buffer that moved makes Match fail
    // even where the specialization would come out equal.
    for (const BufferResource& desc : info.buffers) {
        AppendWords(desc.GetSharp(info), out);
    }
    for (const ImageResource& desc : info.images) {
        AppendWords(desc.GetSharp(info), out);
        out.push_back(desc.IsUniformlyInactive(info) ? 1 : 0);
    }
    for (const FMaskResource& desc : info.fmasks) {
        AppendWords(desc.GetSharp(info), out);
        out.push_back(desc.source.IsUniformlyInactive(info) ? 1 : 0);
    }
    for (const SamplerResource& desc : info.samplers) {
        AppendWords(desc.GetSharp(info), out);
    }
}

// The cheap tests run first, and the descriptors are read only once the fetch shader is known to
// be unchanged. A false result says only that the kept specialization cannot be reused, not that a
// new one would differ.
bool StageInputs::Match(const Info& info, Backend::Bindings start_) const {
    if (!valid || !(start == start_) || fetch.has_value() != info.has_fetch_shader) {
        return false;
    }
    // The location alone is not enough, since the guest can write another shader to the same
    // place; the bytes there must also equal the kept copy.
    if (fetch && (Gcn::GetFetchShaderCode(info, info.fetch_shader_sgpr_base) != fetch_code ||
                  !Gcn::GuestBytesEqual(fetch_code, fetch_bytes))) {
        return false;
    }
    Words current;
    Read(info, fetch, current);
    return current == words;
}

void StageInputs::Keep(const Info& info, const StageSpecialization& spec) {
    // Cleared first and set again only at the very end, so that each early return leaves a record
    // that Match rejects.
    valid = false;
    // Tessellation stages also depend on constants in guest memory, which the words do not hold.
    // The specialization must also have been built from this same info, or the words read below
    // would describe other resources.
    if ((info.sw_stage != SwStage::Vertex && info.sw_stage != SwStage::Fragment) ||
        spec.info != &info || spec.fetch_shader_data.has_value() != info.has_fetch_shader) {
        return;
    }
    fetch = spec.fetch_shader_data;
    fetch_bytes.clear();
    if (fetch) {
        fetch_code = Gcn::GetFetchShaderCode(info, info.fetch_shader_sgpr_base);
        // The bytes the specialization's parse was made from, from this thread's parse cache.
        fetch_bytes = Gcn::CopiedFetchShaderCode(info);
        // A copy of another length than the parsed shader could not prove it unchanged, so nothing
        // is kept.
        if (fetch_bytes.size() != fetch->size) {
            return;
        }
    }
    Read(info, fetch, words);
    start = spec.start;
    valid = true;
}

} // namespace Shader
