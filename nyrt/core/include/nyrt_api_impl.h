// nyrt_api_impl.h - the runtime's handles behind the public names: heap
// boxes of one pointer each, made by the Create calls.
#pragma once

#include "handle_registry.h"
#include "nyrt_def.h"

namespace nyvex {
namespace nyrt {
class OpDirectedGraph;
class IOpStream;
class IModel;
}  // namespace nyrt
}  // namespace nyvex

// Emptied (not freed) by nyrtDestroyOpGraph.
struct nyrtOpGraph {
    nyvex::nyrt::OpDirectedGraph* ptr_;
};

struct nyrtStream {
    nyvex::nyrt::IOpStream* ptr_;
};

struct nyrtModel {
    nyvex::nyrt::IModel* ptr_;
};

namespace nyvex {
namespace nyrt {

// The handles this library issued, per kind, from their Create call on (the
// boxes are never freed: a destroyed one stays, empty).
enum class HandleKind { model, graph, stream };
using Handles = HandleRegistry<HandleKind, 3>;

// Whether `handle` is a handle of that kind issued here. Any other non-null
// pointer is logged as an ERROR naming `function`; null is not logged (the
// caller's own check speaks).
void logNotIssued(const void* handle, HandleKind kind, const char* function);
inline bool issuedHandle(const void* handle, HandleKind kind, const char* function) {
    if (handle == nullptr) return false;
    if (Handles::instance().holds(handle, kind)) return true;
    logNotIssued(handle, kind, function);
    return false;
}

}  // namespace nyrt
}  // namespace nyvex
