// op_graph_controller.h - the registry of every live op graph.
#pragma once

#include <mutex>
#include <unordered_set>

#include "op_directed_graph.h"

namespace nyvex {
namespace nyrt {

class OpGraphController {
public:
    OpGraphController() = delete;

    // A new empty graph, registered.
    static OpDirectedGraph* createGraph();
    // Unregisters and deletes a registered graph (with its nodes, edges and
    // stream ops); false, touching nothing, for any other pointer.
    static bool releaseGraph(OpDirectedGraph* graph);
    static bool find(OpDirectedGraph* graph);

private:
    // Made at first use and never destroyed, so both stay usable before any
    // static initialiser and during exit; graphs still registered at exit are
    // not deleted.
    static std::unordered_set<OpDirectedGraph*>& graphSet();
    static std::recursive_mutex& graphSetMutex();
};

}  // namespace nyrt
}  // namespace nyvex
