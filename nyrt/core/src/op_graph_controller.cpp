// op_graph_controller.cpp - the registry of every live op graph.
#include "op_graph_controller.h"

namespace nyvex {
namespace nyrt {

// The set is allocated on first call and never deleted, so it is built once, even with concurrent
// callers, and is never destroyed at exit.
std::unordered_set<OpDirectedGraph*>& OpGraphController::graphSet() {
    static auto* graphSet_ = new std::unordered_set<OpDirectedGraph*>();
    return *graphSet_;
}

// The mutex uses the same never-destroyed pattern as the set.
std::recursive_mutex& OpGraphController::graphSetMutex() {
    static auto* graphSetMutex_ = new std::recursive_mutex();
    return *graphSetMutex_;
}

OpDirectedGraph* OpGraphController::createGraph() {
    std::lock_guard<std::recursive_mutex> lock(graphSetMutex());
    auto* graph = new OpDirectedGraph();
    graphSet().insert(graph);
    return graph;
}

// Only a graph found in the set is deleted. A null pointer, an unknown graph or a second release
// returns false and deletes nothing.
bool OpGraphController::releaseGraph(OpDirectedGraph* graph) {
    if (graph == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(graphSetMutex());
    auto it = graphSet().find(graph);
    if (it == graphSet().end()) return false;
    graphSet().erase(it);
    delete graph;
    return true;
}

// This answers only whether the pointer is registered at the time of the call.
bool OpGraphController::find(OpDirectedGraph* graph) {
    std::lock_guard<std::recursive_mutex> lock(graphSetMutex());
    return graphSet().count(graph) != 0;
}

}  // namespace nyrt
}  // namespace nyvex
