// Decodes assembled GCN code and compares every instruction with what its source line says.
// The expectations are written after each line of the corpus files; llvm-mc encodes the lines
// independently of this decoder (see corpus/fields.s for the notation).

#include <charconv>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// Checks the shader decoder against text corpora: assembly lines with expectations after a
// semicolon, and a listing of their encoded bytes. The loader joins the two by order alone, the
// nth encoded instruction going to the nth source line, so each entry holds its text, expectations
// and dwords. Each test walks the entries; two hand them to one shared check, which decodes a
// line's dwords in isolation and either matches a refusal or runs a checker. The checker compares
// most expectations at once but only records modifiers, which are compared in a final pass after
// all expectations are read. Mismatches are gathered as text and reported with the line they
// belong to.
struct CorpusLine {
    int line_number = 0;
    std::string source;
    std::vector<std::string> expectations;
    std::vector<std::uint32_t> words;
};

// Blank text gives an empty string, which the loader uses to skip lines. The carriage return is in
// the set so that files with CRLF line ends read the same, since std::getline removes only the
// newline.
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return std::string{text.substr(first, last - first + 1)};
}

// Splits on runs of whitespace, so spacing between expectations does not matter. Blank text gives
// an empty list, and CheckLine refuses a line with one.
std::vector<std::string> SplitWords(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream stream{std::string{text}};
    std::string word;
    while (stream >> word) {
        out.push_back(word);
    }
    return out;
}

// Reads "name.s" (instructions with their expectations) and "name.enc" (llvm-mc's listing with
// one "; encoding: [...]" per instruction, in source order).
std::vector<CorpusLine> LoadCorpus(const std::string& name) {
    std::vector<CorpusLine> lines;
    std::ifstream source{std::string{GCN_CORPUS_DIR} + "/" + name + ".s"};
    // A file that does not open is a non-fatal failure here: the read loop ends at once and the
    // result is short or empty. The tests therefore check the size of the returned list before
    // they loop over it.
    EXPECT_TRUE(source.is_open()) << name;
    std::string text;
    int number = 0;
    while (std::getline(source, text)) {
        ++number;
        const std::string line = Trim(text);
        // Blank lines and pure comment lines make no entry but have already been counted, so
        // line_number stays the 1-based line in the .s file.
        if (line.empty() || line[0] == ';') {
            continue;
        }
        const auto comment = line.find(';');
        CorpusLine entry;
        entry.line_number = number;
        // Without a semicolon, find gives npos and substr keeps the whole line.
        entry.source = Trim(line.substr(0, comment));
        if (comment != std::string::npos) {
            entry.expectations = SplitWords(line.substr(comment + 1));
        }
        lines.push_back(std::move(entry));
    }

    std::ifstream encoded{std::string{GCN_ENCODED_DIR} + "/" + name + ".enc"};
    EXPECT_TRUE(encoded.is_open()) << name;
    // Index of the source entry that the next encoding belongs to. It moves only on listing lines
    // that carry an encoding, so directives and other output do not disturb the pairing.
    std::size_t index = 0;
    while (std::getline(encoded, text)) {
        const auto start = text.find("encoding: [");
        if (start == std::string::npos) {
            continue;
        }
        const auto end = text.find(']', start);
        std::vector<std::uint8_t> bytes;
        // 11 is the length of "encoding: [", so the list starts at the first byte and stops before
        // the closing bracket.
        std::string list = text.substr(start + 11, end - start - 11);
        std::istringstream items{list};
        std::string item;
        while (std::getline(items, item, ',')) {
            // Base 16 accepts items with or without a 0x prefix; std::stoul throws on an item that
            // is not a number.
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(Trim(item), nullptr, 16)));
        }
        EXPECT_EQ(bytes.size() % 4, 0u) << text;
        // Stops before lines[index] would run past the end. One report is enough, as further
        // encodings would have no entry either.
        if (index >= lines.size()) {
            ADD_FAILURE() << "more encoded instructions than source lines in " << name;
            break;
        }
        // Dwords are little-endian: bytes 01 02 00 7e become 0x7e000201. The top byte is widened
        // to unsigned before its shift, since a promoted int would shift into the sign bit. Bytes
        // left over after the last full group of four are dropped, the size check above having
        // reported them.
        for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
            lines[index].words.push_back(bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) |
                                         (std::uint32_t{bytes[i + 3]} << 24));
        }
        ++index;
    }
    // Pairing is by position, so one instruction missing from the listing gives every later line
    // its neighbour's words. When this count fails, look here first and not at the mismatches that
    // follow.
    EXPECT_EQ(index, lines.size()) << "every source line of " << name << " must be encoded";
    return lines;
}

// Reads an optional minus, then decimal or 0x hexadecimal: "-0x10" gives -16. Empty text, trailing
// characters and values beyond 64 bits give nullopt. A bare "0x" is too short to count as
// hexadecimal, so it is read as decimal 0 with a leftover x and refused.
std::optional<std::int64_t> ParseNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // std::from_chars succeeds when only a prefix is a number, so "12a" would pass as 12 without
    // the pointer comparison.
    if (ec != std::errc{} || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

// Field names an expectation may use in its first part. A field without a name here can still be
// given as a number, see CheckOperandValue. The map is built on the first call and lives on, so
// the returned reference stays valid.
const std::map<std::string, OperandField>& FieldNames() {
    static const std::map<std::string, OperandField> names = {
        {"ScalarGPR", OperandField::ScalarGPR},
        {"VccLo", OperandField::VccLo},
        {"VccHi", OperandField::VccHi},
        {"M0", OperandField::M0},
        {"ExecLo", OperandField::ExecLo},
        {"ExecHi", OperandField::ExecHi},
        {"ConstZero", OperandField::ConstZero},
        {"SignedConstIntPos", OperandField::SignedConstIntPos},
        {"SignedConstIntNeg", OperandField::SignedConstIntNeg},
        {"ConstFloatPos_0_5", OperandField::ConstFloatPos_0_5},
        {"ConstFloatNeg_0_5", OperandField::ConstFloatNeg_0_5},
        {"ConstFloatPos_1_0", OperandField::ConstFloatPos_1_0},
        {"ConstFloatNeg_1_0", OperandField::ConstFloatNeg_1_0},
        {"ConstFloatPos_2_0", OperandField::ConstFloatPos_2_0},
        {"ConstFloatNeg_2_0", OperandField::ConstFloatNeg_2_0},
        {"ConstFloatPos_4_0", OperandField::ConstFloatPos_4_0},
        {"ConstFloatNeg_4_0", OperandField::ConstFloatNeg_4_0},
        {"Inv2Pi", OperandField::Inv2Pi},
        {"Sdwa", OperandField::Sdwa},
        {"Dpp", OperandField::Dpp},
        {"VccZ", OperandField::VccZ},
        {"ExecZ", OperandField::ExecZ},
        {"Scc", OperandField::Scc},
        {"LdsDirect", OperandField::LdsDirect},
        {"LiteralConst", OperandField::LiteralConst},
        {"VectorGPR", OperandField::VectorGPR},
        {"Undefined", OperandField::Undefined},
    };
    return names;
}

// Names for the third part of an operand expectation. Unlike fields, types have no numeric
// fallback: a name that is absent here is reported as a failure.
const std::map<std::string, ScalarType>& TypeNames() {
    static const std::map<std::string, ScalarType> names = {
        {"Any", ScalarType::Any},       {"Uint16", ScalarType::Uint16},
        {"Uint32", ScalarType::Uint32}, {"Uint64", ScalarType::Uint64},
        {"Sint16", ScalarType::Sint16}, {"Sint32", ScalarType::Sint32},
        {"Sint64", ScalarType::Sint64}, {"Float16", ScalarType::Float16},
        {"Float32", ScalarType::Float32}, {"Float64", ScalarType::Float64},
        {"Undefined", ScalarType::Undefined},
    };
    return names;
}

// Values of the "sel" attribute. Invalid is left out because it is what an operand must hold when
// its line names no selector.
const std::map<std::string, SdwaSelector>& SelectorNames() {
    static const std::map<std::string, SdwaSelector> names = {
        {"Byte0", SdwaSelector::Byte0}, {"Byte1", SdwaSelector::Byte1},
        {"Byte2", SdwaSelector::Byte2}, {"Byte3", SdwaSelector::Byte3},
        {"Word0", SdwaSelector::Word0}, {"Word1", SdwaSelector::Word1},
        {"Dword", SdwaSelector::Dword},
    };
    return names;
}

// Values of the "unused" attribute; as with the selectors, Invalid stands for a line that names
// none.
const std::map<std::string, SdwaDstUnused>& UnusedNames() {
    static const std::map<std::string, SdwaDstUnused> names = {
        {"Pad", SdwaDstUnused::Pad},
        {"Sext", SdwaDstUnused::Sext},
        {"Preserve", SdwaDstUnused::Preserve},
    };
    return names;
}

// Names for the part before the colon in a dpp expectation such as "s0.dpp=DppRowShl:3".
const std::map<std::string, DppCtrl>& DppNames() {
    static const std::map<std::string, DppCtrl> names = {
        {"DppQuadPerm", DppCtrl::DppQuadPerm},   {"DppRowShl", DppCtrl::DppRowShl},
        {"DppRowShr", DppCtrl::DppRowShr},       {"DppRowRor", DppCtrl::DppRowRor},
        {"DppRowMirror", DppCtrl::DppRowMirror}, {"DppRowHalfMirror", DppCtrl::DppRowHalfMirror},
    };
    return names;
}

using ControlField = std::function<std::int64_t(const InstControl&)>;

// Maps a key such as "ds.offset0" to a function that reads that member. Every value is widened to
// a signed 64-bit integer, so flags, counts and signed offsets can all be compared with
// ParseNumber's result. A new control field can be used in the corpus once it has an entry here.
const std::map<std::string, ControlField>& ControlFields() {
// Builds the key and the member access from the same two tokens, so they cannot drift apart:
// CONTROL(ds, offset0) gives "ds.offset0" and c.ds.offset0.
#define CONTROL(fmt, field)                                                                        \
    {                                                                                              \
        #fmt "." #field, [](const InstControl& c) { return static_cast<std::int64_t>(c.fmt.field); } \
    }
    static const std::map<std::string, ControlField> fields = {
        CONTROL(sopk, simm),      CONTROL(sopp, simm),      CONTROL(smrd, offset),
        CONTROL(smrd, imm),       CONTROL(smrd, count),     CONTROL(vintrp, chan),
        CONTROL(vintrp, attr),    CONTROL(ds, offset0),     CONTROL(ds, offset1),
        CONTROL(ds, gds),         CONTROL(ds, dual),        CONTROL(ds, sign),
        CONTROL(ds, relative),    CONTROL(ds, stride),      CONTROL(ds, size),
        CONTROL(mubuf, offset),   CONTROL(mubuf, offen),    CONTROL(mubuf, idxen),
        CONTROL(mubuf, glc),      CONTROL(mubuf, addr64),   CONTROL(mubuf, lds),
        CONTROL(mubuf, slc),      CONTROL(mubuf, tfe),      CONTROL(mubuf, count),
        CONTROL(mubuf, size),     CONTROL(mtbuf, offset),   CONTROL(mtbuf, offen),
        CONTROL(mtbuf, idxen),    CONTROL(mtbuf, glc),      CONTROL(mtbuf, dfmt),
        CONTROL(mtbuf, nfmt),     CONTROL(mtbuf, count),    CONTROL(mimg, dmask),
        CONTROL(mimg, unrm),      CONTROL(mimg, glc),       CONTROL(mimg, da),
        CONTROL(mimg, slc),       CONTROL(mimg, mod),       CONTROL(exp, en),
        CONTROL(exp, target),     CONTROL(exp, compr),      CONTROL(exp, done),
        CONTROL(exp, vm),
    };
#undef CONTROL
    return fields;
}

// The modifiers that a line names for one operand; every other one must be at its default.
struct NamedModifiers {
    bool neg = false, neg_hi = false, abs = false, sext = false, op_sel = false, op_sel_hi = false;
    bool clamp = false;
    // An empty optional means that the line does not name the modifier; CheckUnnamedModifiers then
    // expects 0.0f, Invalid or no DPP at all.
    std::optional<float> multiplier;
    std::optional<SdwaSelector> sel;
    std::optional<SdwaDstUnused> unused;
    std::optional<DppOperation> dpp;
};

// Checks one instruction against its expectations; returns the failures as text.
class Checker {
public:
    Checker(const CorpusLine& line, const GcnInst& inst) : line_{line}, inst_{inst} {}

    // Splits an expectation at its first '=' and sends it on by its key. A key that fits no branch
    // is a failure, so a misspelt expectation cannot pass unnoticed.
    void Check(const std::string& expectation) {
        const auto eq = expectation.find('=');
        const std::string key = expectation.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : expectation.substr(eq + 1);
        // Only a word with neither '=' nor '.' is an opcode name. A bare flag such as "s0.neg" has
        // a dot, so it goes on to the operand branch with an empty value.
        if (eq == std::string::npos && key.find('.') == std::string::npos) {
            CheckOpcode(key);
        } else if (key == "enc") {
            Expect(EncodingName(inst_.encoding) == value, "encoding", EncodingName(inst_.encoding));
        } else if (key == "len") {
            ExpectNumber(inst_.length, value, "length");
        } else if (key == "ns") {
            ExpectNumber(inst_.src_count, value, "src_count");
        } else if (key == "nd") {
            ExpectNumber(inst_.dst_count, value, "dst_count");
        } else if (ControlFields().contains(key)) {
            ExpectNumber(ControlFields().at(key)(inst_.control), value, key);
        } else if (OperandKey(key)) {
            CheckOperand(key, value);
        } else {
            Fail(fmt::format("unknown expectation '{}'", expectation));
        }
    }

    // Modifiers that the line does not name must be clear.
    void CheckUnnamedModifiers() {
        // Slots 0 to 3 are the sources and 4 and 5 the destinations, the same layout CheckOperand
        // writes. Named modifiers are compared here too, so this has to run after the last Check
        // call; run earlier, it would report modifiers that are still to be named.
        for (int i = 0; i < 6; ++i) {
            const bool is_src = i < 4;
            const InstOperand& op = is_src ? inst_.src[i] : inst_.dst[i - 4];
            const NamedModifiers& named = modifiers_[i];
            const std::string name = is_src ? fmt::format("s{}", i) : fmt::format("d{}", i - 4);
            Expect(op.input_modifier.neg == named.neg, name + ".neg", op.input_modifier.neg);
            Expect(op.input_modifier.neg_hi == named.neg_hi, name + ".neg_hi",
                   op.input_modifier.neg_hi);
            Expect(op.input_modifier.abs == named.abs, name + ".abs", op.input_modifier.abs);
            Expect(op.input_modifier.sext == named.sext, name + ".sext", op.input_modifier.sext);
            Expect(op.op_sel.op_sel == named.op_sel, name + ".op_sel", op.op_sel.op_sel);
            Expect(op.op_sel.op_sel_hi == named.op_sel_hi, name + ".op_sel_hi",
                   op.op_sel.op_sel_hi);
            Expect(op.output_modifier.clamp == named.clamp, name + ".clamp",
                   op.output_modifier.clamp);
            // A multiplier of 0.0f stands for none. The comparison is exact, which suits factors
            // such as 0.5, 2 and 4 that a float holds exactly.
            Expect(op.output_modifier.multiplier == named.multiplier.value_or(0.0f), name + ".mul",
                   op.output_modifier.multiplier);
            Expect(op.sdwa_sel == named.sel.value_or(SdwaSelector::Invalid), name + ".sel",
                   static_cast<std::uint32_t>(op.sdwa_sel));
            Expect(op.sdwa_dst == named.unused.value_or(SdwaDstUnused::Invalid), name + ".unused",
                   static_cast<std::uint32_t>(op.sdwa_dst));
            Expect(op.dpp.has_value() == named.dpp.has_value(), name + ".dpp", op.dpp.has_value());
            // A DPP operation present on one side only has been reported just above; its contents
            // can be compared only when both exist.
            if (op.dpp && named.dpp) {
                Expect(op.dpp->op == named.dpp->op && op.dpp->value == named.dpp->value,
                       name + ".dpp", fmt::format("{}:{}", DppCtrlName(op.dpp->op), op.dpp->value));
                Expect(op.dpp->bc == named.dpp->bc, name + ".bc", op.dpp->bc);
                Expect(op.dpp->row_mask == named.dpp->row_mask, name + ".row_mask",
                       int{op.dpp->row_mask});
                Expect(op.dpp->bank_mask == named.dpp->bank_mask, name + ".bank_mask",
                       int{op.dpp->bank_mask});
            }
        }
    }

    const std::vector<std::string>& failures() const {
        return failures_;
    }

private:
    // Accepts digits up to 5 for both letters, wider than the real operands, so that "s4" or "d2"
    // gets CheckOperand's out-of-range message and not "unknown expectation". Control keys such as
    // "sopk.simm" or "ds.size" have a letter in second place and do not match.
    static bool OperandKey(const std::string& key) {
        return key.size() >= 2 && (key[0] == 's' || key[0] == 'd') && key[1] >= '0' && key[1] <= '5';
    }

    void CheckOpcode(const std::string& name) {
        Opcode expected{};
        // Returns on an unknown name, since comparing with the zero-initialised opcode would add a
        // misleading second failure.
        if (!OpcodeFromName(name, expected)) {
            Fail(fmt::format("no instruction is named {}", name));
            return;
        }
        Expect(inst_.opcode == expected, "opcode", OpcodeName(inst_.opcode));
    }

    // Handles "s0=..." by comparing the operand's value at once, and "s0.attribute" by recording
    // what the line names. Recording lets attributes of one operand come in any order and lets a
    // single pass find both missing and surplus modifiers.
    void CheckOperand(const std::string& key, const std::string& value) {
        const bool is_src = key[0] == 's';
        const int index = key[1] - '0';
        if ((is_src && index > 3) || (!is_src && index > 1)) {
            Fail("operand index out of range: " + key);
            return;
        }
        const InstOperand& op = is_src ? inst_.src[index] : inst_.dst[index];
        // Sources use slots 0 to 3 and destinations follow, so d1 lands in slot 5.
        NamedModifiers& named = modifiers_[is_src ? index : 4 + index];
        // Skips the letter, digit and dot: "s0.neg" gives "neg", while plain "s0" gives an empty
        // attribute, meaning the value itself.
        const std::string attribute = key.size() > 3 ? key.substr(3) : "";
        if (attribute.empty()) {
            CheckOperandValue(key, op, value);
        } else if (attribute == "neg") {
            // Flags count as set by being named; their value is not read.
            named.neg = true;
        } else if (attribute == "neg_hi") {
            named.neg_hi = true;
        } else if (attribute == "abs") {
            named.abs = true;
        } else if (attribute == "sext") {
            named.sext = true;
        } else if (attribute == "op_sel") {
            named.op_sel = true;
        } else if (attribute == "op_sel_hi") {
            named.op_sel_hi = true;
        } else if (attribute == "clamp") {
            named.clamp = true;
        } else if (attribute == "mul") {
            named.multiplier = std::stof(value);
        } else if (attribute == "sel" && SelectorNames().contains(value)) {
            // Testing the value in the condition sends an unknown selector to the final else,
            // where it is reported, so the lookup below cannot throw.
            named.sel = SelectorNames().at(value);
        } else if (attribute == "unused" && UnusedNames().contains(value)) {
            named.unused = UnusedNames().at(value);
        } else if (attribute == "dpp") {
            const auto colon = value.find(':');
            const std::string op_name = value.substr(0, colon);
            // Without a colon, npos + 1 wraps to 0 and the whole value is parsed as the number. An
            // operation name is not one, so "DppQuadPerm" alone is reported as a bad expectation.
            const auto number = ParseNumber(value.substr(colon + 1));
            if (!DppNames().contains(op_name) || !number) {
                Fail("bad dpp expectation " + value);
                return;
            }
            // The dpp, bc, row_mask and bank_mask attributes share one operation, created by
            // whichever comes first. Emplacing again would wipe what an earlier one stored. Parts
            // left unnamed keep DppOperation's defaults and are compared with those.
            DppOperation& dpp = named.dpp ? *named.dpp : named.dpp.emplace();
            dpp.op = DppNames().at(op_name);
            dpp.value = static_cast<std::uint16_t>(*number);
        } else if (attribute == "bc" || attribute == "row_mask" || attribute == "bank_mask") {
            DppOperation& dpp = named.dpp ? *named.dpp : named.dpp.emplace();
            const auto number = ParseNumber(value);
            if (!number) {
                Fail("bad number in " + key);
                return;
            }
            if (attribute == "bc") {
                dpp.bc = *number != 0;
            } else if (attribute == "row_mask") {
                dpp.row_mask = static_cast<std::uint8_t>(*number);
            } else {
                dpp.bank_mask = static_cast<std::uint8_t>(*number);
            }
        } else {
            Fail(fmt::format("unknown operand expectation {}={}", key, value));
        }
    }

    // Field[:code[:Type]]
    void CheckOperandValue(const std::string& key, const InstOperand& op, const std::string& value) {
        // "ScalarGPR:5:Uint32" splits into field, code and type. Parts left out are not checked,
        // so "ScalarGPR" alone accepts any register number and type.
        std::vector<std::string> parts;
        std::istringstream stream{value};
        std::string part;
        while (std::getline(stream, part, ':')) {
            parts.push_back(part);
        }
        if (parts.empty()) {
            Fail("empty operand expectation " + key);
            return;
        }
        if (FieldNames().contains(parts[0])) {
            Expect(op.field == FieldNames().at(parts[0]), key + " field",
                   static_cast<std::uint32_t>(op.field));
        } else if (const auto number = ParseNumber(parts[0])) {
            // The numeric form compares the enumerator's underlying value.
            Expect(static_cast<std::int64_t>(op.field) == *number, key + " field",
                   static_cast<std::uint32_t>(op.field));
        } else {
            Fail("unknown operand field " + parts[0]);
        }
        if (parts.size() > 1) {
            const auto code = ParseNumber(parts[1]);
            if (!code) {
                Fail("bad operand code " + parts[1]);
            } else {
                // The cast to 32 bits lets a code be written either way: -1 and 0xffffffff both
                // match a code of 0xffffffff.
                Expect(op.code == static_cast<std::uint32_t>(*code), key + " code",
                       fmt::format("{:#x}", op.code));
            }
        }
        if (parts.size() > 2) {
            if (!TypeNames().contains(parts[2])) {
                Fail("unknown type " + parts[2]);
            } else {
                Expect(op.type == TypeNames().at(parts[2]), key + " type",
                       static_cast<std::uint32_t>(op.type));
            }
        }
    }

    // Both sides are signed 64-bit, so the sign of the decoded field matters: a signed 16-bit -1
    // arrives as -1, but an unsigned one arrives as 65535 and does not match "-1".
    void ExpectNumber(std::int64_t actual, const std::string& value, const std::string& what) {
        const auto expected = ParseNumber(value);
        if (!expected) {
            Fail(fmt::format("bad number '{}' for {}", value, what));
            return;
        }
        Expect(actual == *expected, what, actual);
    }

    // The message gives only the decoded value; the expected one is found through the line number
    // that CheckLine adds. T must be formattable by fmt, which is why callers cast enums to
    // integers or pass their names.
    template <typename T>
    void Expect(bool ok, const std::string& what, const T& actual) {
        if (!ok) {
            Fail(fmt::format("{} is {}", what, actual));
        }
    }

    // Collects instead of failing at once, so one run shows every mismatch of a line and CheckLine
    // can put the line's description before each.
    void Fail(std::string text) {
        failures_.push_back(std::move(text));
    }

    // Both are references, so the line and the decoded instruction must outlive the checker. In
    // CheckLine the result is a local declared before it.
    const CorpusLine& line_;
    const GcnInst& inst_;
    NamedModifiers modifiers_[6]{};
    std::vector<std::string> failures_;
};

// Each word brings its own leading space, so two words print as "[ 7e000201 00000005 ]" and none
// as "[ ]".
std::string Describe(const CorpusLine& line) {
    std::string words;
    for (std::uint32_t word : line.words) {
        words += fmt::format(" {:08x}", word);
    }
    return fmt::format("line {}: {} [{} ]", line.line_number, line.source, words);
}

// Decodes one line's words alone and checks them; an "error=Kind" expectation asks for a refusal.
void CheckLine(const CorpusLine& line) {
    // A fatal assertion in this function ends only this line's check; the calling test goes on
    // with its next line.
    ASSERT_FALSE(line.expectations.empty()) << Describe(line);
    // The slice covers this line's words and nothing more, so an instruction that wants another
    // dword runs into the end and cannot borrow one from the next line.
    GcnCodeSlice slice{line.words};
    GcnDecodeContext context;
    const DecodeResult result = context.tryDecodeInstruction(slice);

    const std::string* error_expectation = nullptr;
    for (const std::string& expectation : line.expectations) {
        if (expectation.starts_with("error=")) {
            error_expectation = &expectation;
        }
    }
    // An expected refusal ends the check: there is no instruction to inspect, so the line's other
    // expectations are not looked at. If several error expectations are given, the last one
    // counts.
    if (error_expectation != nullptr) {
        ASSERT_FALSE(result.ok()) << Describe(line);
        const std::map<std::string, DecodeErrorKind> kinds = {
            {"Truncated", DecodeErrorKind::Truncated},
            {"IllegalEncoding", DecodeErrorKind::IllegalEncoding},
            {"IncompleteFormat", DecodeErrorKind::IncompleteFormat},
            {"MalformedDpp", DecodeErrorKind::MalformedDpp},
        };
        // 6 is the length of "error=".
        const std::string kind = error_expectation->substr(6);
        ASSERT_TRUE(kinds.contains(kind)) << kind;
        EXPECT_EQ(result.error().kind, kinds.at(kind)) << Describe(line) << result.error().message;
        EXPECT_EQ(slice.position(), line.words.data()) << "a refused instruction consumes nothing";
        return;
    }

    ASSERT_TRUE(result.ok()) << Describe(line) << ": " << result.error().message;
    EXPECT_TRUE(slice.atEnd()) << Describe(line) << ": the instruction and its extra words are "
                               << result->length << " bytes";
    // Length is in bytes: an instruction with one extra dword has two words and must report 8.
    EXPECT_EQ(result->length, 4 * line.words.size()) << Describe(line);
    Checker checker{line, *result};
    // All expectations first, then the modifiers, since the second step relies on what the first
    // has recorded.
    for (const std::string& expectation : line.expectations) {
        checker.Check(expectation);
    }
    checker.CheckUnnamedModifiers();
    for (const std::string& failure : checker.failures()) {
        ADD_FAILURE() << Describe(line) << ": " << failure;
    }
}

TEST(GcnCorpus, OperandsModifiersAndControlFieldsMatchTheSource) {
    const auto lines = LoadCorpus("fields");
    ASSERT_FALSE(lines.empty());
    for (const CorpusLine& line : lines) {
        CheckLine(line);
    }
}

// Every instruction the assembler knows decodes to the instruction it names, in its short and
// its long form; an instruction that the front end refuses is refused by that name.
TEST(GcnCorpus, EveryAssembledInstructionDecodesToItsName) {
    const auto lines = LoadCorpus("opcodes");
    // A floor on the count keeps a missing or cut-off corpus from passing by checking next to
    // nothing.
    ASSERT_GT(lines.size(), 1000u);
    for (const CorpusLine& line : lines) {
        // The two are the instruction's name and its "enc=" entry in that order, which the
        // indexing below relies on. Assertions here sit in the test body, so the first one to fail
        // ends the whole test.
        ASSERT_EQ(line.expectations.size(), 2u) << Describe(line);
        Opcode expected{};
        ASSERT_TRUE(OpcodeFromName(line.expectations[0], expected)) << Describe(line);
        GcnCodeSlice slice{line.words};
        GcnDecodeContext context;
        const DecodeResult result = context.tryDecodeInstruction(slice);
        if (result.ok()) {
            // Compared as names, not enum values, so that a failure prints something readable.
            EXPECT_EQ(OpcodeName(result->opcode), OpcodeName(expected)) << Describe(line);
            EXPECT_EQ("enc=" + std::string{EncodingName(result->encoding)}, line.expectations[1])
                << Describe(line);
            EXPECT_EQ(result->length, 4 * line.words.size()) << Describe(line);
        } else {
            // A refusal is accepted only as IncompleteFormat; any other error kind means the
            // decoder did not recognise the instruction as expected.
            EXPECT_EQ(result.error().kind, DecodeErrorKind::IncompleteFormat) << Describe(line);
            // Looks for " NAME (number," in the message. The leading space and the bracket delimit
            // the name, so a longer name that merely contains it does not match.
            EXPECT_NE(result.error().message.find(fmt::format(" {} ({},", OpcodeName(expected),
                                                              static_cast<std::uint32_t>(expected))),
                      std::string::npos)
                << Describe(line) << ": " << result.error().message;
        }
    }
}

// SDWA and DPP words come from the later generation's encoder; the opcode of the first dword is
// replaced by the second generation's number of the instruction the line names.
TEST(GcnCorpus, SdwaAndDppWordsMatchTheSource) {
    // A mutable copy, because the first dword of each line is patched before decoding.
    auto lines = LoadCorpus("sdwa_dpp");
    ASSERT_FALSE(lines.empty());
    for (CorpusLine& line : lines) {
        ASSERT_FALSE(line.words.empty());
        Opcode expected{};
        ASSERT_TRUE(OpcodeFromName(line.expectations[0], expected)) << Describe(line);
        std::uint32_t& first = line.words[0];
        // Must be read before patching: the VOP2 opcode occupies bits 25 to 30, which also tell
        // VOP1 and VOPC apart from VOP2.
        const InstEncoding encoding = GetInstructionEncoding(first);
        const std::uint32_t local = MapEncodingOp(encoding, expected);
        switch (encoding) {
        case InstEncoding::VOP1:
            // The VOP1 opcode is 8 bits from bit 9, mask 0x1FE00. Clearing it first matters, as OR
            // alone would mix the old and new numbers; a local number of 1 then sets 0x200.
            first = (first & ~(0xFFu << 9)) | (local << 9);
            break;
        case InstEncoding::VOP2:
            // The VOP2 opcode is 6 bits from bit 25, mask 0x7E000000, leaving bit 31 alone; a
            // local number of 3 becomes 0x06000000.
            first = (first & ~(0x3Fu << 25)) | (local << 25);
            break;
        case InstEncoding::VOPC:
            // The VOPC opcode is 8 bits from bit 17, mask 0x1FE0000; a local number of 2 becomes
            // 0x40000.
            first = (first & ~(0xFFu << 17)) | (local << 17);
            break;
        default:
            // FAIL returns from the test, so lines after an unsuitable one are not checked.
            FAIL() << Describe(line) << ": not a one-dword vector instruction";
        }
        // Runs on the patched words, so failure texts show those and not the bytes in the listing.
        CheckLine(line);
    }
}

} // namespace
} // namespace Shader::Gcn
