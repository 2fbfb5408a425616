// The call of the fetch shader: one read of a host vertex input per attribute, converted and
// swizzled as the attribute's buffer descriptor says, into the registers the fetch shader fills.
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "shader_recompiler/frontend/dump_settings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/translate/read_conversion.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {

namespace {

// Writes the fetch shader's bytes, as the parse copied them, to the shader dump folder.
void DumpFetchShader(const Info& info) {
    const std::vector<u8> code = CopiedFetchShaderCode(info);
    const std::filesystem::path folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    (void)Common::FS::MakeUserFolder(folder);
    const Common::FS::IOFile file{folder / fmt::format("vs_{:#018x}.fetch.bin", info.pgm_hash),
                                  Common::FS::FileAccessMode::Create, Common::FS::FileType::BinaryFile,
                                  Common::FS::FileShareFlag::ShareReadOnly};
    if (file.IsOpen()) {
        (void)file.WriteSpan(std::span<const u8>{code});
    }
}

// The descriptor's component selection, rearranged for the formats whose host layout orders the
// components differently.
std::array<u32, 4> Selectors(const AmdGpu::Buffer& buffer) {
    std::array<AmdGpu::CompSwizzle, 4> sel{buffer.dst_sel_x.Value(), buffer.dst_sel_y.Value(),
                                           buffer.dst_sel_z.Value(), buffer.dst_sel_w.Value()};
    switch (buffer.data_format.Value()) {
    case AmdGpu::DataFormat::Format8:
    case AmdGpu::DataFormat::Format16:
    case AmdGpu::DataFormat::Format32:
        // One component: alpha reads the only one there is.
        for (auto& s : sel) {
            if (s == AmdGpu::CompSwizzle::Alpha) {
                s = AmdGpu::CompSwizzle::Red;
            }
        }
        break;
    case AmdGpu::DataFormat::Format11_11_10:
        sel = {sel[2], sel[1], sel[0], sel[3]};
        break;
    case AmdGpu::DataFormat::Format10_10_10_2:
        sel = {sel[3], sel[2], sel[1], sel[0]};
        break;
    default:
        break;
    }
    return {static_cast<u32>(sel[0]), static_cast<u32>(sel[1]), static_cast<u32>(sel[2]),
            static_cast<u32>(sel[3])};
}

} // namespace

void Translator::EmitFetch(const GcnInst& inst) {
    const u32 sgpr_base = inst.src[0].code;
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr_base = sgpr_base;
    fetch_data = ParseFetchShader(info);
    ASSERT(fetch_data.has_value());
    if (EmulatorSettingsImpl::IsDumpShaders()) {
        DumpFetchShader(info);
    }
    for (const VertexAttribute& attribute : fetch_data->attributes) {
        const IR::Attribute input = IR::Attribute::Param0 + attribute.semantic;
        const AmdGpu::Buffer buffer = attribute.GetSharp(info);
        std::array<IR::Value, 4> components;
        for (u32 i = 0; i < 4; ++i) {
            components[i] = ir.GetAttribute(input, i);
        }
        IR::Value value = ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
        value = IR::ApplyReadNumberConversionVec4(
            ir, value, AmdGpu::MapNumberConversion(buffer.num_format.Value(), buffer.data_format.Value()));
        // Selectors 0 to 3 pick the constants (Zero 0.0, One 1.0), 4 to 7 the fetched components.
        const IR::Value constants =
            ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
        const std::array<u32, 4> sel = Selectors(buffer);
        const IR::Value swizzled = ir.CompositeShuffle(constants, value, sel[0], sel[1], sel[2], sel[3]);
        const auto dest = static_cast<IR::VectorReg>(attribute.dest_vgpr);
        for (u32 i = 0; i < 4; ++i) {
            ir.SetVectorReg(dest + i, IR::F32{ir.CompositeExtract(swizzled, i)});
        }
    }
}

} // namespace Shader::Gcn
