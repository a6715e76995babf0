// op_manager.h - which graph and node hold each op handle put into a graph.
// The one instance is Singleton<OpManager>::getInstance(). The registry holds
// pointers only.
//
// An op stays registered until its graph is destroyed (that graph's ops only)
// or until the op itself is destroyed: the op library tells the registry
// through its destroy hook, before the op's handle is freed, so a new op that
// gets the same address is never taken for the old one.
#pragma once

#include <memory>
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
    // Hands the op library the destroy hook (opDestroyed on the instance).
    OpManager();

    // What joinBelow did.
    enum class Join {
        joined,            // the child is a registered node of the parent's graph, below the parent
        parentNotInGraph,  // the parent is registered with no graph: nothing changed
        childInGraph,      // the child is registered with a graph already: nothing changed
        notConnected,      // the child's node is in the graph, registered, but has no edge from the parent
    };
    struct Joined {
        Join result;
        OpDGNode* parentNode;  // the parent's node (joined, notConnected)
    };

    // Makes `child` a new node of the parent's graph below the parent's node,
    // as one critical section of the registry's lock: it finds the parent's
    // graph and node, checks that `child` is registered with no graph,
    // registers it, adds its node (holding `streamOp`) to the graph and the
    // edge from the parent's node to it. Of any number of threads that join
    // one child at once, one finds it free and the others get childInGraph.
    // `streamOp` goes to the graph with the node (joined, notConnected) and
    // stays the caller's otherwise. Under the lock nothing calls out of the
    // runtime or waits.
    Joined joinBelow(nyopOp* parent, nyopOp* child, std::unique_ptr<IStreamOp>& streamOp);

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
    // The op is being destroyed (the op library's destroy hook, on the
    // destroying thread, before the op goes): its entry goes, and the stream
    // op of its node learns that the op is gone (IStreamOp::markOpDestroyed),
    // under the registry's lock, so that a graph being destroyed (which takes
    // its ops' entries out before it deletes its nodes) cannot delete the
    // node meanwhile. Nothing for an op that is not registered.
    void opDestroyed(nyopOp* op);

private:
    std::unordered_map<nyopOp*, std::pair<OpDirectedGraph*, OpDGNode*>> nyopOp2OpNodeDict_;
    std::mutex nyopOp2OpNodeDictMutex_;
};

// Made in the library only, so the process has one instance.
extern template class Singleton<OpManager>;

}  // namespace nyrt
}  // namespace nyvex
