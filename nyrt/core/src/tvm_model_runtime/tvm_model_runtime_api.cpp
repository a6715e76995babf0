// tvm_model_runtime_api.cpp - the model functions of a graph-runtime module,
// and the data-type texts of the graph runtime.
#include "tvm_model_runtime/tvm_model_runtime_api.h"

#include <cstdlib>
#include <utility>

#include "nyop_def.h"
#include "nyrt_log.h"
#include "tvm/expr.h"
#include "tvm/node/container.h"
#include "tvm_model_runtime_internal.h"

namespace nyvex {
namespace nyrt {

using tvm::Array;
using tvm::Integer;
using tvm::runtime::Module;
using tvm::runtime::PackedFunc;
using tvm::runtime::TVMRetValue;
using modelShape = TvmModelRuntimeApi::modelShape;

namespace {

// Calls module function `name` with `args` and the status pointer last,
// hands the return value to `store` (whatever the status) and returns the
// status.
template <typename Store, typename... Args>
int callModule(void* module, const char* name, Store&& store, Args&&... args) {
    // A missing function returns kTvmFunctionMissing without touching any output. Otherwise the
    // status pointer is passed last, and store runs even when the status reports failure.
    PackedFunc f = tvmModuleFunction(module, name);
    if (f == nullptr) return kTvmFunctionMissing;
    int status = 0;
    TVMRetValue rv = f(std::forward<Args>(args)..., &status);
    store(rv);
    return status;
}

// Dimensions go to the graph runtime as 32-bit integers.
Array<Array<Integer>> toTvmShapes(const modelShape& shapes) {
    Array<Array<Integer>> out;
    for (const std::vector<int64_t>& shape : shapes) {
        Array<Integer> dims;
        for (int64_t dim : shape) dims.push_back(Integer(static_cast<int32_t>(dim)));
        out.push_back(dims);
    }
    return out;
}

// Values are appended without clearing out, so the outputs of the getters below build on whatever
// the caller's vectors already hold.
void append(const Array<Integer>& values, std::vector<int64_t>& out) {
    for (Integer v : values) out.push_back(static_cast<int64_t>(v));
}

void append(const Array<Array<Integer>>& lists, modelShape& out) {
    for (Array<Integer> list : lists) {
        std::vector<int64_t> values;
        append(list, values);
        out.push_back(std::move(values));
    }
}

// Store used for calls whose return value carries nothing needed.
const auto ignore = [](const TVMRetValue&) {};

}  // namespace

int TvmModelRuntimeApi::getInputCountPerBatch(void* module, const std::string& name, int& count) {
    // The name is the only argument before the status pointer.
    return callModule(module, "get_module_input_num", [&](const TVMRetValue& rv) { count = rv; }, name);
}

int TvmModelRuntimeApi::getOutputCountPerBatch(void* module, int& count) {
    return callModule(module, "get_output_num", [&](const TVMRetValue& rv) { count = rv; });
}

int TvmModelRuntimeApi::getMaxBatchSize(void* module, uint32_t& max) {
    // The value is read as int, then stored as uint32, so a negative return wraps.
    return callModule(module, "get_max_batchsize", [&](const TVMRetValue& rv) { max = static_cast<int>(rv); });
}

int TvmModelRuntimeApi::getMaxBatchSize(void* module, const modelShape& shapes, uint32_t& max) {
    // Same call with the shapes as the first argument.
    return callModule(
        module, "get_max_batchsize", [&](const TVMRetValue& rv) { max = static_cast<int>(rv); }, toTvmShapes(shapes));
}

int TvmModelRuntimeApi::setBatchSize(void* module, uint32_t batch, std::string& realName) {
    // The returned string is written to realName whatever the status.
    return callModule(
        module, "set_batch_size", [&](const TVMRetValue& rv) { realName = static_cast<std::string>(rv); }, batch);
}

int TvmModelRuntimeApi::setBatchSize(void* module, uint32_t batch, const modelShape& shapes, std::string& realName) {
    // Here the shapes come before the batch.
    return callModule(
        module, "set_batch_size", [&](const TVMRetValue& rv) { realName = static_cast<std::string>(rv); },
        toTvmShapes(shapes), batch);
}

int TvmModelRuntimeApi::setInputShapes(void* module, const modelShape& shapes) {
    return callModule(module, "set_input_shape", ignore, toTvmShapes(shapes));
}

int TvmModelRuntimeApi::getInputShapes(void* module, const std::string& name, modelShape& shapes) {
    return callModule(
        module, "get_input_shapes", [&](const TVMRetValue& rv) { append(rv.AsObjectRef<Array<Array<Integer>>>(), shapes); },
        name);
}

int TvmModelRuntimeApi::getInputSizes(void* module, const std::string& name, std::vector<int64_t>& sizes) {
    return callModule(
        module, "get_module_input_bytes", [&](const TVMRetValue& rv) { append(rv.AsObjectRef<Array<Integer>>(), sizes); },
        name);
}

int TvmModelRuntimeApi::getInputDims(void* module, std::vector<int64_t>& dims) {
    return callModule(module, "get_input_dims",
                      [&](const TVMRetValue& rv) { append(rv.AsObjectRef<Array<Integer>>(), dims); });
}

int TvmModelRuntimeApi::getOutputShape(void* module, const std::string& name, int index, std::vector<int64_t>& shape) {
    // The index comes before the name in the argument order.
    return callModule(
        module, "get_output_shape", [&](const TVMRetValue& rv) { append(rv.AsObjectRef<Array<Integer>>(), shape); },
        index, name);
}

int TvmModelRuntimeApi::getOutputCoreShapes(void* module, const std::string& name, int index, modelShape& coreShapes) {
    return callModule(
        module, "get_output_core_shapes",
        [&](const TVMRetValue& rv) { append(rv.AsObjectRef<Array<Array<Integer>>>(), coreShapes); }, index, name);
}

int TvmModelRuntimeApi::getAlignOutputSize(void* module, const std::string& name, int index, int64_t& size) {
    return callModule(
        module, "get_align_output_bytes", [&](const TVMRetValue& rv) { size = static_cast<int64_t>(rv); }, index,
        name);
}

int TvmModelRuntimeApi::getInputDataType(void* module, const std::string& name, int index, DLDataType& type) {
    return callModule(
        module, "get_module_input_dtype",
        [&](const TVMRetValue& rv) { type = str_to_dltype(static_cast<std::string>(rv)); }, index, name);
}

int TvmModelRuntimeApi::getOutputDataType(void* module, int index, DLDataType& type) {
    return callModule(
        module, "get_output_dtype", [&](const TVMRetValue& rv) { type = str_to_dltype(static_cast<std::string>(rv)); },
        index);
}

// The module must be a Module* allocated with new. The function always reports 0.
int TvmModelRuntimeApi::freeTvmModule(void* module) {
    delete static_cast<Module*>(module);
    return 0;
}

// Reads a type prefix, an optional bit count and an optional "x<lanes>". Example: "float16x4"
// gives float, 16 bits, 4 lanes; "int" gives int, 32 bits, 1 lane; "handle" gives 64 bits; empty
// text gives opaque, 0 bits, 0 lanes.
DLDataType str_to_dltype(const std::string& dType) {
    DLDataType t;
    if (dType.empty()) {
        t.code = kDLOpaqueHandle;
        t.bits = 0;
        t.lanes = 0;
        return t;
    }
    t.bits = 32;
    t.lanes = 1;
    const char* scan = dType.c_str();
    // Unmatched text gets an opaque code with the default 32 bits, and digit reading starts at its
    // first character.
    bool unknown = false;
    if (dType.compare(0, 3, "int") == 0) {
        t.code = kDLInt;
        scan += 3;
    } else if (dType.compare(0, 4, "uint") == 0) {
        t.code = kDLUInt;
        scan += 4;
    } else if (dType.compare(0, 5, "float") == 0) {
        t.code = kDLFloat;
        scan += 5;
    } else if (dType.compare(0, 6, "handle") == 0) {
        t.code = kDLOpaqueHandle;
        t.bits = 64;
        scan += 6;
    } else if (dType == "bool") {
        t.code = kDLUInt;
        t.bits = 1;
        t.lanes = 1;
        return t;
    } else if (dType.compare(0, 6, "bfloat") == 0) {
        t.code = kDLBfloat;
        scan += 6;
    } else {
        t.code = kDLOpaqueHandle;
        unknown = true;
    }
    char* xdelim = nullptr;
    // A result of 0, as when no digits follow the prefix, keeps the default bit count.
    const uint8_t bits = static_cast<uint8_t>(std::strtoul(scan, &xdelim, 10));
    if (bits != 0) t.bits = bits;
    char* endpt = xdelim;
    // xdelim points just past any digits; without digits it equals scan.
    if (*xdelim == 'x') t.lanes = static_cast<uint16_t>(std::strtoul(xdelim + 1, &endpt, 10));
    // One record per text, also when no type matched and reading stopped early.
    if (unknown || endpt != dType.c_str() + dType.size()) NYRT_LOG_ERROR("unknown type %s\n", dType.c_str());
    return t;
}

// Only uint8 and float16 have a tensorization type, whatever the lane count; every other type maps
// to none.
uint16_t mapDLDataType2NyrtTensorizationType(DLDataType type) {
    if (type.code == kDLUInt && type.bits == 8) return nyopTENSORIZATION_UINT8;
    if (type.code == kDLFloat && type.bits == 16) return nyopTENSORIZATION_FP16;
    return nyopTENSORIZATION_NONE;
}

}  // namespace nyrt
}  // namespace nyvex
