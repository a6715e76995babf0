// op_dg_node.cpp - edges of one op graph node.
#include "op_dg_node.h"

#include <algorithm>

namespace nyvex {
namespace nyrt {

// The moved-from node is left with no edges and a null stream op, so it no longer refers to what
// the new node took.
OpDGNode::OpDGNode(OpDGNode&& other) noexcept : Edges(std::move(other.Edges)), streamOp_(other.streamOp_) {
    other.Edges.clear();
    other.streamOp_ = nullptr;
}

// Edges are compared by address, so adding the same edge twice keeps one entry. The edge is not
// owned or copied here.
void OpDGNode::addEdge(OpDGEdge& edge) {
    if (std::find(Edges.begin(), Edges.end(), &edge) == Edges.end()) Edges.push_back(&edge);
}

// Only the list entry goes; the edge object is not deleted.
void OpDGNode::removeEdge(OpDGEdge& edge) {
    auto it = std::find(Edges.begin(), Edges.end(), &edge);
    if (it != Edges.end()) Edges.erase(it);
}

// Results are appended without clearing edgeList, so the return value is also true when the caller
// passed a non-empty list.
bool OpDGNode::findEdgesTo(const OpDGNode& node, EdgeList& edgeList) const {
    for (OpDGEdge* edge : Edges) {
        if (edge->getTargetNode() == &node) edgeList.push_back(edge);
    }
    return !edgeList.empty();
}

// Gives the first edge to node, or Edges.cend() when there is none.
OpDGNode::EdgeList::const_iterator OpDGNode::findEdgeTo(const OpDGNode& node) const {
    return std::find_if(Edges.begin(), Edges.end(),
                        [&node](const OpDGEdge* edge) { return edge->getTargetNode() == &node; });
}

}  // namespace nyrt
}  // namespace nyvex
