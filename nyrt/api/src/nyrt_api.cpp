// nyrt_api.cpp - C API of the runtime library: version and op graphs.
#include "nyrt_api.h"

#include <memory>

#include "nyrt_api_impl.h"
#include "nyrt_log.h"
#include "op_graph_controller.h"
#include "op_manager.h"
#include "op_stream_controller.h"
#include "nyrt_version.h"

using nyvex::nyrt::HandleKind;
using nyvex::nyrt::Handles;
using nyvex::nyrt::OpDirectedGraph;
using nyvex::nyrt::OpGraphController;
using nyvex::nyrt::OpManager;
using nyvex::nyrt::OpStreamController;
using nyvex::nyrt::Singleton;

void nyvex::nyrt::logNotIssued(const void* handle, HandleKind kind, const char* function) {
    static const char* const kNames[] = {"a model", "an op graph", "a stream"};
    NYRT_LOG_ERROR("%s: %p is not %s handle of the runtime.\n", function, handle,
                   kNames[static_cast<size_t>(kind) % 3]);
}

nyrtErr nyrtGetVersion(const char** ver, uint32_t* major, uint32_t* minor, uint32_t* rev, uint32_t* bn) {
    NYRT_API_BEGIN();
    if (ver == nullptr) {
        NYRT_LOG_ERROR("Invalid parameter: NULL != ver");
        return nyrtER_INVALID_PARAM;
    }
    *ver = nyvex::nyrt::nyrtGetVersion(major, minor, rev, bn);
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_INVALID_PARAM);
}

nyrtErr nyrtCreateOpGraph(nyrtOpGraph** graph) {
    NYRT_API_BEGIN();
    if (graph == nullptr) {
        NYRT_LOG_ERROR("Invalid parameter: NULL != graph");
        return nyrtER_INVALID_PARAM;
    }
    if (*graph != nullptr) return nyrtER_SUCCESS;
    OpDirectedGraph* created = OpGraphController::createGraph();
    try {
        std::unique_ptr<nyrtOpGraph> box(new nyrtOpGraph{created});
        Handles::instance().issue(box.get(), HandleKind::graph);
        *graph = box.release();
    } catch (...) {
        OpGraphController::releaseGraph(created);
        throw;
    }
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_INVALID_PARAM);
}

nyrtErr nyrtDestroyOpGraph(nyrtOpGraph* graph) {
    NYRT_API_BEGIN();
    if (graph == nullptr) {
        NYRT_LOG_ERROR("Invalid parameter: NULL != graph");
        return nyrtER_INVALID_PARAM;
    }
    if (!nyvex::nyrt::issuedHandle(graph, HandleKind::graph, __func__)) return nyrtER_INVALID_PARAM;
    OpDirectedGraph* object = nyvex::nyrt::loadBox(graph->ptr_);
    if (object == nullptr) return nyrtER_SUCCESS;
    // Asked by the graph's address alone: the refusal leaves the box as it is.
    if (OpStreamController::getStreamByGraphAddr(reinterpret_cast<uintptr_t>(object)) != nullptr) {
        NYRT_LOG_ERROR("The stream bound to graph must be destroyed first.\n");
        return nyrtER_GRAPH_IN_USE;
    }
    // Another destroyer emptied the box first: it releases the graph, and
    // this call answers as a second destroy does.
    if (!nyvex::nyrt::claimBox(graph->ptr_, object)) return nyrtER_SUCCESS;
    // Only this graph's ops leave the op registry: the ops of other live
    // graphs stay usable as parents.
    Singleton<OpManager>::getInstance()->unRegisterGraphOps(object);
    if (!OpGraphController::releaseGraph(object)) return nyrtER_INVALID_PARAM;
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_INVALID_PARAM);
}
