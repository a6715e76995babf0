// op_dg_edge.h - an edge of an op graph: it leads to its target node.
#pragma once

namespace nyvex {
namespace nyrt {

class OpDGNode;

class OpDGEdge {
public:
    explicit OpDGEdge(OpDGNode* target) : targetNode_(target) {}

    OpDGNode* getTargetNode() { return targetNode_; }
    const OpDGNode* getTargetNode() const { return targetNode_; }

private:
    OpDGNode* targetNode_;
};

}  // namespace nyrt
}  // namespace nyvex
