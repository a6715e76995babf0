// op_manager.h - which graph and node hold each op handle put into a graph.
// The one instance is Singleton<OpManager>::getInstance(). The registry holds
// pointers only.
#pragma once

#include <mutex>
#include <unordered_map>
#include <utility>

#include "nyop_def.h"
#include "op_directed_graph.h"
#include "utils/singleton.h"

namespace nyvex {
namespace nyrt {

class OpManager {
public:
    OpManager() = default;

    // False for a null argument. An op registered already keeps its entry
    // (and the result is true).
    bool registerOp(nyopOp* op, OpDirectedGraph* graph, OpDGNode* node);
    // Null for a null or unregistered op.
    OpDirectedGraph* findGraph(nyopOp* op);
    OpDGNode* findNode(nyopOp* op);
    // False when the op is not registered.
    bool unRegisterOp(nyopOp* op);
    // Removes the entries of one graph's ops (a graph being destroyed); the
    // ops of other graphs stay registered.
    void unRegisterGraphOps(const OpDirectedGraph* graph);
    bool clearOps();

private:
    std::unordered_map<nyopOp*, std::pair<OpDirectedGraph*, OpDGNode*>> nyopOp2OpNodeDict_;
    std::mutex nyopOp2OpNodeDictMutex_;
};

// Made in the library only, so the process has one instance.
extern template class Singleton<OpManager>;

}  // namespace nyrt
}  // namespace nyvex
