// The format tables and the opcode space, checked against the rules by which the rows are set.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format.h"

namespace Shader::Gcn {
namespace {

// Every encoding with a format table; ILLEGAL has none and is left out. NamedInstructions finds
// the end of an encoding's numbers from the other entries, so a missing one would let its
// neighbour's scan run on into its opcodes. The order of the entries does not matter for that
// search.
constexpr InstEncoding kAllEncodings[] = {
    InstEncoding::SOP2,  InstEncoding::SOPK,  InstEncoding::SOP1,   InstEncoding::SOPC,
    InstEncoding::SOPP,  InstEncoding::VOPC,  InstEncoding::VOP2,   InstEncoding::VOP1,
    InstEncoding::VOP3,  InstEncoding::VINTRP, InstEncoding::SMRD,  InstEncoding::DS,
    InstEncoding::MUBUF, InstEncoding::MTBUF, InstEncoding::MIMG,   InstEncoding::EXP,
    InstEncoding::VOP3P,
};

// A named instruction: its encoding, local number and global opcode.
struct Named {
    InstEncoding encoding;
    // Number within the encoding. The global opcode is this number plus the encoding's offset.
    std::uint32_t local;
    Opcode opcode;
    std::string name;
};

// The instructions of an encoding's own numbering. For VOP3 only the long-form-only ones: the
// long forms of the other vector encodings take the short forms' enumerators.
std::vector<Named> NamedInstructions(InstEncoding encoding) {
    std::vector<Named> out;
    const std::uint32_t offset = GetOpMapOffset(encoding);
    // VOP3 opcodes have ten bits. For the other encodings 256 is an upper bound on the scan, and
    // the checks in the loop usually end it sooner.
    const std::uint32_t limit = encoding == InstEncoding::VOP3 ? 1024 : 256;
    for (std::uint32_t local = 0; local < limit; ++local) {
        const std::uint32_t global = offset + local;
        // The last encoding has no successor to stop the scan, so the end of the opcode space
        // does.
        if (global >= kOpcodeSpaceSize) {
            break;
        }
        // Numbers beyond an encoding's own range belong to the next one.
        const auto next = std::ranges::find_if(kAllEncodings, [&](InstEncoding other) {
            // The strict comparison keeps the encoding from matching itself. SOP2 starts at 0 and
            // SOPK at 45, so the scan of SOP2 ends when `global` reaches 45.
            return GetOpMapOffset(other) > offset && GetOpMapOffset(other) <= global;
        });
        if (next != std::end(kAllEncodings)) {
            break;
        }
        const Opcode opcode = static_cast<Opcode>(global);
        const std::string_view name = OpcodeName(opcode);
        // An empty name marks a hole in the numbering, which is skipped and does not end the scan.
        // The VOP3 range is unnamed below local 320, so its list begins there.
        if (!name.empty()) {
            out.push_back({encoding, local, opcode, std::string{name}});
        }
    }
    return out;
}

// Both ends of a range are included: {{0, 11}, {14, 44}} gives 12 + 31 = 43 numbers. The ranges
// must be given in rising order, because the result is compared element by element with a list
// that rises.
std::vector<std::uint32_t> Expand(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges) {
    std::vector<std::uint32_t> out;
    for (const auto& [first, last] : ranges) {
        for (std::uint32_t n = first; n <= last; ++n) {
            out.push_back(n);
        }
    }
    return out;
}

// Pins down which local numbers carry a name, so both a lost instruction and a name in a hole are
// caught. SOP2, for example, has nothing at 12 and 13.
TEST(GcnOpcodes, LocalNumbersWithAnInstructionPerEncoding) {
    const struct {
        InstEncoding encoding;
        std::vector<std::uint32_t> locals;
    } cases[] = {
        {InstEncoding::SOP2, Expand({{0, 11}, {14, 44}})},
        {InstEncoding::SOPK, Expand({{0, 0}, {2, 21}})},
        {InstEncoding::SOP1, Expand({{3, 34}, {36, 53}})},
        {InstEncoding::SOPC, Expand({{0, 16}})},
        {InstEncoding::SOPP, Expand({{0, 2}, {4, 26}})},
        {InstEncoding::VOPC, Expand({{0, 142}, {144, 152}, {160, 174}, {176, 184}, {192, 215},
                                     {224, 231}, {240, 247}})},
        {InstEncoding::VOP2, Expand({{0, 53}, {57, 59}})},
        {InstEncoding::VOP1, Expand({{0, 26}, {32, 70}, {84, 85}})},
        {InstEncoding::VOP3,
         Expand({{320, 375}, {771, 771}, {775, 776}, {781, 782}, {784, 784}, {788, 788}, {833, 833},
                 {838, 839}, {849, 849}, {852, 852}, {855, 855}, {862, 862}, {877, 877},
                 {879, 879}, {881, 882}})},
        {InstEncoding::VINTRP, Expand({{0, 2}})},
        {InstEncoding::SMRD, Expand({{0, 4}, {8, 12}, {30, 31}})},
        {InstEncoding::DS, Expand({{0, 20}, {24, 83}, {96, 115}, {118, 120}, {126, 126},
                                   {128, 139}, {141, 141}, {146, 147}, {192, 203}, {205, 205},
                                   {210, 211}, {222, 223}, {253, 255}})},
        {InstEncoding::MUBUF, Expand({{0, 15}, {24, 24}, {26, 26}, {28, 31}, {48, 51}, {53, 64},
                                      {80, 83}, {85, 96}, {112, 113}})},
        {InstEncoding::MTBUF, Expand({{0, 7}})},
        {InstEncoding::MIMG, Expand({{0, 5}, {8, 11}, {14, 18}, {20, 65}, {68, 73}, {76, 81},
                                     {84, 89}, {92, 96}, {104, 111}})},
        {InstEncoding::EXP, Expand({{0, 0}})},
        {InstEncoding::VOP3P, Expand({{0, 18}, {32, 34}})},
    };
    std::size_t total = 0;
    for (const auto& c : cases) {
        std::vector<std::uint32_t> locals;
        for (const Named& named : NamedInstructions(c.encoding)) {
            locals.push_back(named.local);
        }
        EXPECT_EQ(locals, c.locals) << EncodingName(c.encoding);
        total += locals.size();
    }
    // The sum of all lists above. Long forms of short instructions are not in the VOP3 list, so
    // none is counted twice.
    EXPECT_EQ(total, 906u);
}

// A table reaches from local 0 to its last row with the holes included, so SOP2 with last local 44
// has 45 rows and DS with 255 has 256. VOP2 departs from this: local 59 has a name but no row, so
// its count is 59 and not 60.
TEST(GcnOpcodes, TableSizes) {
    const std::pair<InstEncoding, std::uint32_t> sizes[] = {
        {InstEncoding::SOP2, 45},  {InstEncoding::SOPK, 22},   {InstEncoding::SOP1, 54},
        {InstEncoding::SOPC, 17},  {InstEncoding::SOPP, 27},   {InstEncoding::VOPC, 248},
        {InstEncoding::VOP2, 59},  {InstEncoding::VOP1, 86},   {InstEncoding::VOP3, 883},
        {InstEncoding::VINTRP, 3}, {InstEncoding::SMRD, 32},   {InstEncoding::DS, 256},
        {InstEncoding::MUBUF, 114}, {InstEncoding::MTBUF, 8},  {InstEncoding::MIMG, 112},
        {InstEncoding::EXP, 1},    {InstEncoding::VOP3P, 35},
    };
    std::uint32_t total = 0;
    for (const auto& [encoding, size] : sizes) {
        EXPECT_EQ(InstructionFormatRowCount(encoding), size) << EncodingName(encoding);
        total += size;
    }
    EXPECT_EQ(total, 2002u);
    // A count of 0 lets a loop over the rows pass over ILLEGAL without a lookup, which would stop
    // the process.
    EXPECT_EQ(InstructionFormatRowCount(InstEncoding::ILLEGAL), 0u);
}

// Some opcodes answer to two names. Both must lead to the same enumerator, while the way back
// yields just the first, so a listing written with V_CMP_T_F32 comes out as V_CMP_TRU_F32.
TEST(GcnOpcodes, SecondNamesAndNameLookup) {
    const std::pair<const char*, const char*> pairs[] = {
        {"V_CMP_T_F32", "V_CMP_TRU_F32"},   {"V_CMPSX_T_F64", "V_CMPSX_TRU_F64"},
        {"V_CMPX_T_U64", "V_CMPX_TRU_U64"}, {"V_CMPX_NE_I32", "V_CMPX_LG_I32"},
        {"V_CMP_NE_U64", "V_CMP_LG_U64"},   {"V_QSAD_U8", "V_QSAD_PK_U16_U8"},
        {"V_MQSAD_U8", "V_MQSAD_PK_U16_U8"},
    };
    for (const auto& [second, first] : pairs) {
        Opcode a{}, b{};
        // The lookup reports failure through its return value, so the enumerators are compared
        // only after both names have been found.
        ASSERT_TRUE(OpcodeFromName(second, a)) << second;
        ASSERT_TRUE(OpcodeFromName(first, b)) << first;
        EXPECT_EQ(a, b) << second;
        EXPECT_EQ(OpcodeName(a), first);
    }
    // These fixed values tie the enumerators to the numbering: 879 is the VOP3 offset 559 plus
    // local 320, and V_PK_MAX_F16 is local 18 after the VOP3P offset 2109. Moving an offset
    // changes every opcode behind it.
    EXPECT_EQ(static_cast<std::uint32_t>(Opcode::V_MAD_LEGACY_F32), 879u);
    EXPECT_EQ(static_cast<std::uint32_t>(Opcode::S_ADD_U32), 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(Opcode::V_PK_MAX_F16), 2109u + 18u);
    Opcode unused{};
    // Having V_CMPX_LG_I32 as a name does not make V_CMP_LG_I32 one; second names are entered one
    // by one.
    EXPECT_FALSE(OpcodeFromName("V_CMP_LG_I32", unused));
    // Holes have an empty name, so a plain search for "" could match one of them. It must fail
    // instead.
    EXPECT_FALSE(OpcodeFromName("", unused));
    EXPECT_EQ(OpcodeName(static_cast<Opcode>(OP_MAP_SOP2 + 12)), "");
}

// Rows the decoder refuses (a source or destination type is undefined), named by encoding. The
// VOP3 entries are long forms and long-form-only instructions.
TEST(GcnFormat, RefusedRowsAreExactlyTheListedOnes) {
    // The encoding is part of the key because one instruction can be accepted in one form and
    // refused in the other. V_TRUNC_F64 is refused only in its long form, V_SUBREV_F16 only in its
    // short form.
    const std::set<std::pair<std::string, std::string>> listed = {
        {"SOP1", "S_CBRANCH_JOIN"}, {"SOP1", "S_MOV_REGRD_B32"}, {"SOPP", "S_SETKILL"},
        {"SOPC", "S_SETVSKIP"}, {"SOPK", "S_CBRANCH_I_FORK"}, {"SOPK", "S_GETREG_REGRD_B32"},
        {"SOP2", "S_CBRANCH_G_FORK"}, {"VOP1", "V_CLREXCP"}, {"VOP1", "V_LOG_LEGACY_F32"},
        {"VOP1", "V_EXP_LEGACY_F32"}, {"VOP3", "V_CLREXCP"}, {"VOP3", "V_LOG_LEGACY_F32"},
        {"VOP3", "V_EXP_LEGACY_F32"}, {"VOPC", "V_CMP_LT_U16"}, {"VOP3", "V_CMP_LT_U16"},
        {"VOP3", "V_CMP_EQ_U16"}, {"VOP3", "V_CMP_LE_U16"}, {"VOP3", "V_CMP_GT_U16"},
        {"VOP3", "V_CMP_NE_U16"}, {"VOP3", "V_CMP_GE_U16"}, {"VOP3", "V_NOP"},
        {"VOP3", "V_CVT_F32_UBYTE0"}, {"VOP3", "V_CVT_F32_UBYTE1"}, {"VOP3", "V_CVT_F32_UBYTE2"},
        {"VOP3", "V_CVT_F32_UBYTE3"}, {"VOP3", "V_TRUNC_F64"}, {"VOP3", "V_CEIL_F64"},
        {"VOP3", "V_RNDNE_F64"}, {"VOP3", "V_FLOOR_F64"}, {"VOP2", "V_SUBREV_F16"},
        {"DS", "DS_NOP"}, {"DS", "DS_GWS_SEMA_RELEASE_ALL"}, {"DS", "DS_GWS_INIT"},
        {"DS", "DS_GWS_SEMA_V"}, {"DS", "DS_GWS_SEMA_BR"}, {"DS", "DS_GWS_SEMA_P"},
        {"DS", "DS_GWS_BARRIER"}, {"DS", "DS_WRITE_B96"}, {"DS", "DS_WRITE_B128"},
        {"DS", "DS_CONDXCHG32_RTN_B128"}, {"DS", "DS_READ_B96"}, {"DS", "DS_READ_B128"},
        {"MUBUF", "BUFFER_WBINVL1_SC"}, {"MUBUF", "BUFFER_WBINVL1"},
        {"MIMG", "IMAGE_SAMPLE_CD_CL"}, {"MIMG", "IMAGE_SAMPLE_C_CD"},
        {"MIMG", "IMAGE_SAMPLE_C_CD_CL"}, {"MIMG", "IMAGE_SAMPLE_CD_O"},
        {"MIMG", "IMAGE_SAMPLE_CD_CL_O"}, {"MIMG", "IMAGE_SAMPLE_C_CD_O"},
        {"MIMG", "IMAGE_SAMPLE_C_CD_CL_O"}, {"SMRD", "S_DCACHE_INV"},
    };
    std::set<std::pair<std::string, std::string>> refused;
    for (InstEncoding encoding : kAllEncodings) {
        const std::uint32_t rows = InstructionFormatRowCount(encoding);
        // Only rows that exist are visited. V_LDEXP_F16 in VOP2 is refused for want of a row, so
        // it does not appear in the list.
        for (std::uint32_t local = 0; local < rows; ++local) {
            const InstFormat row = InstructionFormat(encoding, local);
            const std::string_view name = OpcodeName(MapLocalOpcode(encoding, local));
            const bool untyped = row.src_type == ScalarType::Undefined ||
                                 row.dst_type == ScalarType::Undefined;
            // Unnamed rows are undefined throughout and would flood the set, so they are left to
            // the category test below.
            if (untyped && !name.empty()) {
                refused.insert({std::string{EncodingName(encoding)}, std::string{name}});
            }
        }
    }
    // Comparing whole sets catches both directions: a row that lost its types and a listed row
    // that gained them.
    EXPECT_EQ(refused, listed);
}

// Category of a named row: by encoding, with the exceptions of the instruction set.
InstCategory ExpectedCategory(InstEncoding encoding, const std::string& name) {
    // Instructions that count as flow control whatever their encoding would suggest.
    // DS_GWS_BARRIER would otherwise come out as DataShare and S_GETREG_B32 as ScalarALU, so the
    // sets have to be consulted before the switch.
    static const std::set<std::string> flow = {
        "S_GETPC_B64",  "S_SETPC_B64",      "S_SWAPPC_B64",       "S_CBRANCH_JOIN",
        "S_CBRANCH_I_FORK", "S_GETREG_B32", "S_SETREG_B32",       "S_SETREG_IMM32_B32",
        "S_SETVSKIP",   "S_CBRANCH_G_FORK", "DS_GWS_BARRIER",
    };
    // No category in any form. This is separate from being refused: S_SETHALT and V_QSAD_PK_U16_U8
    // are here yet have types, while S_CBRANCH_JOIN is refused and still has the FlowControl
    // category.
    static const std::set<std::string> undefined = {
        "S_RFE_B64", "S_MOV_REGRD_B32", "S_MOV_FED_B32", "S_SETKILL", "S_SETHALT",
        "S_CBRANCH_CDBGSYS", "S_CBRANCH_CDBGUSER", "S_CBRANCH_CDBGSYS_OR_USER",
        "S_CBRANCH_CDBGSYS_AND_USER", "S_GETREG_REGRD_B32", "V_MOV_FED_B32", "V_CLREXCP",
        "V_LOG_LEGACY_F32", "V_EXP_LEGACY_F32", "V_QSAD_PK_U16_U8", "V_MQSAD_PK_U16_U8",
        "DS_WRITE_B96", "DS_WRITE_B128", "DS_CONDXCHG32_RTN_B128", "DS_READ_B96",
        "DS_READ_B128",
    };
    // Names whose category depends on the form need two sets. V_CEIL_F64 is VectorALU as VOP1 but
    // Undefined as VOP3, and V_SUBREV_F16 is the other way round.
    static const std::set<std::string> undefined_short = {"V_CMP_LT_U16", "V_SUBREV_F16"};
    static const std::set<std::string> undefined_long = {
        "V_CMP_LT_U16", "V_CMP_EQ_U16", "V_CMP_LE_U16", "V_CMP_GT_U16", "V_CMP_NE_U16",
        "V_CMP_GE_U16", "V_TRUNC_F64",  "V_CEIL_F64",   "V_RNDNE_F64",  "V_FLOOR_F64",
    };
    if (flow.contains(name)) {
        return InstCategory::FlowControl;
    }
    if (undefined.contains(name) ||
        (encoding == InstEncoding::VOP3 ? undefined_long : undefined_short).contains(name)) {
        return InstCategory::Undefined;
    }
    switch (encoding) {
    case InstEncoding::SOP2:
    case InstEncoding::SOPK:
    case InstEncoding::SOP1:
    case InstEncoding::SOPC:
        return InstCategory::ScalarALU;
    case InstEncoding::SOPP:
        // Three SOPP instructions serve profiling; the rest of the encoding falls through to flow
        // control, including S_NOP and S_WAITCNT.
        if (name == "S_INCPERFLEVEL" || name == "S_DECPERFLEVEL" || name == "S_TTRACEDATA") {
            return InstCategory::DebugProfile;
        }
        return InstCategory::FlowControl;
    case InstEncoding::SMRD:
        return InstCategory::ScalarMemory;
    case InstEncoding::VOP1:
    case InstEncoding::VOP2:
    case InstEncoding::VOPC:
    case InstEncoding::VOP3:
    case InstEncoding::VOP3P:
        return InstCategory::VectorALU;
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
    case InstEncoding::MIMG:
        return InstCategory::VectorMemory;
    case InstEncoding::DS:
        return InstCategory::DataShare;
    case InstEncoding::VINTRP:
        return InstCategory::VectorInterpolation;
    case InstEncoding::EXP:
        return InstCategory::Export;
    default:
        return InstCategory::Undefined;
    }
}

// Source and destination counts of an accepted named row.
std::pair<std::uint32_t, std::uint32_t> ExpectedCounts(InstEncoding encoding, std::uint32_t local,
                                                       const std::string& name) {
    // VOP2 instructions whose long form has a third source. Their short rows still count two, as
    // the VOP2 case below shows.
    static const std::set<std::string> long_three = {
        "V_CNDMASK_B32", "V_MADMK_F32", "V_MADAK_F32", "V_ADD_I32",    "V_SUB_I32",
        "V_SUBREV_I32",  "V_ADDC_U32",  "V_SUBB_U32",  "V_SUBBREV_U32",
    };
    // Instructions found only in the long form take three sources unless they are named here. A
    // new one with two sources has to be added, or the count check fails.
    static const std::set<std::string> long_only_two = {
        "V_LSHL_B64",   "V_LSHR_B64",    "V_ASHR_I64",     "V_ADD_F64",     "V_MUL_F64",
        "V_MIN_F64",    "V_MAX_F64",     "V_LDEXP_F64",    "V_MUL_LO_U32",  "V_MUL_HI_U32",
        "V_MUL_LO_I32", "V_MUL_HI_I32",  "V_TRIG_PREOP_F64", "V_ADD_NC_U16", "V_LSHRREV_B16",
        "V_ASHRREV_I16", "V_ADD_NC_I16", "V_SUB_NC_I16",   "V_SUB_CO_U32",  "V_LSHLREV_B16",
    };
    // For VOP3P the default is the reverse: two sources, with these as the exceptions that take
    // three.
    static const std::set<std::string> packed_three = {
        "V_PK_MAD_I16", "V_PK_MAD_U16", "V_PK_FMA_F16", "V_MAD_MIX_F32", "V_MAD_MIXLO_F16",
        "V_MAD_MIXHI_F16",
    };
    switch (encoding) {
    case InstEncoding::SOP2:
    case InstEncoding::SOPC:
    case InstEncoding::VOPC:
    case InstEncoding::VOP2:
        return {2, 1};
    case InstEncoding::SOPK:
    case InstEncoding::SOPP:
        // The 16-bit immediate of these encodings is not counted as a source, so S_WAITCNT has 0
        // sources and 1 destination.
        return {0, 1};
    case InstEncoding::SOP1:
        return {name == "S_GETPC_B64" ? 0 : 1, 1};
    case InstEncoding::SMRD:
        return {name == "S_MEMTIME" ? 0 : 1, 1};
    case InstEncoding::VOP1:
        return {name == "V_NOP" || name == "V_CLREXCP" ? 0 : 1, 1};
    case InstEncoding::VOP3:
        // The ten-bit VOP3 numbers fall into blocks: 0 to 247 are the compares, 256 to 315 the
        // VOP2 forms moved up by 256, and 384 to 469 the VOP1 forms moved up by 384. Named
        // instructions outside these blocks exist only in the long form.
        if (local < 248) {
            return {2, 1};
        }
        if (local >= 256 && local < 316) {
            return {long_three.contains(name) ? 3u : 2u, 1};
        }
        if (local >= 384 && local < 470) {
            // A VOP1 instruction has the same counts in both forms, so its short number is used
            // again: 385 becomes VOP1 local 1, V_MOV_B32, with one source.
            return ExpectedCounts(InstEncoding::VOP1, local - 384, name);
        }
        return {long_only_two.contains(name) ? 2u : 3u, 1};
    case InstEncoding::VOP3P:
        return {packed_three.contains(name) ? 3u : 2u, 1};
    case InstEncoding::VINTRP:
        return {1, 1};
    case InstEncoding::DS:
        // DS rows have a fixed count of three sources, used or not; the buffer, image and export
        // rows below likewise have four.
        return {3, 1};
    default:
        return {4, 1};
    }
}

// Visits every row of every table. Named rows are held against ExpectedCategory and
// ExpectedCounts, and rows in the holes must be empty, so an entry placed one row too far fails
// twice: at its own number and at the one it landed on.
TEST(GcnFormat, CategoriesAndCountsFollowTheEncodingRules) {
    for (InstEncoding encoding : kAllEncodings) {
        const std::uint32_t rows = InstructionFormatRowCount(encoding);
        for (std::uint32_t local = 0; local < rows; ++local) {
            const InstFormat row = InstructionFormat(encoding, local);
            const std::string name{OpcodeName(MapLocalOpcode(encoding, local))};
            if (name.empty()) {
                // The one unnamed row with content. It has a class, a category and counts, but its
                // source type is undefined, so it would still be refused.
                if (encoding == InstEncoding::SMRD && local == 29) {
                    EXPECT_EQ(row.inst_class, InstClass::ScalarMemUt);
                    EXPECT_EQ(row.inst_category, InstCategory::ScalarMemory);
                    EXPECT_EQ(row.src_count, 1u);
                    EXPECT_EQ(row.dst_count, 1u);
                    EXPECT_EQ(row.src_type, ScalarType::Undefined);
                    continue;
                }
                EXPECT_EQ(row.inst_category, InstCategory::Undefined) << local;
                EXPECT_EQ(row.inst_class, InstClass::Undefined) << local;
                // Both counts are unsigned, so a sum of 0 means that each is 0.
                EXPECT_EQ(row.src_count + row.dst_count, 0u) << local;
                EXPECT_EQ(row.src_type, ScalarType::Undefined) << local;
                continue;
            }
            const std::string where = fmt::format("{} {} ({})", EncodingName(encoding), local, name);
            EXPECT_EQ(row.inst_category, ExpectedCategory(encoding, name)) << where;
            // The category is checked for refused rows as well, the counts just for accepted ones,
            // since ExpectedCounts does not describe the others.
            if (row.src_type != ScalarType::Undefined && row.dst_type != ScalarType::Undefined) {
                const auto [srcs, dsts] = ExpectedCounts(encoding, local, name);
                EXPECT_EQ(row.src_count, srcs) << where;
                EXPECT_EQ(row.dst_count, dsts) << where;
            }
        }
    }
}

// Rows read by name, and the departures from the suffix rule.
TEST(GcnFormat, RowsOfNamedInstructions) {
    // The suffix in a name often does not give the row's type. S_SEXT_I32_I16 reads Sint32,
    // V_SAD_U16 reads Uint32, BUFFER_LOAD_DWORD writes Float32, and V_PK_ASHRREV_I16 reads Sint16
    // but writes Uint16. Such rows are written out here so that a table rebuilt from the suffixes
    // alone would fail.
    const struct {
        InstEncoding encoding;
        Opcode opcode;
        InstClass inst_class;
        std::uint32_t srcs, dsts;
        ScalarType src, dst;
    } cases[] = {
        {InstEncoding::SOP2, Opcode::S_ADD_U32, InstClass::ScalarArith, 2, 1, ScalarType::Uint32, ScalarType::Uint32},
        {InstEncoding::SOP1, Opcode::S_BCNT1_I32_B64, InstClass::ScalarBitManip, 1, 1, ScalarType::Uint64, ScalarType::Sint32},
        {InstEncoding::SOP1, Opcode::S_SEXT_I32_I16, InstClass::ScalarConv, 1, 1, ScalarType::Sint32, ScalarType::Sint32},
        {InstEncoding::SOP1, Opcode::S_SEXT_I32_I8, InstClass::ScalarConv, 1, 1, ScalarType::Sint32, ScalarType::Sint32},
        {InstEncoding::SOPP, Opcode::S_WAITCNT, InstClass::ScalarSync, 0, 1, ScalarType::Any, ScalarType::Any},
        {InstEncoding::SOPP, Opcode::S_NOP, InstClass::ScalarWait, 0, 1, ScalarType::Any, ScalarType::Any},
        {InstEncoding::SMRD, Opcode::S_LOAD_DWORDX8, InstClass::ScalarMemRd, 1, 1, ScalarType::Uint32, ScalarType::Uint32},
        {InstEncoding::SMRD, Opcode::S_BUFFER_LOAD_DWORD, InstClass::ScalarMemRd, 1, 1, ScalarType::Float32, ScalarType::Float32},
        {InstEncoding::SMRD, Opcode::S_MEMTIME, InstClass::ScalarMemUt, 0, 1, ScalarType::Any, ScalarType::Uint64},
        {InstEncoding::VOPC, Opcode::V_CMP_LT_I32, InstClass::VectorIntCmp32, 2, 1, ScalarType::Sint32, ScalarType::Sint32},
        {InstEncoding::VOP1, Opcode::V_CVT_F32_UBYTE0, InstClass::VectorConv, 1, 1, ScalarType::Uint32, ScalarType::Float32},
        {InstEncoding::VOP1, Opcode::V_CVT_F32_I32, InstClass::VectorConv, 1, 1, ScalarType::Sint32, ScalarType::Float32},
        {InstEncoding::VOP1, Opcode::V_CVT_OFF_F32_I4, InstClass::VectorConv, 1, 1, ScalarType::Sint32, ScalarType::Float32},
        {InstEncoding::VOP1, Opcode::V_NOP, InstClass::VectorMisc, 0, 1, ScalarType::Any, ScalarType::Any},
        {InstEncoding::VOP1, Opcode::V_TRUNC_F64, InstClass::VectorFpRound64, 1, 1, ScalarType::Float64, ScalarType::Float64},
        {InstEncoding::VOP2, Opcode::V_CVT_PKNORM_I16_F32, InstClass::VectorConv, 2, 1, ScalarType::Float32, ScalarType::Sint32},
        {InstEncoding::VOP2, Opcode::V_CVT_PKNORM_U16_F32, InstClass::VectorConv, 2, 1, ScalarType::Float32, ScalarType::Uint32},
        {InstEncoding::VOP2, Opcode::V_CVT_PK_U16_U32, InstClass::VectorConv, 2, 1, ScalarType::Uint32, ScalarType::Uint32},
        {InstEncoding::VOP2, Opcode::V_MUL_HI_I32_I24, InstClass::VectorIntArith32, 2, 1, ScalarType::Sint32, ScalarType::Sint32},
        {InstEncoding::VOP2, Opcode::V_ADD_F16, InstClass::VectorFpArith16, 2, 1, ScalarType::Float16, ScalarType::Float16},
        {InstEncoding::VOP3, Opcode::V_CVT_PKRTZ_F16_F32, InstClass::VectorConv, 2, 1, ScalarType::Float32, ScalarType::Uint32},
        {InstEncoding::VOP3, Opcode::V_MAD_LEGACY_F32, InstClass::VectorFpArith32, 3, 1, ScalarType::Float32, ScalarType::Float32},
        {InstEncoding::VOP3, Opcode::V_MAD_U64_U32, InstClass::VectorIntArith64, 3, 1, ScalarType::Uint32, ScalarType::Uint64},
        {InstEncoding::VOP3, Opcode::V_SAD_U16, InstClass::VectorIntGraph, 3, 1, ScalarType::Uint32, ScalarType::Uint32},
        {InstEncoding::VOP3, Opcode::V_SUBREV_F16, InstClass::VectorFpArith16, 2, 1, ScalarType::Float16, ScalarType::Float16},
        {InstEncoding::VOP3, Opcode::V_LDEXP_F16, InstClass::VectorFpArith16, 2, 1, ScalarType::Float16, ScalarType::Float16},
        {InstEncoding::VOP3, Opcode::V_ADD3_U32, InstClass::VectorIntArith32, 3, 1, ScalarType::Uint32, ScalarType::Uint32},
        {InstEncoding::VOP3, Opcode::V_ADD_NC_I16, InstClass::VectorIntArith16, 2, 1, ScalarType::Sint16, ScalarType::Sint16},
        {InstEncoding::VOP3P, Opcode::V_PK_ASHRREV_I16, InstClass::VectorIntArith16, 2, 1, ScalarType::Sint16, ScalarType::Uint16},
        {InstEncoding::VOP3P, Opcode::V_PK_FMA_F16, InstClass::VectorFpArith16, 3, 1, ScalarType::Float16, ScalarType::Float16},
        {InstEncoding::VOP3P, Opcode::V_MAD_MIXLO_F16, InstClass::VectorFpArith16, 3, 1, ScalarType::Float32, ScalarType::Float32},
        {InstEncoding::DS, Opcode::DS_READ_B32, InstClass::DsIdxRd, 3, 1, ScalarType::Uint32, ScalarType::Uint32},
        {InstEncoding::DS, Opcode::DS_READ_I16, InstClass::DsIdxRd, 3, 1, ScalarType::Sint32, ScalarType::Sint32},
        {InstEncoding::DS, Opcode::DS_WRITE_B16, InstClass::DsIdxWr, 3, 1, ScalarType::Uint32, ScalarType::Uint32},
        {InstEncoding::DS, Opcode::DS_APPEND, InstClass::DsAppendCon, 3, 1, ScalarType::Uint32, ScalarType::Uint32},
        {InstEncoding::MUBUF, Opcode::BUFFER_LOAD_DWORD, InstClass::VectorMemBufNoFmt, 4, 1, ScalarType::Uint32, ScalarType::Float32},
        {InstEncoding::MUBUF, Opcode::BUFFER_LOAD_FORMAT_XY, InstClass::VectorMemBufFmt, 4, 1, ScalarType::Uint32, ScalarType::Float32},
        {InstEncoding::MUBUF, Opcode::BUFFER_ATOMIC_SMAX_X2, InstClass::VectorMemBufAtomic, 4, 1, ScalarType::Uint64, ScalarType::Uint32},
        {InstEncoding::MUBUF, Opcode::BUFFER_ATOMIC_FMIN_X2, InstClass::VectorMemBufAtomic, 4, 1, ScalarType::Float64, ScalarType::Float64},
        {InstEncoding::MTBUF, Opcode::TBUFFER_STORE_FORMAT_XYZW, InstClass::VectorMemBufFmt, 4, 1, ScalarType::Uint32, ScalarType::Float32},
        {InstEncoding::MIMG, Opcode::IMAGE_GATHER4_LZ_O, InstClass::VectorMemImgSmp, 4, 1, ScalarType::Uint32, ScalarType::Float32},
        {InstEncoding::MIMG, Opcode::IMAGE_SAMPLE_C_B, InstClass::VectorMemImgSmp, 4, 1, ScalarType::Float32, ScalarType::Float32},
        {InstEncoding::MIMG, Opcode::IMAGE_ATOMIC_SMAX, InstClass::VectorMemImgNoSmp, 4, 1, ScalarType::Sint32, ScalarType::Sint32},
        {InstEncoding::MIMG, Opcode::IMAGE_ATOMIC_UMAX, InstClass::VectorMemImgNoSmp, 4, 1, ScalarType::Uint32, ScalarType::Uint32},
        {InstEncoding::MIMG, Opcode::IMAGE_GET_RESINFO, InstClass::VectorMemImgUt, 4, 1, ScalarType::Uint32, ScalarType::Uint32},
        {InstEncoding::EXP, Opcode::EXP, InstClass::Exp, 4, 1, ScalarType::Float32, ScalarType::Any},
        {InstEncoding::VINTRP, Opcode::V_INTERP_MOV_F32, InstClass::VectorInterpFpCache, 1, 1, ScalarType::Float32, ScalarType::Float32},
    };
    for (const auto& c : cases) {
        // The table is indexed by local number, so the global opcode is first mapped back for the
        // given encoding. The encoding matters: V_LDEXP_F16 as VOP3 is local 315, which is 256 +
        // 59.
        const InstFormat row = InstructionFormat(c.encoding, MapEncodingOp(c.encoding, c.opcode));
        const std::string where = fmt::format("{} {}", EncodingName(c.encoding), OpcodeName(c.opcode));
        EXPECT_EQ(row.inst_class, c.inst_class) << where;
        EXPECT_EQ(row.src_count, c.srcs) << where;
        EXPECT_EQ(row.dst_count, c.dsts) << where;
        EXPECT_EQ(row.src_type, c.src) << where;
        EXPECT_EQ(row.dst_type, c.dst) << where;
    }
}

TEST(GcnFormat, LongFormsShareTheShortFormsOpcodes) {
    // A compare written long (ten-bit 0..247) maps to its short form's global opcode and back.
    for (std::uint32_t op = 0; op < 883; ++op) {
        const Opcode opcode = MapLocalOpcode(InstEncoding::VOP3, op);
        // The way back must give the same number for every row, holes included. This also proves
        // that no two VOP3 numbers share a global opcode, because one of them would then come back
        // wrong.
        EXPECT_EQ(MapEncodingOp(InstEncoding::VOP3, opcode), op) << op;
    }
    EXPECT_EQ(MapLocalOpcode(InstEncoding::VOP3, 4), Opcode::V_CMP_GT_F32);
    // The short number is the long one less the start of its block: 259 - 256 = 3 in VOP2, and
    // below 385 - 384 = 1 in VOP1. Compares start at 0 and need no shift.
    EXPECT_EQ(MapLocalOpcode(InstEncoding::VOP3, 256 + 3), Opcode::V_ADD_F32);
    EXPECT_EQ(MapLocalOpcode(InstEncoding::VOP3, 384 + 1), Opcode::V_MOV_B32);
    // Local 320 lies outside the shared blocks and so keeps an opcode of the VOP3 range itself.
    EXPECT_EQ(MapLocalOpcode(InstEncoding::VOP3, 320), Opcode::V_MAD_LEGACY_F32);
    // The last row of the SOP2 table, and below it that of the MIMG table, map back to size less
    // one, 44 and 111.
    EXPECT_EQ(MapEncodingOp(InstEncoding::SOP2, Opcode::S_ABSDIFF_I32), 44u);
    EXPECT_EQ(MapEncodingOp(InstEncoding::MIMG, Opcode::IMAGE_SAMPLE_C_CD_CL_O), 111u);

    // V_LDEXP_F16 has a long-form row only: the short VOP2 table ends at 58.
    EXPECT_EQ(InstructionFormat(InstEncoding::VOP2, 59).src_type, ScalarType::Undefined);
    // The same instruction in the long form: 256 + 59 = 315.
    EXPECT_EQ(InstructionFormat(InstEncoding::VOP3, 315).src_type, ScalarType::Float16);
    // The VOP2 opcode field has six bits, so numbers up to 63 can be asked for. Past the last row
    // the lookup has to give an undefined row and not read beyond the table.
    for (std::uint32_t op = 59; op < 64; ++op) {
        EXPECT_EQ(InstructionFormat(InstEncoding::VOP2, op).inst_category, InstCategory::Undefined);
    }
}

TEST(GcnFormat, ImageModifiersFromTheName) {
    // Builds the expected mask the way the decoder reports it, with one bit per modifier at the
    // position of its enumerator. The order of the list makes no difference, and an empty set is
    // 0.
    const auto bits = [](std::initializer_list<MimgModifier> modifiers) {
        std::uint32_t mask = 0;
        for (MimgModifier m : modifiers) {
            mask |= 1u << static_cast<std::uint32_t>(m);
        }
        return mask;
    };
    using enum MimgModifier;
    // The parts of a name between underscores have to be read whole. CL is LodClamp and not Pcf
    // with Lod, and CD is CoarseDerivative and not Pcf with Derivative. In C_CD_CL_O all four
    // parts count. IMAGE_GET_LOD gives 0 although its name ends in LOD, and so does an opcode that
    // is not an image instruction.
    const std::pair<Opcode, std::uint32_t> cases[] = {
        {Opcode::IMAGE_SAMPLE, 0},
        {Opcode::IMAGE_SAMPLE_CL, bits({LodClamp})},
        {Opcode::IMAGE_SAMPLE_C_LZ_O, bits({Pcf, Level0, Offset})},
        {Opcode::IMAGE_SAMPLE_D_CL_O, bits({Derivative, LodClamp, Offset})},
        {Opcode::IMAGE_SAMPLE_C_B_CL, bits({Pcf, LodBias, LodClamp})},
        {Opcode::IMAGE_SAMPLE_L, bits({Lod})},
        {Opcode::IMAGE_GATHER4, 0},
        {Opcode::IMAGE_GATHER4_B_CL, bits({LodBias, LodClamp})},
        {Opcode::IMAGE_GATHER4_C_LZ_O, bits({Pcf, Level0, Offset})},
        {Opcode::IMAGE_GET_LOD, 0},
        {Opcode::IMAGE_SAMPLE_CD, bits({CoarseDerivative})},
        {Opcode::IMAGE_SAMPLE_C_CD_CL_O, bits({Pcf, CoarseDerivative, LodClamp, Offset})},
        {Opcode::IMAGE_LOAD, 0},
        {Opcode::IMAGE_ATOMIC_ADD, 0},
        {Opcode::BUFFER_LOAD_DWORD, 0},
    };
    for (const auto& [opcode, mask] : cases) {
        EXPECT_EQ(GcnDecodeContext::getMimgModifier(opcode), mask) << OpcodeName(opcode);
    }
}

// Makes an instruction that has nothing but its opcode, with every other field zero. That suits
// the predicates tested below, while a test of the branch target has to fill in the immediate
// itself.
GcnInst WithOpcode(Opcode opcode) {
    GcnInst inst{};
    inst.opcode = opcode;
    return inst;
}

TEST(GcnInstruction, BranchPredicates) {
    GcnInst branch = WithOpcode(Opcode::S_BRANCH);
    // The offset counts words from the instruction after the branch: target = pc + 4 + 4 * simm.
    // With -1 the branch at 0x100 leads to itself, and with 0 to the next instruction at 0x104.
    branch.control.sopp.simm = -1;
    EXPECT_EQ(branch.BranchTarget(0x100), 0x100u);
    branch.control.sopp.simm = 0;
    EXPECT_EQ(branch.BranchTarget(0x100), 0x104u);
    branch.control.sopp.simm = -32768;
    // The lowest immediate reaches back 0x20000 bytes, so the target is 0x20004. The immediate has
    // to be widened with its sign before it is multiplied, or this would go forward.
    EXPECT_EQ(branch.BranchTarget(0x40000), 0x40000u + 4 - 0x20000);
    branch.control.sopp.simm = 32767;
    EXPECT_EQ(branch.BranchTarget(0), 4u + 4 * 32767);

    const struct {
        Opcode opcode;
        // The predicates are independent answers and not one classification. S_ENDPGM terminates
        // without being a branch, and the three fork instructions terminate but count as neither
        // conditional nor unconditional.
        bool unconditional, conditional, terminates, fork;
    } cases[] = {
        {Opcode::S_BRANCH, true, false, true, false},
        {Opcode::S_SETPC_B64, true, false, true, false},
        {Opcode::S_CBRANCH_SCC0, false, true, true, false},
        {Opcode::S_CBRANCH_EXECNZ, false, true, true, false},
        {Opcode::S_CBRANCH_G_FORK, false, false, true, true},
        {Opcode::S_CBRANCH_I_FORK, false, false, true, true},
        {Opcode::S_CBRANCH_JOIN, false, false, true, true},
        {Opcode::S_ENDPGM, false, false, true, false},
        {Opcode::S_SWAPPC_B64, false, false, false, false},
        {Opcode::S_WAITCNT, false, false, false, false},
        {Opcode::V_CMPX_EQ_F32, false, false, false, false},
    };
    for (const auto& c : cases) {
        const GcnInst inst = WithOpcode(c.opcode);
        EXPECT_EQ(inst.IsUnconditionalBranch(), c.unconditional) << OpcodeName(c.opcode);
        EXPECT_EQ(inst.IsConditionalBranch(), c.conditional) << OpcodeName(c.opcode);
        EXPECT_EQ(inst.IsTerminateInstruction(), c.terminates) << OpcodeName(c.opcode);
        EXPECT_EQ(inst.IsFork(), c.fork) << OpcodeName(c.opcode);
    }
}

TEST(GcnInstruction, CmpxIsExactlyTheExecWritingCompares) {
    std::size_t count = 0;
    for (const Named& named : NamedInstructions(InstEncoding::VOPC)) {
        // Both prefixes are needed, since V_CMPSX_ does not begin with V_CMPX_. The test trusts
        // the names here and checks IsCmpx, which sees only the opcode, against them for each
        // named VOPC instruction.
        const bool writes_exec = named.name.starts_with("V_CMPX_") || named.name.starts_with("V_CMPSX_");
        EXPECT_EQ(WithOpcode(named.opcode).IsCmpx(), writes_exec) << named.name;
        // Adds 1 for true. The total checked below, 98, guards against names that stop matching
        // the prefixes, which would otherwise weaken the loop unnoticed.
        count += writes_exec;
    }
    // Four float families of 16, four integer families of 8, and two class compares.
    EXPECT_EQ(count, 16u * 4 + 8 * 4 + 2);
    EXPECT_FALSE(WithOpcode(Opcode::V_ADD_F32).IsCmpx());
}

TEST(GcnInstruction, OpSelHiPerSource) {
    GcnInst inst{};
    // In the 64-bit word the bits for src0 and src1 are neighbours at 59 and 60, while the one for
    // src2 sits apart at 14. Bits 60 and 14 are set here, so src1 and src2 answer true. A reader
    // that took three bits in a row from 59 would get src2 wrong.
    inst.control.raw = (std::uint64_t{1} << 60) | (std::uint64_t{1} << 14);
    EXPECT_FALSE(inst.control.vop3p.get_op_sel_hi(0));
    EXPECT_TRUE(inst.control.vop3p.get_op_sel_hi(1));
    EXPECT_TRUE(inst.control.vop3p.get_op_sel_hi(2));
    // The assignment replaces the whole word, so the bit for src1 is clear again.
    inst.control.raw = std::uint64_t{1} << 59;
    EXPECT_TRUE(inst.control.vop3p.get_op_sel_hi(0));
    EXPECT_FALSE(inst.control.vop3p.get_op_sel_hi(1));
}

TEST(GcnInstructionDeathTest, ProgrammingErrorsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The debug branches have no answer yet: asking stops the process instead of returning a false
    // that a caller would take for a plain instruction. The call runs in the child process, so the
    // test itself goes on.
    EXPECT_EXIT(WithOpcode(Opcode::S_CBRANCH_CDBGSYS).IsConditionalBranch(),
                testing::ExitedWithCode(23), "Unimplemented code!");
    EXPECT_EXIT(WithOpcode(Opcode::S_CBRANCH_CDBGUSER).IsTerminateInstruction(),
                testing::ExitedWithCode(23), "Unimplemented code!");
    GcnInst inst{};
    // An instruction has three sources, so index 3 is a caller's mistake. The middle of the
    // pattern also matches line breaks, because the heading and the text with the index may stand
    // on different lines.
    EXPECT_EXIT(inst.control.vop3p.get_op_sel_hi(3), testing::ExitedWithCode(23),
                "Unreachable code!(.|\n)*get_op_sel_hi: 3");
    // ILLEGAL reports 0 rows, so even row 0 is out of the question and the lookup stops. This
    // differs from a number past the end of a real table, which yields an undefined row.
    EXPECT_EXIT(InstructionFormat(InstEncoding::ILLEGAL, 0), testing::ExitedWithCode(23),
                "Unreachable code!");
}

} // namespace
} // namespace Shader::Gcn
