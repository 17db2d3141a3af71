// The node table against a std::map under inserts and erases (runs of
// neighbouring ids, scattered ids a growing dense band takes over from the
// hash table, string ids, growth, erasing within probe runs), and the
// inline-or-heap item list of a Variant.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "node_table.h"

namespace opcua {
namespace {

// Checks lookups against a known set of ids, and a Variant's item list through copies, moves and
// assignments. idOf maps a test's small integers onto three families of ids, and the parameterised
// tests run them with different constructor arguments for the table. The families cannot collide:
// i = 1 gives 50001 and i = 2 gives 50194, and the offsets from 50000 keep remainders 1 and 2
// modulo 3, while multiples of 3 become strings in another namespace.
NodeId idOf(int i) {
    switch (i % 3) {
        case 0: return NodeId::str(2, std::to_string(i) + "n");
        case 1: return NodeId::num(1, 50000 + static_cast<std::uint32_t>(i));
        default: return NodeId::num(1, 50000 + 97 * static_cast<std::uint32_t>(i));
    }
}

class NodeTableTest : public ::testing::TestWithParam<std::uint32_t> {};

// Where the dense bands start: below every id, among them, above all.
INSTANTIATE_TEST_SUITE_P(DenseFrom, NodeTableTest, ::testing::Values(0u, 50000u, 52000u, 1u << 31));

TEST_P(NodeTableTest, AgreesWithAMapThroughInsertsAndErases) {
    NodeTable table(GetParam());
    std::map<int, bool> present;
    // The fixed seed repeats the same sequence on every run, so a failing round can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        int i = static_cast<int>(random() % 3000);
        // A lookup of a new key creates it as false, so the first draw of an id inserts it and
        // each later draw toggles it. With 20000 draws over 3000 ids, an id changes state between
        // six and seven times on average.
        if (present[i]) {
            table.erase(idOf(i));
            present[i] = false;
        } else {
            Node n;
            n.id = idOf(i);
            // The rank carries i as a tag, so the check below notices a lookup that returns some
            // other id's node.
            n.valueRank = i;
            table.insert(std::move(n));
            present[i] = true;
        }
    }
    std::size_t count = 0;
    std::vector<const NodeId*> ids;
    std::vector<NodeId> all;
    for (int i = 0; i < 3000; ++i) all.push_back(idOf(i));
    // Pointers are taken after the vector is full, because a push_back that reallocates would
    // leave earlier ones dangling.
    for (const auto& id : all) ids.push_back(&id);
    std::vector<const Node*> found;
    table.findAll(ids, found);
    for (int i = 0; i < 3000; ++i) {
        const Node* n = table.find(idOf(i));
        ASSERT_EQ(n != nullptr, present[i]) << i;
        // findAll must answer in request order, with null in the place of an absent id, and agree
        // with find.
        EXPECT_EQ(found[static_cast<std::size_t>(i)], n) << i;
        if (n) {
            EXPECT_EQ(n->valueRank, i);
            ++count;
        }
    }
    EXPECT_EQ(table.size(), count);
}

TEST_P(NodeTableTest, NodesKeepTheirAddressWhileTheTableGrows) {
    NodeTable table(GetParam());
    Node first;
    first.id = NodeId::num(1, 1);
    Node* kept = &table.insert(std::move(first));
    // Adds 2 to 4999 after the first node, 4999 in all; erasing 77 leaves 4998. These ids lie
    // above the start of the dense bands for parameter 0 and below it for the other three.
    for (std::uint32_t i = 2; i < 5000; ++i) {
        Node n;
        n.id = NodeId::num(1, i);
        table.insert(std::move(n));
    }
    EXPECT_EQ(table.find(NodeId::num(1, 1)), kept);
    table.erase(NodeId::num(1, 77));
    EXPECT_EQ(table.find(NodeId::num(1, 77)), nullptr);
    EXPECT_EQ(table.size(), 4998u);
}

TEST(NodeTableBandTest, AnIdOutsideItsBandMovesInWhenTheBandGrowsOverIt) {
    NodeTable table(1000);
    Node far;
    far.id = NodeId::num(3, 1000 + 10000);
    Node* kept = &table.insert(std::move(far));  // too far out for a young band: hashed
    // Fills 1000 to 9999, which with the far node makes 9001. Id 10999, right beside the far one,
    // is never inserted and must stay unknown.
    for (std::uint32_t i = 0; i < 9000; ++i) {
        Node n;
        n.id = NodeId::num(3, 1000 + i);
        table.insert(std::move(n));
    }
    EXPECT_EQ(table.find(NodeId::num(3, 11000)), kept) << "the node keeps its address";
    EXPECT_EQ(table.find(NodeId::num(3, 10999)), nullptr);
    EXPECT_EQ(table.size(), 9001u);
    table.erase(NodeId::num(3, 11000));
    // Id 5 was never inserted, so this erase must change nothing: the size drops by one, to 9000,
    // for the far node alone.
    table.erase(NodeId::num(3, 5));  // below the band
    EXPECT_EQ(table.find(NodeId::num(3, 11000)), nullptr);
    EXPECT_NE(table.find(NodeId::num(3, 1005)), nullptr);
    EXPECT_EQ(table.size(), 9000u);
    Node again;
    again.id = NodeId::num(3, 11000);
    table.insert(std::move(again));
    EXPECT_NE(table.find(NodeId::num(3, 11000)), nullptr);
}

TEST(VariantItemsTest, GrowsFromInlineToHeapAndCopiesAndMoves) {
    Variant v = Variant::scalar(BuiltIn::Double, 1.5);
    ASSERT_EQ(v.items.size(), 1u);
    EXPECT_EQ(std::get<double>(v.items.front()), 1.5);
    Variant grown = v;
    grown.items.push_back(2.5);
    grown.items.push_back(3.5);
    ASSERT_EQ(grown.items.size(), 3u);
    EXPECT_EQ(std::get<double>(grown.items[0]), 1.5);
    EXPECT_EQ(std::get<double>(grown.items[2]), 3.5);
    EXPECT_EQ(v.items.size(), 1u) << "the copy is its own";
    EXPECT_NE(v, grown);
    Variant moved = std::move(grown);
    // All three items must arrive, and the source is read afterwards on purpose: the list promises
    // to be empty after a move.
    EXPECT_EQ(moved.items.size(), 3u);
    EXPECT_TRUE(grown.items.empty()) << "a moved-from list is empty";
    Variant arrays = Variant::array(BuiltIn::String, {std::string("a"), std::string("b")});
    // Assigning a shorter vector must replace both old items, not just overwrite the first.
    arrays.items = std::vector<Variant::Item>{std::string("c")};
    ASSERT_EQ(arrays.items.size(), 1u);
    EXPECT_EQ(std::get<std::string>(arrays.items.front()), "c");
    arrays.items = std::vector<Variant::Item>{};
    EXPECT_TRUE(arrays.items.empty());
    EXPECT_EQ(Variant::array(BuiltIn::Int32, {std::int64_t{1}, std::int64_t{2}}),
              Variant::array(BuiltIn::Int32, {std::int64_t{1}, std::int64_t{2}}));
}

}  // namespace
}  // namespace opcua
