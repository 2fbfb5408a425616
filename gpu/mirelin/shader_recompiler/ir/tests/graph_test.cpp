#include <map>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"

namespace Shader::IR {
namespace {

// Builds a named block graph from an edge list; each block's successors and predecessors are
// listed in the sequence the edges are given.
class IrGraph : public Test::IrTest {
protected:
    void Edges(std::initializer_list<std::pair<char, char>> edges) {
        for (const auto& [from, to] : edges) {
            Get(from)->AddBranch(Get(to));
        }
    }

    Block* Get(char name) {
        auto [it, inserted] = named.emplace(name, nullptr);
        if (inserted) {
            it->second = NewBlock();
            names[it->second] = name;
        }
        return it->second;
    }

    std::string Names(const BlockList& list) {
        std::string out;
        for (const Block* block : list) {
            out += block == nullptr ? '-' : names.at(block);
        }
        return out;
    }

    // Each block's immediate dominator, in the sequence of the given names.
    std::string Idoms(std::string_view of) {
        std::string out;
        for (const char name : of) {
            const Block* idom = Get(name)->immediate_dominator;
            out += idom == nullptr ? '-' : names.at(idom);
        }
        return out;
    }

    // Analyses the graph from block `entry` and returns its post order.
    std::string Analyse(char entry) {
        const BlockList order = PostOrder(Get(entry));
        ComputeDominators(order);
        ComputeDominanceFrontiers(order);
        for (std::size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(order[i]->po_index, i);
        }
        return Names(order);
    }

    std::map<char, Block*> named;
    std::map<const Block*, char> names;
};

TEST_F(IrGraph, SingleBlock) {
    EXPECT_EQ(Analyse('A'), "A");
    EXPECT_EQ(Idoms("A"), "A");
    EXPECT_TRUE(Get('A')->dominance_frontiers.empty());
}

TEST_F(IrGraph, Diamond) {
    Edges({{'A', 'B'}, {'A', 'C'}, {'B', 'D'}, {'C', 'D'}});
    EXPECT_EQ(Analyse('A'), "DBCA");
    EXPECT_EQ(Idoms("ABCD"), "AAAA");
    EXPECT_EQ(Names(Get('A')->dominance_frontiers), "");
    EXPECT_EQ(Names(Get('B')->dominance_frontiers), "D");
    EXPECT_EQ(Names(Get('C')->dominance_frontiers), "D");
    EXPECT_EQ(Names(Get('D')->dominance_frontiers), "");
}

TEST_F(IrGraph, SuccessorSequenceDecidesTies) {
    Edges({{'A', 'C'}, {'A', 'B'}, {'B', 'D'}, {'C', 'D'}});
    EXPECT_EQ(Analyse('A'), "DCBA");
}

TEST_F(IrGraph, LoopWithBackEdgeListedFirst) {
    // H's predecessors: the latch L first, then the entry E.
    Edges({{'L', 'H'}, {'E', 'H'}, {'H', 'L'}, {'H', 'X'}});
    ASSERT_EQ(Names(Get('H')->imm_predecessors), "LE");
    EXPECT_EQ(Analyse('E'), "LXHE");
    EXPECT_EQ(Idoms("EHLX"), "EEHH");
}

TEST_F(IrGraph, LoopFrontiers) {
    Edges({{'L', 'H'}, {'E', 'H'}, {'H', 'L'}, {'H', 'X'}});
    Analyse('E');
    EXPECT_EQ(Names(Get('L')->dominance_frontiers), "H");
    EXPECT_EQ(Names(Get('H')->dominance_frontiers), "H");
    EXPECT_EQ(Names(Get('E')->dominance_frontiers), "");
    EXPECT_EQ(Names(Get('X')->dominance_frontiers), "");
}

TEST_F(IrGraph, SinglePredecessorsGiveNoFrontiers) {
    Edges({{'A', 'B'}, {'B', 'C'}});
    EXPECT_EQ(Analyse('A'), "CBA");
    EXPECT_EQ(Idoms("ABC"), "AAB");
    for (const char name : std::string_view{"ABC"}) {
        EXPECT_TRUE(Get(name)->dominance_frontiers.empty()) << name;
    }
}

TEST_F(IrGraph, IrreducibleRegionNeedsAnotherSweep) {
    // P and Q form a cycle entered from both X and Y: neither dominates the other.
    Edges({{'R', 'X'}, {'R', 'Y'}, {'X', 'P'}, {'Y', 'Q'}, {'P', 'Q'}, {'Q', 'P'}});
    Analyse('R');
    EXPECT_EQ(Idoms("RXYPQ"), "RRRRR");
    EXPECT_EQ(Names(Get('X')->dominance_frontiers), "P");
    EXPECT_EQ(Names(Get('Y')->dominance_frontiers), "Q");
}

TEST_F(IrGraph, NestedLoops) {
    // E -> H -> I -> B -> I (inner back edge), I -> T -> H (outer back edge), H -> X.
    Edges({{'E', 'H'}, {'H', 'I'}, {'I', 'B'}, {'B', 'I'}, {'I', 'T'}, {'T', 'H'}, {'H', 'X'}});
    Analyse('E');
    EXPECT_EQ(Idoms("EHIBTX"), "EEHIIH");
    EXPECT_EQ(Names(Get('H')->dominance_frontiers), "H");
    EXPECT_EQ(Names(Get('B')->dominance_frontiers), "I");
    EXPECT_EQ(Names(Get('T')->dominance_frontiers), "H");
    EXPECT_EQ(Names(Get('I')->dominance_frontiers), "IH");
}

TEST_F(IrGraph, UnreachablePredecessorsAreIgnored) {
    // U jumps into the reachable diamond but nothing reaches U.
    Edges({{'A', 'B'}, {'A', 'C'}, {'B', 'D'}, {'U', 'D'}, {'C', 'D'}});
    EXPECT_EQ(Analyse('A'), "DBCA");
    EXPECT_EQ(Idoms("ABCDU"), "AAAA-");
    EXPECT_EQ(Names(Get('B')->dominance_frontiers), "D");
    EXPECT_TRUE(Get('U')->dominance_frontiers.empty());
}

TEST_F(IrGraph, RecomputingReplacesOldResults) {
    Edges({{'A', 'B'}, {'B', 'C'}, {'A', 'D'}, {'D', 'C'}});
    Analyse('A');
    EXPECT_EQ(Names(Get('B')->dominance_frontiers), "C");
    // A second run over the same graph gives the same frontiers, not a second copy.
    Analyse('A');
    EXPECT_EQ(Names(Get('B')->dominance_frontiers), "C");
    // A new edge B -> D changes D's dominator.
    Edges({{'B', 'D'}});
    Analyse('A');
    EXPECT_EQ(Idoms("ABCD"), "AAAA");
    EXPECT_EQ(Names(Get('B')->dominance_frontiers), "CD");
}

TEST_F(IrGraph, MisnumberedPostOrderIsFatal) {
    Edges({{'A', 'B'}});
    BlockList order = PostOrder(Get('A'));
    std::swap(order[0], order[1]);
    EXPECT_FATAL(ComputeDominators(order), "Block 0 of the post order has po_index 1");
}

} // namespace
} // namespace Shader::IR
