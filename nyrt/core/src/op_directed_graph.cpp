// op_directed_graph.cpp - the op graph and its cycle and descendant tests.
#include "op_directed_graph.h"

#include <algorithm>
#include <queue>
#include <stack>
#include <unordered_map>

namespace nyvex {
namespace nyrt {

// The graph deletes every edge still in a node's list, each node's stream op and each node. Edges
// taken out by disconnect or removeNode are in no list by then, so this loop does not reach them.
OpDirectedGraph::~OpDirectedGraph() {
    for (OpDGNode* node : nodes_) {
        for (OpDGEdge* edge : node->getEdges()) delete edge;
        delete node->getStreamOp();
        delete node;
    }
}

nyrtErr OpDirectedGraph::addNode(OpDGNode& node) {
    if (findNode(node) != nodes_.end()) return nyrtER_NODE_EXISTS;
    nodes_.push_back(&node);
    return nyrtER_SUCCESS;
}

OpDirectedGraph::NodeList::iterator OpDirectedGraph::findNode(const OpDGNode& node) {
    return std::find(nodes_.begin(), nodes_.end(), &node);
}

OpDirectedGraph::NodeList::const_iterator OpDirectedGraph::findNode(const OpDGNode& node) const {
    return std::find(nodes_.begin(), nodes_.end(), &node);
}

// This is a linear scan by uid. Every node examined before the match must have a stream op.
OpDGNode* OpDirectedGraph::findNode(uint32_t id) {
    for (OpDGNode* node : nodes_) {
        if (node->getStreamOp()->uid() == id) return node;
    }
    return nullptr;
}

// The op's address is compared as an integer with nyopOpAddr.
bool OpDirectedGraph::isInGraph(uint64_t nyopOpAddr) const {
    for (OpDGNode* node : nodes_) {
        if (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node->getStreamOp()->getOp())) == nyopOpAddr) {
            return true;
        }
    }
    return false;
}

bool OpDirectedGraph::connect(OpDGNode& src, OpDGNode& dst, OpDGEdge& edge) {
    // The edge must already point at dst. It still returns true when src already held that edge,
    // since addEdge ignores the duplicate.
    if (findNode(src) == nodes_.end() || findNode(dst) == nodes_.end() || edge.getTargetNode() != &dst) return false;
    src.addEdge(edge);
    return true;
}

// Every edge from src to dst is unlinked but not deleted. The result is true even when no such
// edge existed.
bool OpDirectedGraph::disconnect(OpDGNode& src, OpDGNode& dst) {
    if (findNode(src) == nodes_.end() || findNode(dst) == nodes_.end()) return false;
    EdgeList edges;
    src.findEdgesTo(dst, edges);
    for (OpDGEdge* edge : edges) src.removeEdge(*edge);
    return true;
}

// Edges into the node are unlinked from every other node, then node.clear() handles its own. The
// node itself is not deleted; it only leaves nodes_.
bool OpDirectedGraph::removeNode(OpDGNode& node) {
    auto it = findNode(node);
    if (it == nodes_.end()) return false;
    for (OpDGNode* other : nodes_) {
        if (other == &node) continue;
        EdgeList edges;
        other->findEdgesTo(node, edges);
        for (OpDGEdge* edge : edges) other->removeEdge(*edge);
    }
    node.clear();
    nodes_.erase(it);
    return true;
}

// Unlike findIncomingEdgesToNode, this does not skip node itself, so a self-edge lists it. Each
// candidate is added at most once.
bool OpDirectedGraph::findIncomingNodesToNode(const OpDGNode& node, NodeList& nodeList) const {
    for (OpDGNode* candidate : nodes_) {
        if (candidate->findEdgeTo(node) != candidate->Edges.cend()) nodeList.push_back(candidate);
    }
    return !nodeList.empty();
}

bool OpDirectedGraph::findIncomingEdgesToNode(const OpDGNode& node, EdgeList& edgeList) const {
    for (OpDGNode* candidate : nodes_) {
        if (candidate != &node) candidate->findEdgesTo(node, edgeList);
    }
    return !edgeList.empty();
}

// The test walks from nodes_.front() only. A node is pushed once all its incoming edges from other
// nodes have been seen, as in Kahn's algorithm. Any node that is never reached, whether on a cycle
// or unreachable from the first node, makes num fall short of size(). Example: with A→B, B→C and
// C→B, B starts at in-degree 2 and drops only to 1, so num is 1, not 3, and the result is true.
bool isCyclicGraph(OpDirectedGraph& graph) {
    if (graph.nodes_.empty()) return false;
    OpDGNode* root = graph.nodes_.front();
    size_t num = 0;
    std::stack<OpDGNode*> nodeStack;
    std::unordered_map<const OpDGNode*, int> inDegrees;

    nodeStack.push(root);
    ++num;
    // The root is fixed at in-degree 0. An edge back into it drives the count below zero, so the
    // root is never pushed twice.
    inDegrees[root] = 0;
    while (!nodeStack.empty()) {
        OpDGNode* curNode = nodeStack.top();
        nodeStack.pop();
        const OpDGNode::EdgeList edges = curNode->getEdges();
        for (OpDGEdge* edge : edges) {
            OpDGNode* targetNode = edge->getTargetNode();
            auto it = inDegrees.find(targetNode);
            if (it == inDegrees.end()) {
                OpDGNode::EdgeList inEdges;
                graph.findIncomingEdgesToNode(*targetNode, inEdges);
                // In-degree is computed lazily, the first time a node is reached as a target.
                it = inDegrees.emplace(targetNode, static_cast<int>(inEdges.size())).first;
            }
            if (--it->second == 0) {
                nodeStack.push(targetNode);
                ++num;
            }
        }
    }
    return num != graph.size();
}

// The progenitor counts as its own descendant. The visited map stops cycles from looping the
// breadth-first search.
bool isDescendantNode(OpDGNode& progenitor, OpDGNode& descendant) {
    std::queue<OpDGNode*> nodeQ;
    std::unordered_map<const OpDGNode*, bool> visited;
    nodeQ.push(&progenitor);
    visited[&progenitor] = true;
    while (!nodeQ.empty()) {
        OpDGNode* node = nodeQ.front();
        nodeQ.pop();
        if (node == &descendant) return true;
        const OpDGNode::EdgeList edges = node->getEdges();
        for (OpDGEdge* edge : edges) {
            OpDGNode* target = edge->getTargetNode();
            if (visited.find(target) == visited.end()) {
                visited[target] = true;
                nodeQ.push(target);
            }
        }
    }
    return false;
}

}  // namespace nyrt
}  // namespace nyvex
