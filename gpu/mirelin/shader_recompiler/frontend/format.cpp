/*
 * Builds the constant tables that describe GCN instructions and answers queries about them. The
 * row macros are expanded into RowDef arrays; BuildTable and BuildVop3Table turn those into format
 * tables indexed by local opcode, while BuildNameTable and BuildMimgModifierMasks derive the names
 * and the sample modifiers from the same rows. Most queries go through FindEncoding to a record of
 * kEncodings, which ties an encoding to its format table, its length and its range of global
 * opcodes. The tables are computed during compilation, so a query needs no set-up call and a
 * malformed row stops the build.
 */
#include "shader_recompiler/frontend/format.h"

#include <span>
#include <string_view>

#include "common/assert.h"

namespace Shader::Gcn {
namespace {

using u32 = std::uint32_t;

// Short names used by the rows of opcodes.inc.
constexpr InstCategory SALU = InstCategory::ScalarALU;
constexpr InstCategory SMEM = InstCategory::ScalarMemory;
constexpr InstCategory VALU = InstCategory::VectorALU;
constexpr InstCategory VMEM = InstCategory::VectorMemory;
constexpr InstCategory FLOW = InstCategory::FlowControl;
constexpr InstCategory DS = InstCategory::DataShare;
constexpr InstCategory VINT = InstCategory::VectorInterpolation;
constexpr InstCategory EXP = InstCategory::Export;
constexpr InstCategory DBG = InstCategory::DebugProfile;
constexpr InstCategory UNDEF = InstCategory::Undefined;

// How a row states an operand type. N takes it from the suffixes of the instruction's name, Und
// and Any stand for the ScalarType members Undefined and Any, and the rest name a type outright;
// ResolveType translates them.
enum class RowType { N, Und, Any, U16, U32, U64, I16, I32, I64, F16, F32, F64 };

// One named instruction. `local` is its opcode within its own encoding, not the global Opcode,
// which is reached by adding the encoding's OP_MAP offset.
struct RowDef {
    u32 local;
    std::string_view name;
    InstClass inst_class;
    InstCategory category;
    u32 src_count;
    u32 dst_count;
    RowType src_type;
    RowType dst_type;
};

// A local opcode with a format but no name. There is no suffix to read, so both types must be
// spelled out: RowType::N in such a row would reach the throw in ResolveType. kNames is built
// without these rows.
struct UnnamedRowDef {
    u32 local;
    InstClass inst_class;
    InstCategory category;
    u32 src_count;
    u32 dst_count;
    RowType src_type;
    RowType dst_type;
};

// Format of the VOP3 form of a VOPC, VOP2 or VOP1 instruction, used in place of the short form's.
// It holds no opcode number, because BuildVop3Table finds the slot by matching the name.
struct LongFormDef {
    std::string_view name;
    InstClass inst_class;
    InstCategory category;
    u32 src_count;
    u32 dst_count;
    RowType src_type;
    RowType dst_type;
};

// A further spelling of an opcode, which OpcodeFromName consults only after the names in kNames.
struct AliasDef {
    std::string_view alias;
    Opcode opcode;
};

// The string made by #name is more than a label: types and image modifiers are read from it, so
// renaming an instruction in the rows can change its format. `cat` is passed through as written
// and resolves to the short constants above.
#define GCN_DEF_ROW(n, name, cls, cat, ns, nd, st, dt)                                            \
    RowDef{n, #name, InstClass::cls, cat, ns, nd, RowType::st, RowType::dt},

constexpr RowDef kRowsSOP2[] = {GCN_ROWS_SOP2(GCN_DEF_ROW)};
constexpr RowDef kRowsSOPK[] = {GCN_ROWS_SOPK(GCN_DEF_ROW)};
constexpr RowDef kRowsSOP1[] = {GCN_ROWS_SOP1(GCN_DEF_ROW)};
constexpr RowDef kRowsSOPC[] = {GCN_ROWS_SOPC(GCN_DEF_ROW)};
constexpr RowDef kRowsSOPP[] = {GCN_ROWS_SOPP(GCN_DEF_ROW)};
constexpr RowDef kRowsVOPC[] = {GCN_ROWS_VOPC(GCN_DEF_ROW)};
constexpr RowDef kRowsVOP2[] = {GCN_ROWS_VOP2(GCN_DEF_ROW)};
constexpr RowDef kRowsVOP1[] = {GCN_ROWS_VOP1(GCN_DEF_ROW)};
constexpr RowDef kRowsVOP3[] = {GCN_ROWS_VOP3(GCN_DEF_ROW)};
constexpr RowDef kRowsVINTRP[] = {GCN_ROWS_VINTRP(GCN_DEF_ROW)};
constexpr RowDef kRowsSMRD[] = {GCN_ROWS_SMRD(GCN_DEF_ROW)};
constexpr RowDef kRowsDS[] = {GCN_ROWS_DS(GCN_DEF_ROW)};
constexpr RowDef kRowsMUBUF[] = {GCN_ROWS_MUBUF(GCN_DEF_ROW)};
constexpr RowDef kRowsMTBUF[] = {GCN_ROWS_MTBUF(GCN_DEF_ROW)};
constexpr RowDef kRowsMIMG[] = {GCN_ROWS_MIMG(GCN_DEF_ROW)};
constexpr RowDef kRowsEXP[] = {GCN_ROWS_EXP(GCN_DEF_ROW)};
constexpr RowDef kRowsVOP3P[] = {GCN_ROWS_VOP3P(GCN_DEF_ROW)};
#undef GCN_DEF_ROW

#define GCN_DEF_UNNAMED(n, cls, cat, ns, nd, st, dt)                                              \
    UnnamedRowDef{n, InstClass::cls, cat, ns, nd, RowType::st, RowType::dt},
constexpr UnnamedRowDef kUnnamedRowsSMRD[] = {GCN_UNNAMED_ROWS_SMRD(GCN_DEF_UNNAMED)};
#undef GCN_DEF_UNNAMED

#define GCN_DEF_LONG(name, cls, cat, ns, nd, st, dt)                                              \
    LongFormDef{#name, InstClass::cls, cat, ns, nd, RowType::st, RowType::dt},
constexpr LongFormDef kLongFormRows[] = {GCN_LONG_FORM_ROWS(GCN_DEF_LONG)};
#undef GCN_DEF_LONG

// The second argument is dropped: the alias is itself an Opcode enumerator and already carries the
// value.
#define GCN_DEF_ALIAS(alias, name) AliasDef{#alias, Opcode::alias},
constexpr AliasDef kAliases[] = {GCN_OPCODE_ALIASES(GCN_DEF_ALIAS)};
#undef GCN_DEF_ALIAS

// Type of one name suffix ("F32", "B64", "U24"), Undefined when the token is none.
constexpr ScalarType SuffixType(std::string_view token) {
    struct Entry {
        std::string_view suffix;
        ScalarType type;
    };
    // ScalarType has no 8-bit or 24-bit members, so those suffixes widen to the 32-bit type of the
    // same signedness. The B suffixes, plain bits, count as unsigned.
    constexpr Entry entries[] = {
        {"F16", ScalarType::Float16}, {"F32", ScalarType::Float32}, {"F64", ScalarType::Float64},
        {"I16", ScalarType::Sint16},  {"I32", ScalarType::Sint32},  {"I64", ScalarType::Sint64},
        {"U16", ScalarType::Uint16},  {"B16", ScalarType::Uint16},  {"U32", ScalarType::Uint32},
        {"B32", ScalarType::Uint32},  {"U64", ScalarType::Uint64},  {"B64", ScalarType::Uint64},
        {"I8", ScalarType::Sint32},   {"I24", ScalarType::Sint32},  {"U8", ScalarType::Uint32},
        {"B8", ScalarType::Uint32},   {"U24", ScalarType::Uint32},
    };
    for (const Entry& entry : entries) {
        if (entry.suffix == token) {
            return entry.type;
        }
    }
    return ScalarType::Undefined;
}

struct TypePair {
    ScalarType src;
    ScalarType dst;
};

// Types from the name: one type suffix gives both types; two (V_CVT_F32_I32) give the destination
// type first and the source type last.
constexpr TypePair NameTypes(std::string_view name) {
    // V_CVT_F32_I32 splits into last = Sint32 and head = "V_CVT_F32", whose final token makes prev
    // = Float32, so the result is source Sint32, destination Float32. In S_ADD_U32 the token
    // before the suffix is "ADD", prev stays Undefined and both types become Uint32.
    const auto last_sep = name.rfind('_');
    if (last_sep == std::string_view::npos) {
        return {ScalarType::Undefined, ScalarType::Undefined};
    }
    const ScalarType last = SuffixType(name.substr(last_sep + 1));
    const std::string_view head = name.substr(0, last_sep);
    const auto prev_sep = head.rfind('_');
    const ScalarType prev = prev_sep == std::string_view::npos
                                ? ScalarType::Undefined
                                : SuffixType(head.substr(prev_sep + 1));
    // `last` may still be Undefined here: V_CVT_F32_UBYTE0 gives a Float32 destination and no
    // source type, so a row with such a name has to state its source type itself.
    if (prev != ScalarType::Undefined) {
        return {last, prev};
    }
    return {last, last};
}

// A type stated in the row wins over the name. `by_name` is looked at only for RowType::N, so a
// name without a type suffix does no harm to a row that spells out its types.
constexpr ScalarType ResolveType(RowType type, ScalarType by_name) {
    switch (type) {
    case RowType::N:
        if (by_name == ScalarType::Undefined) {
            // Reached only while building the tables at compile time: a row marked "by name"
            // whose name carries no type suffix stops the build.
            throw "row type cannot be derived from the instruction name";
        }
        return by_name;
    case RowType::Und:
        return ScalarType::Undefined;
    case RowType::Any:
        return ScalarType::Any;
    case RowType::U16:
        return ScalarType::Uint16;
    case RowType::U32:
        return ScalarType::Uint32;
    case RowType::U64:
        return ScalarType::Uint64;
    case RowType::I16:
        return ScalarType::Sint16;
    case RowType::I32:
        return ScalarType::Sint32;
    case RowType::I64:
        return ScalarType::Sint64;
    case RowType::F16:
        return ScalarType::Float16;
    case RowType::F32:
        return ScalarType::Float32;
    case RowType::F64:
        return ScalarType::Float64;
    }
    return ScalarType::Undefined;
}

// Source and destination are resolved separately, so a row can take one type from the name and
// state the other.
constexpr InstFormat MakeFormat(std::string_view name, InstClass inst_class, InstCategory category,
                                u32 src_count, u32 dst_count, RowType src_type, RowType dst_type) {
    const TypePair by_name = NameTypes(name);
    return InstFormat{inst_class,
                      category,
                      src_count,
                      dst_count,
                      ResolveType(src_type, by_name.src),
                      ResolveType(dst_type, by_name.dst)};
}

constexpr InstFormat MakeFormat(const RowDef& row) {
    return MakeFormat(row.name, row.inst_class, row.category, row.src_count, row.dst_count,
                      row.src_type, row.dst_type);
}

// Rows whose local number is past the table's end (only V_LDEXP_F16 in VOP2) have a long form only.
template <std::size_t Size>
constexpr std::array<InstFormat, Size> BuildTable(std::span<const RowDef> rows,
                                                  std::span<const UnnamedRowDef> unnamed = {}) {
    // Value-initialised, so a local number that no row fills keeps InstFormat's defaults:
    // undefined class, category and types, and zero operands.
    std::array<InstFormat, Size> table{};
    for (const RowDef& row : rows) {
        // With Size = 59 the VOP2 table holds locals 0..58 and a row at 59 is passed over. That
        // row still gets a slot in the VOP3 table and a name in kNames.
        if (row.local < Size) {
            table[row.local] = MakeFormat(row);
        }
    }
    for (const UnnamedRowDef& row : unnamed) {
        // No range test is made here: an index past Size is not allowed in constant evaluation, so
        // it stops the build.
        table[row.local] = MakeFormat("", row.inst_class, row.category, row.src_count,
                                      row.dst_count, row.src_type, row.dst_type);
    }
    return table;
}

// Filled in three passes whose order matters, since a later pass overwrites an earlier one: first
// copies of the short forms' formats, then the rows that belong to VOP3 itself, and last the
// long-form rows. Run any earlier, the long-form rows could be overwritten by the plain copies.
constexpr std::array<InstFormat, 883> BuildVop3Table() {
    std::array<InstFormat, 883> table{};
    struct ShortForm {
        std::span<const RowDef> rows;
        u32 base;
    };
    // `base` is where a short encoding starts within the ten-bit VOP3 opcodes, so its local opcode
    // n lands at base + n.
    const ShortForm short_forms[] = {
        {kRowsVOPC, VOP3_TO_VOPC}, {kRowsVOP2, VOP3_TO_VOP2}, {kRowsVOP1, VOP3_TO_VOP1}};
    for (const ShortForm& form : short_forms) {
        for (const RowDef& row : form.rows) {
            table[form.base + row.local] = MakeFormat(row);
        }
    }
    for (const RowDef& row : kRowsVOP3) {
        table[row.local] = MakeFormat(row);
    }
    for (const LongFormDef& long_row : kLongFormRows) {
        bool found = false;
        for (const ShortForm& form : short_forms) {
            for (const RowDef& row : form.rows) {
                if (row.name == long_row.name) {
                    // The slot comes from the short row, but the class, operand counts and types
                    // come from the long row alone; nothing is merged from the copy that is
                    // replaced.
                    table[form.base + row.local] =
                        MakeFormat(long_row.name, long_row.inst_class, long_row.category,
                                   long_row.src_count, long_row.dst_count, long_row.src_type,
                                   long_row.dst_type);
                    found = true;
                }
            }
        }
        // Without this check a misspelt or renamed long-form row would be ignored and the short
        // form's format would stay in the table.
        if (!found) {
            throw "long-form row names no short-form instruction";
        }
    }
    return table;
}

// Indexed by global opcode; an empty view marks a slot without a named instruction. The views
// refer to string literals, so they stay valid as long as the program runs.
struct NameTable {
    std::array<std::string_view, kOpcodeSpaceSize> names{};
};

// Long forms share the global opcodes of their short forms, so kLongFormRows has nothing to add
// here.
constexpr NameTable BuildNameTable() {
    NameTable table{};
    struct Encoding {
        std::span<const RowDef> rows;
        u32 offset;
    };
    const Encoding encodings[] = {
        {kRowsSOP2, OP_MAP_SOP2},   {kRowsSOPK, OP_MAP_SOPK},     {kRowsSOP1, OP_MAP_SOP1},
        {kRowsSOPC, OP_MAP_SOPC},   {kRowsSOPP, OP_MAP_SOPP},     {kRowsVOPC, OP_MAP_VOPC},
        {kRowsVOP2, OP_MAP_VOP2},   {kRowsVOP1, OP_MAP_VOP1},     {kRowsVOP3, OP_MAP_VOP3},
        {kRowsVINTRP, OP_MAP_VINTRP}, {kRowsSMRD, OP_MAP_SMRD},   {kRowsDS, OP_MAP_DS},
        {kRowsMUBUF, OP_MAP_MUBUF}, {kRowsMTBUF, OP_MAP_MTBUF},   {kRowsMIMG, OP_MAP_MIMG},
        {kRowsEXP, OP_MAP_EXP},     {kRowsVOP3P, OP_MAP_VOP3P},
    };
    for (const Encoding& encoding : encodings) {
        for (const RowDef& row : encoding.rows) {
            // The slot is offset + local, so this catches both a local number used twice in one
            // encoding and a row that runs past its encoding's range onto another row.
            if (!table.names[encoding.offset + row.local].empty()) {
                throw "two rows share a global opcode";
            }
            table.names[encoding.offset + row.local] = row.name;
        }
    }
    return table;
}

constexpr NameTable kNames = BuildNameTable();

// MimgModifier bits from the suffixes of a sample or gather name ("IMAGE_SAMPLE_C_LZ_O").
constexpr u32 ModifierMaskFromName(std::string_view name) {
    constexpr std::string_view prefixes[] = {"IMAGE_SAMPLE", "IMAGE_GATHER4"};
    std::string_view rest;
    bool matched = false;
    for (std::string_view prefix : prefixes) {
        if (name.starts_with(prefix)) {
            rest = name.substr(prefix.size());
            matched = true;
        }
    }
    if (!matched) {
        return 0;
    }
    struct Entry {
        std::string_view suffix;
        MimgModifier modifier;
    };
    constexpr Entry entries[] = {
        {"L", MimgModifier::Lod},         {"B", MimgModifier::LodBias},
        {"CL", MimgModifier::LodClamp},   {"D", MimgModifier::Derivative},
        {"CD", MimgModifier::CoarseDerivative}, {"LZ", MimgModifier::Level0},
        {"C", MimgModifier::Pcf},         {"O", MimgModifier::Offset},
    };
    // For IMAGE_SAMPLE_C_LZ_O, `rest` starts as "_C_LZ_O": C sets bit 6, LZ bit 5 and O bit 7,
    // which gives 0xE0. For plain IMAGE_SAMPLE it is empty, the loop does not run and the mask is
    // 0.
    u32 mask = 0;
    while (!rest.empty()) {
        rest.remove_prefix(1); // the '_' before the suffix
        const auto next = rest.find('_');
        const std::string_view token = rest.substr(0, next);
        // The remainder keeps its leading '_', which the next round removes. After the last token
        // it becomes empty, which ends the loop.
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
        bool known = false;
        for (const Entry& entry : entries) {
            // Whole tokens are compared, so "CL" and "CD" are not mistaken for "C".
            if (entry.suffix == token) {
                mask |= 1u << static_cast<u32>(entry.modifier);
                known = true;
            }
        }
        if (!known) {
            throw "unknown image sample suffix";
        }
    }
    return mask;
}

// Indexed by local MIMG opcode, with the same 112 entries as InstructionFormatMIMG. Instructions
// that neither sample nor gather get 0.
constexpr std::array<u32, 112> BuildMimgModifierMasks() {
    std::array<u32, 112> masks{};
    for (const RowDef& row : kRowsMIMG) {
        masks[row.local] = ModifierMaskFromName(row.name);
    }
    return masks;
}

constexpr std::array<u32, 112> kMimgModifierMasks = BuildMimgModifierMasks();

} // namespace

// constinit demands that these be computed during compilation. That turns a throw in the builders
// into a build error and lets static initialisers elsewhere read the tables whatever their order.
// The extern declarations in format.h give the const arrays external linkage, so a size has to be
// changed in both places.
constinit const std::array<InstFormat, 45> InstructionFormatSOP2 = BuildTable<45>(kRowsSOP2);
constinit const std::array<InstFormat, 22> InstructionFormatSOPK = BuildTable<22>(kRowsSOPK);
constinit const std::array<InstFormat, 54> InstructionFormatSOP1 = BuildTable<54>(kRowsSOP1);
constinit const std::array<InstFormat, 17> InstructionFormatSOPC = BuildTable<17>(kRowsSOPC);
constinit const std::array<InstFormat, 27> InstructionFormatSOPP = BuildTable<27>(kRowsSOPP);
constinit const std::array<InstFormat, 248> InstructionFormatVOPC = BuildTable<248>(kRowsVOPC);
constinit const std::array<InstFormat, 59> InstructionFormatVOP2 = BuildTable<59>(kRowsVOP2);
constinit const std::array<InstFormat, 86> InstructionFormatVOP1 = BuildTable<86>(kRowsVOP1);
constinit const std::array<InstFormat, 883> InstructionFormatVOP3 = BuildVop3Table();
constinit const std::array<InstFormat, 3> InstructionFormatVINTRP = BuildTable<3>(kRowsVINTRP);
constinit const std::array<InstFormat, 32> InstructionFormatSMRD =
    BuildTable<32>(kRowsSMRD, kUnnamedRowsSMRD);
constinit const std::array<InstFormat, 256> InstructionFormatDS = BuildTable<256>(kRowsDS);
constinit const std::array<InstFormat, 114> InstructionFormatMUBUF = BuildTable<114>(kRowsMUBUF);
constinit const std::array<InstFormat, 8> InstructionFormatMTBUF = BuildTable<8>(kRowsMTBUF);
constinit const std::array<InstFormat, 112> InstructionFormatMIMG = BuildTable<112>(kRowsMIMG);
constinit const std::array<InstFormat, 1> InstructionFormatEXP = BuildTable<1>(kRowsEXP);
constinit const std::array<InstFormat, 35> InstructionFormatVOP3P = BuildTable<35>(kRowsVOP3P);

namespace {

// The row count and the slot count are separate limits: VOP2 has 59 rows but 60 slots, VOP3 883
// rows but 1024 slots. The table's size bounds format lookups, while op_map_slots tells how many
// global opcodes the encoding's local numbers cover.
struct EncodingInfo {
    InstEncoding encoding;
    std::string_view name;
    u32 op_map_offset;
    u32 op_map_slots; // up to the next encoding's offset
    u32 length;
    std::span<const InstFormat> table;
};

// The entries may stand in any order: lookups go through kEncodingIndex, and SlotsMatchOffsets
// searches the whole list for the next offset.
constexpr EncodingInfo kEncodings[] = {
    {InstEncoding::SOP2, "SOP2", OP_MAP_SOP2, 45, 4, InstructionFormatSOP2},
    {InstEncoding::SOPK, "SOPK", OP_MAP_SOPK, 22, 4, InstructionFormatSOPK},
    {InstEncoding::SOP1, "SOP1", OP_MAP_SOP1, 54, 4, InstructionFormatSOP1},
    {InstEncoding::SOPC, "SOPC", OP_MAP_SOPC, 17, 4, InstructionFormatSOPC},
    {InstEncoding::SOPP, "SOPP", OP_MAP_SOPP, 27, 4, InstructionFormatSOPP},
    {InstEncoding::VOPC, "VOPC", OP_MAP_VOPC, 248, 4, InstructionFormatVOPC},
    {InstEncoding::VOP2, "VOP2", OP_MAP_VOP2, 60, 4, InstructionFormatVOP2},
    {InstEncoding::VOP1, "VOP1", OP_MAP_VOP1, 86, 4, InstructionFormatVOP1},
    {InstEncoding::VOP3, "VOP3", OP_MAP_VOP3, 1024, 8, InstructionFormatVOP3},
    {InstEncoding::VINTRP, "VINTRP", OP_MAP_VINTRP, 3, 4, InstructionFormatVINTRP},
    {InstEncoding::SMRD, "SMRD", OP_MAP_SMRD, 32, 4, InstructionFormatSMRD},
    {InstEncoding::DS, "DS", OP_MAP_DS, 256, 8, InstructionFormatDS},
    {InstEncoding::MUBUF, "MUBUF", OP_MAP_MUBUF, 114, 8, InstructionFormatMUBUF},
    {InstEncoding::MTBUF, "MTBUF", OP_MAP_MTBUF, 8, 8, InstructionFormatMTBUF},
    {InstEncoding::MIMG, "MIMG", OP_MAP_MIMG, 112, 8, InstructionFormatMIMG},
    {InstEncoding::EXP, "EXP", OP_MAP_EXP, 1, 8, InstructionFormatEXP},
    {InstEncoding::VOP3P, "VOP3P", OP_MAP_VOP3P, 35, 8, InstructionFormatVOP3P},
};

// Every encoding's value differs from the others in bits 31..23, so those bits index a small
// table of positions in kEncodings.
constexpr u32 kNoEncoding = 0xFF;

// Shifting a 32-bit value right by 23 leaves nine bits, so the result is 0..511 and fits the 512
// entries of kEncodingIndex.
constexpr u32 EncodingSlot(InstEncoding encoding) {
    return static_cast<u32>(encoding) >> 23;
}

// The slots of each encoding end where the next encoding's begin (VOP3's ten-bit opcodes reach
// into the short forms' slots and up to VINTRP's offset).
constexpr bool SlotsMatchOffsets() {
    for (const EncodingInfo& info : kEncodings) {
        // Starting from the end of the opcode space makes the encoding with the highest offset run
        // exactly up to kOpcodeSpaceSize. For the others the smallest larger offset replaces it,
        // so the 45 slots of SOP2, for example, must end where the following encoding begins.
        u32 next = kOpcodeSpaceSize;
        for (const EncodingInfo& other : kEncodings) {
            if (other.op_map_offset > info.op_map_offset && other.op_map_offset < next) {
                next = other.op_map_offset;
            }
        }
        if (info.op_map_offset + info.op_map_slots != next) {
            return false;
        }
    }
    return true;
}
static_assert(SlotsMatchOffsets());

constexpr std::array<std::uint8_t, 512> BuildEncodingIndex() {
    std::array<std::uint8_t, 512> index{};
    // The marker cannot be confused with a position, since the seventeen entries of kEncodings use
    // only 0..16.
    index.fill(kNoEncoding);
    for (u32 i = 0; i < std::size(kEncodings); ++i) {
        const u32 slot = EncodingSlot(kEncodings[i].encoding);
        if (index[slot] != kNoEncoding) {
            throw "two encodings share an index slot";
        }
        index[slot] = static_cast<std::uint8_t>(i);
    }
    return index;
}

constexpr std::array<std::uint8_t, 512> kEncodingIndex = BuildEncodingIndex();

// Gives the encoding's record, or null for a value that is no encoding. The record has static
// storage, so callers may keep the pointer but do not own it.
const EncodingInfo* FindEncoding(InstEncoding encoding) {
    const u32 slot = kEncodingIndex[EncodingSlot(encoding)];
    // The index looks at the top nine bits only, so the full value is compared as well; otherwise
    // a value that differs from a real encoding in its lower bits would pass for it.
    if (slot == kNoEncoding || kEncodings[slot].encoding != encoding) {
        return nullptr;
    }
    return &kEncodings[slot];
}

} // namespace

// Unlike the other queries on an encoding, this one has no fallback result for an unknown value.
InstFormat InstructionFormat(InstEncoding encoding, u32 local_opcode) {
    const EncodingInfo* info = FindEncoding(encoding);
    if (info == nullptr) {
        UNREACHABLE();
    }
    return local_opcode < info->table.size() ? info->table[local_opcode] : InstFormat{};
}

// MapLocalOpcode and MapEncodingOp build on this fallback, so for a value that is no encoding they
// count from the SOP2 offset and the result carries no sign of it.
u32 GetOpMapOffset(InstEncoding encoding) {
    const EncodingInfo* info = FindEncoding(encoding);
    return info != nullptr ? info->op_map_offset : OP_MAP_SOP2;
}

u32 InstructionFormatRowCount(InstEncoding encoding) {
    const EncodingInfo* info = FindEncoding(encoding);
    return info != nullptr ? static_cast<u32>(info->table.size()) : 0;
}

u32 OpcodeSlotCount(InstEncoding encoding) {
    const EncodingInfo* info = FindEncoding(encoding);
    return info != nullptr ? info->op_map_slots : 0;
}

u32 GetEncodingLength(InstEncoding encoding) {
    const EncodingInfo* info = FindEncoding(encoding);
    return info != nullptr ? info->length : 0;
}

// Gives an instruction one global opcode whichever form encodes it: VOP3 opcode VOP3_TO_VOP1 + 1
// and VOP1 opcode 1 both yield OP_MAP_VOP1 + 1. The number is not range-checked, so callers must
// keep it below OpcodeSlotCount(encoding); a larger one names a slot of another encoding.
Opcode MapLocalOpcode(InstEncoding encoding, u32 local_opcode) {
    if (encoding == InstEncoding::VOP3) {
        // The compares open the ten-bit range, so locals 0..247 are used without subtracting a
        // base.
        if (local_opcode < 248) {
            return static_cast<Opcode>(OP_MAP_VOPC + local_opcode);
        }
        // The bound takes in 60 numbers, one more than the VOP2 table has rows, to reach the
        // instruction at local 59 that has a long form only.
        if (local_opcode >= VOP3_TO_VOP2 && local_opcode <= VOP3_TO_VOP2 + 59) {
            return static_cast<Opcode>(OP_MAP_VOP2 + local_opcode - VOP3_TO_VOP2);
        }
        if (local_opcode >= VOP3_TO_VOP1 && local_opcode <= VOP3_TO_VOP1 + 85) {
            return static_cast<Opcode>(OP_MAP_VOP1 + local_opcode - VOP3_TO_VOP1);
        }
    }
    return static_cast<Opcode>(GetOpMapOffset(encoding) + local_opcode);
}

u32 MapEncodingOp(InstEncoding encoding, Opcode opcode) {
    const u32 op = static_cast<u32>(opcode);
    if (encoding == InstEncoding::VOP3) {
        // These tests rely on VOPC, VOP2, VOP1 and VOP3 following one another in the global
        // numbering. Global opcode OP_MAP_VOP2 + 5 becomes VOP3_TO_VOP2 + 5 when asked for as
        // VOP3, and 5 when asked for as VOP2.
        if (op >= OP_MAP_VOPC && op < OP_MAP_VOP2) {
            return op - OP_MAP_VOPC + VOP3_TO_VOPC;
        }
        if (op >= OP_MAP_VOP2 && op < OP_MAP_VOP1) {
            return op - OP_MAP_VOP2 + VOP3_TO_VOP2;
        }
        if (op >= OP_MAP_VOP1 && op < OP_MAP_VOP3) {
            return op - OP_MAP_VOP1 + VOP3_TO_VOP1;
        }
        return op - OP_MAP_VOP3;
    }
    // The opcode must belong to the encoding: the subtraction is unsigned, so an opcode below the
    // offset wraps to a huge index.
    return op - GetOpMapOffset(encoding);
}

u32 MimgModifierMask(Opcode opcode) {
    const u32 op = static_cast<u32>(opcode);
    // The range test must come before the lookup, because an opcode below OP_MAP_MIMG would wrap
    // the index. Plain IMAGE_SAMPLE gets 0 on either path, since its name has no suffix.
    if (op < static_cast<u32>(Opcode::IMAGE_SAMPLE_CL) ||
        op > static_cast<u32>(Opcode::IMAGE_SAMPLE_C_CD_CL_O)) {
        return 0;
    }
    return kMimgModifierMasks[op - OP_MAP_MIMG];
}

// An empty result covers both a number outside the opcode space and a slot without a named
// instruction.
std::string_view OpcodeName(Opcode opcode) {
    const u32 op = static_cast<u32>(opcode);
    return op < kOpcodeSpaceSize ? kNames.names[op] : std::string_view{};
}

// Exact, case-sensitive search through the whole opcode space, so its cost grows with the table.
// `opcode` is written only on success and keeps the caller's value when false is returned.
bool OpcodeFromName(std::string_view name, Opcode& opcode) {
    // Slots without an instruction hold empty names, so an empty query would otherwise match the
    // first of them.
    if (name.empty()) {
        return false;
    }
    for (u32 op = 0; op < kOpcodeSpaceSize; ++op) {
        if (kNames.names[op] == name) {
            opcode = static_cast<Opcode>(op);
            return true;
        }
    }
    for (const AliasDef& alias : kAliases) {
        if (alias.alias == name) {
            opcode = alias.opcode;
            return true;
        }
    }
    return false;
}

std::string_view EncodingName(InstEncoding encoding) {
    const EncodingInfo* info = FindEncoding(encoding);
    return info != nullptr ? info->name : std::string_view{"ILLEGAL"};
}

} // namespace Shader::Gcn
