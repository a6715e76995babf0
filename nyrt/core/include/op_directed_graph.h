// op_directed_graph.h - the op graph: nodes in insertion order, the first
// being the root (the graph input op). The graph owns its nodes, their stream
// ops and every edge in their edge lists.
#pragma once

#include <cstdint>
#include <vector>

#include "nyrt_def.h"
#include "op_dg_node.h"

namespace nyvex {
namespace nyrt {

class OpDirectedGraph {
public:
    using NodeList = std::vector<OpDGNode*>;
    using EdgeList = OpDGNode::EdgeList;

    OpDirectedGraph() = default;
    // Releases, node by node, its edges, its stream op and the node.
    ~OpDirectedGraph();
    OpDirectedGraph(const OpDirectedGraph&) = delete;
    OpDirectedGraph& operator=(const OpDirectedGraph&) = delete;

    size_t size() const { return nodes_.size(); }
    NodeList::iterator begin() { return nodes_.begin(); }
    NodeList::iterator end() { return nodes_.end(); }

    // 301012 when the node is in the graph already, else appends it: 0.
    nyrtErr addNode(OpDGNode& node);
    NodeList::iterator findNode(const OpDGNode& node);
    NodeList::const_iterator findNode(const OpDGNode& node) const;
    // The first node whose stream op has that uid, or null.
    OpDGNode* findNode(uint32_t id);
    // Whether a node holds the op handle with that address.
    bool isInGraph(uint64_t nyopOpAddr) const;

    // Adds `edge` (which leads to `dst`) to `src`; false when a node is not in
    // the graph.
    bool connect(OpDGNode& src, OpDGNode& dst, OpDGEdge& edge);
    // Takes every edge src -> dst out of `src` (not released); false when a
    // node is not in the graph.
    bool disconnect(OpDGNode& src, OpDGNode& dst);
    // Takes the node and every edge to it out of the graph (none released).
    bool removeNode(OpDGNode& node);

    // Every node (itself included) with an edge to `node`, in node order.
    bool findIncomingNodesToNode(const OpDGNode& node, NodeList& nodeList) const;
    // The edges to `node` of every other node, appended to the empty `edgeList`.
    bool findIncomingEdgesToNode(const OpDGNode& node, EdgeList& edgeList) const;

    bool isCyclic() { return isCyclicGraph(*this); }

    // Counts the nodes the root reaches through in-degree bookkeeping; the
    // graph is cyclic when that count differs from its size, so a node the
    // root does not reach makes it cyclic too. An edge back to the root never
    // counts the root twice.
    friend bool isCyclicGraph(OpDirectedGraph& graph);

private:
    NodeList nodes_;
};

bool isCyclicGraph(OpDirectedGraph& graph);
// Breadth-first search; a node is its own descendant.
bool isDescendantNode(OpDGNode& progenitor, OpDGNode& descendant);

}  // namespace nyrt
}  // namespace nyvex
