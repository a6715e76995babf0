// nyop_api_impl.h - the op handle behind the public nyopOp name.
#pragma once

#include "handle_registry.h"
#include "nyop_def.h"
#include "op/nyop_op_interface.h"

// A one-pointer box around an op; made by nyopCreateOp, freed by nyopDestroyOp.
struct nyopOp {
    nyvex::nyop::INyopOp* ptr_;
};

namespace nyvex {
namespace nyop {

// The handles this library issued: op boxes (nyopCreateOp to nyopDestroyOp)
// and customized-op registries (from construction to destruction).
enum class HandleKind { op, customizedOpInfo };
using Handles = HandleRegistry<HandleKind, 2>;

// Whether `handle` is a live handle of that kind issued here; any other
// non-null pointer is logged as an ERROR naming `function`. Null: false,
// not logged (the caller's own null check speaks).
// Logs the ERROR of a handle not issued as `what` ("an op handle", ...).
void logNotIssued(const void* handle, const char* function, const char* what);
inline bool issuedOp(const nyopOp* handle, const char* function) {
    if (handle == nullptr) return false;
    if (Handles::instance().holds(handle, HandleKind::op)) return true;
    logNotIssued(handle, function, "an op handle");
    return false;
}
inline bool issuedOpInfo(const nyopCustomizedOpInfo* handle, const char* function) {
    if (handle == nullptr) return false;
    if (Handles::instance().holds(handle, HandleKind::customizedOpInfo)) return true;
    logNotIssued(handle, function, "a customized op info");
    return false;
}

// The op in a box issued here (never empty: a box goes when its op goes);
// null for a null handle (not logged) and for anything else (logged as
// above).
inline INyopOp* issuedOpObject(const nyopOp* handle, const char* function) {
    return issuedOp(handle, function) ? handle->ptr_ : nullptr;
}

// What the runtime library learns of an op's end: nyopDestroyOp calls the
// hook once per op, on the destroying thread, after it withdrew the handle
// (so only one of two destroyers calls it) and before the op and its box are
// freed (so no new op can take the box's address meanwhile), with no lock
// of this library held. One hook; a later call replaces it (null: none). Not
// part of the public API: the op library cannot call the runtime, which
// links against it, so the runtime hands it this function.
using OpDestroyHook = void (*)(nyopOp* op) noexcept;
void setOpDestroyHook(OpDestroyHook hook);

}  // namespace nyop
}  // namespace nyvex
