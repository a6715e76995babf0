// tvm_model_runtime_internal.h - graph-runtime lookups shared by the creator
// and the module wrappers: a missing function is logged and answered with a
// null function.
#pragma once

#include <string>

#include "tvm/runtime/module.h"
#include "tvm/runtime/packed_func.h"

namespace nyvex {
namespace nyrt {

// Status of a call that could not be made.
constexpr int kTvmFunctionMissing = -1;

// The global function `name`, or null (logged).
tvm::runtime::PackedFunc tvmGlobalFunction(const char* name);
// Function `name` of the module behind `module` (imports excluded), or null
// (logged) when the handle is null or the module has no such function.
tvm::runtime::PackedFunc tvmModuleFunction(void* module, const char* name);

}  // namespace nyrt
}  // namespace nyvex
