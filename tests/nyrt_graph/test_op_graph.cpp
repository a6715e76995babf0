// Op graph: node and edge bookkeeping, the cycle test and the descendant
// search.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_stream_op.h"
#include "op_directed_graph.h"

namespace {

using nys_test::FakeStreamOp;
using nyvex::nyrt::isCyclicGraph;
using nyvex::nyrt::isDescendantNode;
using nyvex::nyrt::OpDGEdge;
using nyvex::nyrt::OpDGNode;
using nyvex::nyrt::OpDirectedGraph;

// A graph of `count` nodes with uids 1..count (node 0 is the root); the
// graph owns what it holds.
struct TestGraph {
    // Node i gets uid i+1 and is added in order, so nodes[i] is the graph's i-th node and nodes[0]
    // its root. addNode returns 0 for a node the graph does not yet hold.
    explicit TestGraph(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            nodes.push_back(new OpDGNode(new FakeStreamOp(static_cast<uint32_t>(i + 1))));
            EXPECT_EQ(graph.addNode(*nodes.back()), 0u);
        }
    }
    // The edge is made pointing at the target, then attached to the source's edge list. It is
    // returned so that a test which later detaches it from the graph can delete it itself.
    OpDGEdge* edge(size_t from, size_t to) {
        auto* e = new OpDGEdge(nodes[to]);
        EXPECT_TRUE(graph.connect(*nodes[from], *nodes[to], *e));
        return e;
    }
    OpDirectedGraph graph;
    std::vector<OpDGNode*> nodes;
};

// The edges are index pairs into TestGraph::nodes. cyclic is the verdict expected from both the
// free function and the member.
struct CycleCase {
    const char* name;
    size_t nodes;
    std::vector<std::pair<size_t, size_t>> edges;
    bool cyclic;
};

TEST(OpGraph, CycleTest) {
    // The verdict covers more than loops. A node with a second incoming edge, or one the root
    // cannot reach, counts as cyclic; an edge back to the root and a self edge do not. For
    // example, in "node the root does not reach" only 0->1 exists, so node 2 is unreached and the
    // answer is true.
    const CycleCase cases[] = {
        {"single root", 1, {}, false},
        {"chain in->A->B", 3, {{0, 1}, {1, 2}}, false},
        {"edge B->A gives A a second incoming edge", 3, {{0, 1}, {1, 2}, {2, 1}}, true},
        {"back edge B->in never counts the root twice", 3, {{0, 1}, {1, 2}, {2, 0}}, false},
        {"node the root does not reach", 3, {{0, 1}}, true},
        {"self edge on B is not an incoming edge", 3, {{0, 1}, {1, 2}, {2, 2}}, false},
        {"fan out in->A, in->B, A->C", 4, {{0, 1}, {0, 2}, {1, 3}}, false},
    };
    for (const CycleCase& c : cases) {
        TestGraph t(c.nodes);
        for (const auto& e : c.edges) t.edge(e.first, e.second);
        EXPECT_EQ(isCyclicGraph(t.graph), c.cyclic) << c.name;
        EXPECT_EQ(t.graph.isCyclic(), c.cyclic) << c.name;
    }
    OpDirectedGraph empty;
    // A graph with no nodes, and so no root, is not cyclic.
    EXPECT_FALSE(isCyclicGraph(empty));
}

TEST(OpGraph, DescendantSearch) {
    TestGraph t(3);  // in -> A, in -> B
    t.edge(0, 1);
    t.edge(0, 2);
    EXPECT_TRUE(isDescendantNode(*t.nodes[1], *t.nodes[1]));  // a node is its own descendant
    EXPECT_TRUE(isDescendantNode(*t.nodes[0], *t.nodes[2]));
    EXPECT_FALSE(isDescendantNode(*t.nodes[2], *t.nodes[0]));
    // Siblings below one parent are not descendants of each other.
    EXPECT_FALSE(isDescendantNode(*t.nodes[1], *t.nodes[2]));
}

TEST(OpGraph, NodesAndEdges) {
    TestGraph t(2);
    // A node stands once; an edge stands once in its source's list.
    EXPECT_EQ(t.graph.addNode(*t.nodes[0]), 301012u);
    EXPECT_EQ(t.graph.size(), 2u);
    OpDGEdge* e = t.edge(0, 1);
    // Attaching the same edge again still answers true but adds no second entry.
    EXPECT_TRUE(t.graph.connect(*t.nodes[0], *t.nodes[1], *e));
    EXPECT_EQ(t.nodes[0]->getEdges().size(), 1u);

    // Nodes outside the graph, or an edge to another node, change nothing.
    OpDGNode outside(nullptr);
    OpDGEdge toOutside(&outside);
    EXPECT_FALSE(t.graph.connect(*t.nodes[0], outside, toOutside));
    // The edge e already targets nodes[1], so reusing it for nodes[1] -> nodes[0] is refused.
    EXPECT_FALSE(t.graph.connect(*t.nodes[1], *t.nodes[0], *e));
    EXPECT_FALSE(t.graph.disconnect(outside, *t.nodes[0]));
    EXPECT_FALSE(t.graph.removeNode(outside));
    EXPECT_EQ(t.nodes[0]->getEdges().size(), 1u);
    EXPECT_EQ(t.nodes[1]->getEdges().size(), 0u);
    EXPECT_NE(t.nodes[0]->findEdgeTo(*t.nodes[1]), t.nodes[0]->getEdges().cend());
    EXPECT_EQ(t.nodes[1]->findEdgeTo(*t.nodes[0]), t.nodes[1]->getEdges().cend());
}

TEST(OpGraph, FindNodeByUidAndOp) {
    OpDirectedGraph graph;
    int a = 0, b = 0;
    auto* first = new OpDGNode(new FakeStreamOp(7, reinterpret_cast<nyopOp*>(&a)));
    auto* second = new OpDGNode(new FakeStreamOp(7, reinterpret_cast<nyopOp*>(&b)));
    graph.addNode(*first);
    graph.addNode(*second);
    EXPECT_EQ(graph.findNode(7u), first);  // the earlier of two equal uids
    EXPECT_EQ(graph.findNode(8u), nullptr);
    // isInGraph takes an op handle's address as an integer and matches it against the nodes' ops;
    // the graph's own address belongs to no node.
    EXPECT_TRUE(graph.isInGraph(reinterpret_cast<uintptr_t>(&b)));
    EXPECT_FALSE(graph.isInGraph(reinterpret_cast<uintptr_t>(&graph)));
}

TEST(OpGraph, IncomingFindersTreatSelfEdgesDifferently) {
    TestGraph t(2);
    t.edge(0, 1);
    t.edge(1, 1);
    OpDirectedGraph::NodeList nodes;
    // The node finder lists nodes[1] itself because of its self edge. The edge finder below
    // returns only the in -> A edge.
    EXPECT_TRUE(t.graph.findIncomingNodesToNode(*t.nodes[1], nodes));
    EXPECT_EQ(nodes, (OpDirectedGraph::NodeList{t.nodes[0], t.nodes[1]}));
    OpDirectedGraph::EdgeList edges;
    EXPECT_TRUE(t.graph.findIncomingEdgesToNode(*t.nodes[1], edges));
    EXPECT_EQ(edges, (OpDirectedGraph::EdgeList{t.nodes[0]->getEdges()[0]}));
    OpDirectedGraph::EdgeList none;
    // The root has no incoming edge, so the finder answers false.
    EXPECT_FALSE(t.graph.findIncomingEdgesToNode(*t.nodes[0], none));
}

TEST(OpGraph, RemoveAndDisconnectReleaseNothing) {
    TestGraph t(3);  // in -> A -> B, B -> in, in -> B twice
    t.edge(0, 1);
    t.edge(1, 2);
    std::unique_ptr<OpDGEdge> back(t.edge(2, 0));
    std::unique_ptr<OpDGEdge> inToB1(t.edge(0, 2));
    std::unique_ptr<OpDGEdge> inToB2(t.edge(0, 2));

    EXPECT_TRUE(t.graph.disconnect(*t.nodes[0], *t.nodes[2]));  // both in -> B edges
    EXPECT_EQ(t.nodes[0]->getEdges().size(), 1u);

    // The root leaves the graph with its own edges and every edge to it.
    std::unique_ptr<OpDGNode> root(t.nodes[0]);
    // removeNode releases nothing, so the test takes ownership of the root's remaining edge and of
    // its stream op before removing it.
    std::unique_ptr<OpDGEdge> rootToA(root->getEdges()[0]);
    std::unique_ptr<nyvex::nyrt::IStreamOp> rootOp(root->getStreamOp());
    EXPECT_TRUE(t.graph.removeNode(*root));
    EXPECT_EQ(t.graph.size(), 2u);
    EXPECT_TRUE(root->getEdges().empty());
    // Removing the root also detached B's only edge, B -> in; `back` still owns that edge.
    EXPECT_TRUE(t.nodes[2]->getEdges().empty());
    // The remaining nodes keep their order, with A first.
    EXPECT_EQ(*t.graph.begin(), t.nodes[1]);
}

TEST(OpGraph, DestructionReleasesStreamOps) {
    std::atomic<int> deleted{0};
    {
        OpDirectedGraph graph;
        // The test never deletes these nodes; the graph's destructor releases them and their
        // stream ops, which drives the counter to 3.
        for (uint32_t i = 0; i < 3; ++i) graph.addNode(*new OpDGNode(new FakeStreamOp(i, nullptr, &deleted)));
    }
    EXPECT_EQ(deleted.load(), 3);
}

TEST(OpGraph, NodeMoveTakesEdgesAndStreamOp) {
    auto* op = new FakeStreamOp(1);
    OpDGNode a(op);
    OpDGEdge e(&a);
    a.addEdge(e);
    // The move takes the stream op pointer and the edge list; `a` is left with neither.
    OpDGNode b(std::move(a));
    EXPECT_EQ(b.getStreamOp(), op);
    EXPECT_EQ(b.getEdges().size(), 1u);
    EXPECT_EQ(a.getStreamOp(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_TRUE(a.getEdges().empty());
    EXPECT_TRUE(b == b);
    EXPECT_FALSE(b.isEqualTo(a));
    // The test deletes the op itself because neither node is in a graph.
    delete op;
}

}  // namespace
