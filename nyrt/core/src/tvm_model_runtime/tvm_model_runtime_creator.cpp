// tvm_model_runtime_creator.cpp - registration of the accelerator and
// creation of graph-runtime modules.
#include "tvm_model_runtime/tvm_model_runtime_creator.h"

#include "graphrt/nydev_device_api.h"
#include "nyrt_log.h"
#include "tvm/expr.h"
#include "tvm/ir.h"
#include "tvm/node/container.h"
#include "tvm/runtime/registry.h"
#include "tvm_model_runtime_internal.h"

namespace nyvex {
namespace nyrt {

using tvm::Array;
using tvm::Expr;
using tvm::Map;
using tvm::ir::StringImm;
using tvm::runtime::Module;
using tvm::runtime::PackedFunc;
using tvm::runtime::TVMRetValue;

namespace {

// Device type passed to both graph-runtime create calls as the argument just before the device id.
constexpr int kAcceleratorDeviceType = 14;

void logMissing(const char* name) { NYRT_LOG_ERROR("Graph runtime function %s is not available.\n", name); }

// A null pointer becomes an empty string, so a graph, shape-range or shared-params text that is
// missing still yields a valid string.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// Exactly `length` bytes, zero bytes included.
std::string bytes(const char* data, uint64_t length) {
    // A null `data` gives an empty blob whatever `length` says; otherwise the length-taking
    // constructor keeps embedded zeros that a C-string copy would cut off.
    return data != nullptr ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Parameters of a create call: "model_name", then the optional
// hardware-configuration text.
Map<std::string, Expr> createParams(const std::string& modelName, const char* hwJson) {
    Map<std::string, Expr> params;
    params.Set("model_name", StringImm::make(modelName));
    // The key is set only for a non-null pointer, so an empty but present configuration text is
    // still passed on.
    if (hwJson != nullptr) params.Set("hwconfig_json", StringImm::make(text(hwJson)));
    return params;
}

// Calls the module's "load_params" with one blob per module; the status.
int loadParams(const Module& module, const Array<Expr>& blobs) {
    Module m = module;
    // `tvmModuleFunction` takes an untyped handle that it casts back to `Module*`, so it gets the
    // address of a local non-const copy that lives until `load` returns.
    void* handle = &m;
    PackedFunc load = tvmModuleFunction(handle, "load_params");
    // The lookup has already logged the missing function; -1 tells the caller no load was tried,
    // apart from any status `load` itself reports.
    if (load == nullptr) return kTvmFunctionMissing;
    int status = 0;
    // `load` reports through `status`, and 0 means the parameters were taken.
    load(blobs, &status);
    return status;
}

}  // namespace

PackedFunc tvmGlobalFunction(const char* name) {
    const PackedFunc* f = tvm::runtime::Registry::Get(name);
    // Both cases are refused: a name with no registry entry, and an entry that holds an empty
    // function.
    if (f == nullptr || *f == nullptr) {
        logMissing(name);
        return PackedFunc();
    }
    return *f;
}

PackedFunc tvmModuleFunction(void* module, const char* name) {
    PackedFunc f;
    auto* m = static_cast<Module*>(module);
    // The second argument false keeps the lookup to this module and leaves out its imports; a null
    // or undefined module leaves `f` null, and that is logged below.
    if (m != nullptr && m->defined()) f = m->GetFunction(name, false);
    if (f == nullptr) logMissing(name);
    return f;
}

// Both statics are shared by every creator in the process and guard one registration.
std::mutex TvmModelRuntimeCreator::tvmInitLock_;
bool TvmModelRuntimeCreator::bInit_ = false;

void TvmModelRuntimeCreator::initTvmRuntime() {
    std::lock_guard<std::mutex> lock(tvmInitLock_);
    // The flag is read and set under the lock, so concurrent first calls register the device API
    // exactly once.
    if (!bInit_) {
        bInit_ = true;
        NYDEVRegisterDeviceAPI();
    }
}

int TvmModelRuntimeCreator::createTvmModelRuntime(const char* modelName, const char* model_lib_file,
                                                  const std::string& graph, const char* build_params_bin,
                                                  uint64_t build_params_bin_len, int deviceId, const std::string& md5,
                                                  const char* hwJson, void** model) {
    // The library is loaded before the create function is looked up.
    Module lib = Module::LoadFromFile(model_lib_file, "");
    PackedFunc create = tvmGlobalFunction("tvm.graph_runtime.create");
    if (create == nullptr) return kTvmFunctionMissing;
    // The runtime name joins the digest and the model name, e.g. md5 "abc" and model "net" give
    // "abc:0:net".
    const Map<std::string, Expr> params = createParams(md5 + ":0:" + modelName, hwJson);
    int status = 0;
    Module module = create(graph, lib, params, 0, &status, kAcceleratorDeviceType, deviceId);
    // A nonzero create status is returned as it is, and no parameters are loaded.
    if (status != 0) return status;

    Array<Expr> blobs;
    // The static runtime gets exactly one parameter blob.
    blobs.push_back(StringImm::make(bytes(build_params_bin, build_params_bin_len)));
    status = loadParams(module, blobs);
    // `*model` is written only on full success, with a heap copy of the module handle; on any
    // failure it is left untouched.
    if (status == 0) *model = new Module(module);
    return status;
}

int TvmModelRuntimeCreator::createDynamicTvmModelRuntime(const char* modelName, const char* shapeRange,
                                                         const char* sharedParams,
                                                         ModelFileSuiteCollection& suiteCollection, int deviceId,
                                                         const std::string& md5, const char* hwJson, void** model) {
    Array<Expr> graphs;
    Array<Module> libs;
    Array<Expr> blobs;
    // Each suite adds entry i to all three arrays, so graphs, libraries and blobs stay in the same
    // order. Tuple fields 0 to 3 are the library path, graph text, parameter data and its length.
    for (const ModelFileSuite& suite : suiteCollection) {
        graphs.push_back(StringImm::make(text(std::get<1>(suite))));
        libs.push_back(Module::LoadFromFile(std::get<0>(suite), ""));
        blobs.push_back(StringImm::make(bytes(std::get<2>(suite), std::get<3>(suite))));
    }
    PackedFunc create = tvmGlobalFunction("tvm.graph_runtime.dynamic_create2");
    if (create == nullptr) return kTvmFunctionMissing;
    // The dynamic name has an empty middle field, e.g. "abc::net" where the static path would give
    // "abc:0:net".
    Map<std::string, Expr> params = createParams(md5 + "::" + modelName, hwJson);
    // Both keys are always set, and a null text becomes an empty string.
    params.Set("shape_ranges", StringImm::make(text(shapeRange)));
    params.Set("shared_params", StringImm::make(text(sharedParams)));
    int status = 0;
    Module module = create(graphs, libs, params, 0, &status, kAcceleratorDeviceType, deviceId);
    if (status != 0) return status;

    // One blob per suite, in suite order, matching the graphs passed to create.
    status = loadParams(module, blobs);
    if (status == 0) *model = new Module(module);
    return status;
}

std::string TvmModelRuntimeCreator::tvmErrorCodeToString(int code) {
    PackedFunc errorString = tvmGlobalFunction("tvm.graph_runtime.error_string");
    // If the error-string function is missing, the result is an empty text rather than a message.
    if (errorString == nullptr) return std::string();
    return errorString(code);
}

}  // namespace nyrt
}  // namespace nyvex
