// op_dg_node.h - a node of an op graph: one stream op (owned) and its
// outgoing edges in insertion order (owned by the graph).
#pragma once

#include <vector>

#include "op_dg_edge.h"
#include "stream_op/stream_op_interface.h"

namespace nyvex {
namespace nyrt {

class OpDGNode {
public:
    using EdgeList = std::vector<OpDGEdge*>;

    explicit OpDGNode(IStreamOp* op) : streamOp_(op) {}
    // Takes over the other node's edges and stream op.
    OpDGNode(OpDGNode&& other) noexcept;
    OpDGNode(const OpDGNode&) = delete;
    OpDGNode& operator=(const OpDGNode&) = delete;

    IStreamOp* getStreamOp() const { return streamOp_; }
    EdgeList& getEdges() { return Edges; }
    EdgeList::iterator begin() { return Edges.begin(); }
    EdgeList::iterator end() { return Edges.end(); }

    // Appends the edge unless that same edge is in the list already.
    void addEdge(OpDGEdge& edge);
    // Takes the edge out of the list (it is not released).
    void removeEdge(OpDGEdge& edge);
    // Appends every edge to `node`, in list order, to the empty `edgeList`;
    // whether there was one.
    bool findEdgesTo(const OpDGNode& node, EdgeList& edgeList) const;
    // The first edge to `node`, or the end of the list.
    EdgeList::const_iterator findEdgeTo(const OpDGNode& node) const;
    // Empties the edge list (the edges are not released).
    void clear() { Edges.clear(); }

    // Nodes are equal only when they are the same object.
    bool operator==(const OpDGNode& other) const { return this == &other; }
    bool isEqualTo(const OpDGNode& other) const { return this == &other; }

    EdgeList Edges;

private:
    IStreamOp* streamOp_;
};

}  // namespace nyrt
}  // namespace nyvex
