/*
 * Builds a three-block program by hand and compares its dumped text, its syntax-node text and the
 * dump files on disk with literal strings. The fixture makes the blocks and branches, and each
 * test then adds its own instructions. DumpProgramText has to run before DumpBlock or DumpASLNode,
 * because it fills the number maps that those two look blocks and instructions up in. Instruction
 * numbers follow on from block numbers, so with three blocks the first instruction is %3. The file
 * test works in two processes that share a scratch folder.
 */
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/dump.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"

namespace Shader::IR {
namespace {

class IrDump : public Test::IrTest {
protected:
    // Members are initialised in declaration order, so user_data exists when info takes it and
    // info exists when program takes it; reordering the fields would break that. The 0x1234
    // returns in the dump file names as vs_0x0000000000001234.
    IrDump() : info{HwStage::Vertex, SwStage::Vertex, {user_data, {}, 0x1234}}, program{info} {}

    // Three blocks: b0 -> b1 -> b2, with b2 also its own predecessor.
    void Build() {
        for (int i = 0; i < 3; ++i) {
            program.blocks.push_back(NewBlock());
        }
        program.blocks[0]->AddBranch(program.blocks[1]);
        program.blocks[1]->AddBranch(program.blocks[2]);
        program.blocks[2]->AddBranch(program.blocks[2]);
    }

    // The lines of the dump with the leading address column cut off.
    std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream stream{text};
        // getline drops the newline, so the blank line that closes a block arrives as an empty
        // string, which the expected list has to contain.
        for (std::string line; std::getline(stream, line);) {
            // Block headings and blank lines have no address column and pass through unchanged.
            if (line.starts_with("[")) {
                // The first "] " ends the address column. A phi line holds another one after its
                // operand list, which is why the search must run from the front.
                line = line.substr(line.find("] ") + 2);
            }
            lines.push_back(line);
        }
        return lines;
    }

    std::array<u32, NumShaderUserData> user_data{};
    Info info;
    Program program;
};

TEST_F(IrDump, BlocksAndInstructions) {
    Build();
    Block* const b0 = program.blocks[0];
    Block* const b1 = program.blocks[1];
    Block* const b2 = program.blocks[2];
    IREmitter ir0{*b0};
    const U32 m0 = ir0.GetM0();
    ir0.SetVectorReg(VectorReg::V7, m0);
    // The printed arguments are the immediate 3 and m0. This call is one of the three uses of m0,
    // next to SetVectorReg and the IAdd in the second block.
    const U32 buffer_read = ir0.ReadConstBuffer(ir0.Imm32(3U), m0, [] {
        BufferInstInfo info;
        info.sharp_source.Assign(true);
        return info;
    }());
    // The emitter keeps just the low half of the buffer record, so the flat-buffer offset, which
    // starts at bit 48, is put into the flag word directly. It is printed as flatbuf_off_dw=0x20.
    buffer_read.Inst()->SetFlags(buffer_read.Inst()->Flags<u64>() | (u64{0x20} << 48));
    IREmitter ir1{*b1};
    const U32 sum = ir1.IAdd(m0, ir1.Imm32(5U));
    Inst* const phi = &*b2->AppendNewInst(Opcode::Phi, {});
    // A phi takes its result type from its flag word, so the type is set before anything asks for
    // it.
    phi->SetFlags(Type::U32);
    phi->AddPhiOperand(b1, sum);
    // The block branches to itself, so it is also one of its own phi's sources; this operand is an
    // immediate and prints as a bare 2.
    phi->AddPhiOperand(b2, Value{u32{2}});
    phi->SetRegTag(RegTag::Vector(VectorReg::V7));
    // A U32 given to an F32 slot, and an immediate of each printed kind.
    Inst* const add = &*b2->AppendNewInst(Opcode::FPAdd32, {Value{u32{1}}, Value{1.5f}});
    b2->AppendNewInst(Opcode::SetAttribute, {Value{Attribute::Param2}, Value{add}, Value{true}});
    b2->AppendNewInst(Opcode::GetUserData, {Value{ScalarReg::S9}});
    b2->AppendNewInst(Opcode::Void, {});

    BlockNumbers block_numbers;
    InstNumbers inst_numbers;
    // Instructions without a result get no number: SetVectorRegister sits between %3 and %4
    // without using one up. The call also fills both maps, which the DumpBlock calls further down
    // rely on.
    const std::vector<std::string> lines =
        Lines(DumpProgramText(program, block_numbers, inst_numbers));
    const std::vector<std::string> expected{
        "Block $0 predecessors []",
        "%3     = GetM0 (uses: 3)",
        "         SetVectorRegister VGPR7, %3",
        "%4     = ReadConstBuffer (sharp_source=true, flatbuf_off_dw=0x20)  3, %3 (uses: 0)",
        "",
        "Block $1 predecessors [$0]",
        "%5     = IAdd32 %3, 5 (uses: 1)",
        "",
        "Block $2 predecessors [$1, $2]",
        "%6     = Phi [ %5, {Block $1} ], [ 2, {Block $2} ] (uses: 0) (tag: VGPR7) (scc0)",
        "%7     = FPAdd32 1<type error: U32 != F32>, 1.5 (uses: 1)",
        "         SetAttribute Param2, %7, true<type error: U1 != U32>",
        "%8     = GetUserData SGPR9 (uses: 0)",
        "         Void",
        "",
    };
    EXPECT_EQ(lines, expected);
    // A block outside the numbering prints no number; a phi operand from it prints its address.
    Block* const stray = NewBlock();
    // Placed in b1 after the numbering was made, with an operand from a block that is not in the
    // map.
    Inst* const stray_phi =
        &*b1->PrependNewInst(b1->begin(), Opcode::Phi, {}, static_cast<u64>(Type::U32));
    stray_phi->AddPhiOperand(stray, Value{u32{0}});
    // Lies past the highest number given so far, 8. No check below looks at a number taken from
    // it.
    std::size_t next = 100;
    const std::string text = DumpBlock(*stray, block_numbers, inst_numbers, next);
    EXPECT_EQ(text, "Block predecessors []\n");
    EXPECT_NE(
        DumpBlock(*b1, block_numbers, inst_numbers, next)
            .find(fmt::format("[ 0, $<unknown block {:016x}> ]", reinterpret_cast<uptr>(stray))),
        std::string::npos);
    // A predecessor without a number stops.
    stray->AddBranch(b0);
    // The new branch makes stray a predecessor of b0, so the heading of b0 now needs a number that
    // does not exist.
    EXPECT_FATAL((void)DumpBlock(*b0, block_numbers, inst_numbers, next), "Assertion Failed!");
}

TEST_F(IrDump, SyntaxNodes) {
    Build();
    IREmitter ir{*program.blocks[0]};
    // The one instruction of the program, so it becomes %3 and appears as such in the conditions
    // below.
    const U1 cond = ir.GetScc();
    BlockNumbers block_numbers;
    InstNumbers inst_numbers;
    (void)DumpProgramText(program, block_numbers, inst_numbers);
    Block* const b0 = program.blocks[0];
    Block* const b1 = program.blocks[1];
    Block* const b2 = program.blocks[2];
    using Node = AbstractSyntaxNode;
    const auto make = [](Node::Type type, Node::Data data) {
        Node node;
        node.type = type;
        node.data = data;
        return node;
    };
    // Reused for each node. make takes it by value, so a later assignment does not change a node
    // already built.
    Node::Data d{};
    struct Case {
        Node node;
        const char* text;
    };
    d.block = b1;
    const Node block_node = make(Node::Type::Block, d);
    d.if_node = {cond, b1, b2};
    const Node if_node = make(Node::Type::If, d);
    d.if_node = {U1{Value{true}}, b1, b2};
    const Node if_immediate = make(Node::Type::If, d);
    d.end_if = {b2};
    const Node end_if = make(Node::Type::EndIf, d);
    // The order is body, continue, merge, so b0 is printed as the merge block.
    d.loop = {b1, b2, b0};
    const Node loop = make(Node::Type::Loop, d);
    d.repeat = {cond, b0, b2};
    const Node repeat = make(Node::Type::Repeat, d);
    // Merge comes before skip here: b2 prints as merge = $2 and b1 as skip = $1.
    d.break_node = {cond, b2, b1};
    const Node break_node = make(Node::Type::Break, d);
    const Case cases[] = {
        {block_node, "Block: $1"},
        {if_node, "If: cond = %3, body = $1, merge = $2"},
        {if_immediate, "If: cond = true, body = $1, merge = $2"},
        {end_if, "EndIf: merge = $2"},
        {loop, "Loop: body = $1, continue = $2, merge = $0"},
        {repeat, "Repeat: cond = %3, header = $0, merge = $2"},
        {break_node, "Break: cond = %3, merge = $2, skip = $1"},
        {make(Node::Type::Return, {}), "Return"},
        {make(Node::Type::Unreachable, {}), "Unreachable"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DumpASLNode(c.node, block_numbers, inst_numbers), c.text);
    }
    // A block or condition the IR dump did not number stops.
    d.block = NewBlock();
    EXPECT_FATAL((void)DumpASLNode(make(Node::Type::Block, d), block_numbers, inst_numbers),
                 "map::at:  key not found");
    // GetExec adds an instruction after the numbering, so this condition is missing from
    // inst_numbers while both blocks are present.
    d.if_node = {ir.GetExec(), b1, b2};
    EXPECT_FATAL((void)DumpASLNode(make(Node::Type::If, d), block_numbers, inst_numbers),
                 "map::at:  key not found");
}

// A scratch folder shared with the death-test child, which runs the test body again: the parent
// names it in the environment before the child starts.
class TempRoot {
public:
    TempRoot() {
        // The variable is already set in the child, which then takes over the parent's path and
        // leaves owner false, so it neither empties nor deletes the folder.
        if (const char* const inherited = std::getenv("VARDENNE_DUMP_TEST_ROOT")) {
            path = inherited;
            return;
        }
        // The process id keeps test runs that go on at the same time apart.
        path = std::filesystem::temp_directory_path() /
               fmt::format("vardenne_dump_test_{}", ::getpid());
        // Clears what an earlier process with the same id may have left behind.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path / "on");
        std::filesystem::create_directories(path / "off");
        ::setenv("VARDENNE_DUMP_TEST_ROOT", path.c_str(), 1);
        owner = true;
    }
    ~TempRoot() {
        if (owner) {
            std::error_code ec;
            // The overload with an error code does not throw, which matters inside a destructor.
            std::filesystem::remove_all(path, ec);
            ::unsetenv("VARDENNE_DUMP_TEST_ROOT");
        }
    }

    std::filesystem::path path;
    bool owner = false;
};

// A file that cannot be opened gives an empty string, so a missing dump shows up as a failed text
// comparison in the caller.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(IrDump, FilesOnlyWithTheSwitch) {
    Build();
    IREmitter ir{*program.blocks[0]};
    const U1 cond = ir.GetScc();
    AbstractSyntaxNode node;
    node.type = AbstractSyntaxNode::Type::Repeat;
    // The node refers to cond, but that is no argument of an instruction, so the dump below still
    // prints GetScc with zero uses.
    node.data.repeat = {cond, program.blocks[1], program.blocks[2]};
    program.syntax_list.push_back(node);
    program.syntax_list.push_back({});
    program.syntax_list.back().type = AbstractSyntaxNode::Type::Return;
    const TempRoot root;

    // On, in a fresh process (the switch is read once per process): the folder and both files.
    EXPECT_EXIT(
        {
            Common::FS::Detail::BuildUserTree(root.path / "on");
            ::setenv("VARDENNE_DUMP_SHADERS", "1", 1);
            DumpProgram(program, info);
            DumpProgram(program, info, "pre-lower-phi.");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Off (the default): nothing is created.
    ::unsetenv("VARDENNE_DUMP_SHADERS");
    // A separate tree, so the files the child wrote under "on" cannot be mistaken for output of
    // this call.
    Common::FS::Detail::BuildUserTree(root.path / "off");
    DumpProgram(program, info);
    // is_empty throws for a path that does not exist, so the check also requires that the tree was
    // built.
    EXPECT_TRUE(std::filesystem::is_empty(root.path / "off" / "shader"));

    const std::filesystem::path dumps = root.path / "on" / "shader" / "dumps";
    const std::string ir_text = ReadFile(dumps / "vs_0x0000000000001234.irprogram.txt");
    EXPECT_TRUE(ir_text.starts_with("Block $0 predecessors []\n")) << ir_text;
    EXPECT_NE(ir_text.find("%3     = GetScc (uses: 0)\n"), std::string::npos) << ir_text;
    EXPECT_TRUE(ir_text.ends_with("Block $2 predecessors [$1, $2]\n\n")) << ir_text;
    EXPECT_EQ(ReadFile(dumps / "vs_0x0000000000001234.asl.txt"),
              "Repeat: cond = %3, header = $1, merge = $2\nReturn\n");
    // The third argument of DumpProgram goes between the hash and the file kind, so the second
    // dump does not overwrite the first.
    EXPECT_TRUE(std::filesystem::exists(dumps / "vs_0x0000000000001234.pre-lower-phi.asl.txt"));
    EXPECT_TRUE(
        std::filesystem::exists(dumps / "vs_0x0000000000001234.pre-lower-phi.irprogram.txt"));
}

} // namespace
} // namespace Shader::IR
