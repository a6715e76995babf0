// nyrt_api_impl.h - the runtime's handles behind the public names: heap
// boxes of one pointer each, made by the Create calls.
#pragma once

#include <cstdint>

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

// Emptied (not freed) by nyrtDestroyOpStream. `id_` is the stream's id, set
// with the box and never changed: the calls that hold their stream find it
// in the registry by it (OpStreamController::holdBoxed).
struct nyrtStream {
    nyvex::nyrt::IOpStream* ptr_;
    uint32_t id_;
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

// The destroy calls claim their box. Of two threads destroying one handle at
// once, exactly one empties the box and frees the object it held; the other
// finds the box empty, as a later destroy does, and touches nothing. The
// destroy calls read and write a box's pointer only through these (atomic
// on the plain field), and so do the stream calls that stay sound while
// another thread destroys their stream (OpStreamController::holdBoxed). The
// other calls read it plainly: using a handle while another thread destroys
// it is the caller's fault (nyrt/CONCURRENCY.md).
template <typename T>
T* loadBox(T* const& field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
// Empties the box if it still holds `expected`; true for the one claimer.
template <typename T>
bool claimBox(T*& field, T* expected) {
    return __atomic_compare_exchange_n(&field, &expected, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
// Empties the box; what it held (null for all but the one claimer).
template <typename T>
T* takeBox(T*& field) {
    return __atomic_exchange_n(&field, nullptr, __ATOMIC_ACQ_REL);
}

}  // namespace nyrt
}  // namespace nyvex
