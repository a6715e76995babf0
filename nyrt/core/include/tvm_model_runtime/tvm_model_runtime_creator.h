// tvm_model_runtime_creator.h - creates graph-runtime modules for models.
//
// A module handle is an opaque pointer to a heap-held graph-runtime module,
// released with TvmModelRuntimeApi::freeTvmModule. Exceptions of the graph
// runtime (an unloadable library, a failed conversion) are not caught here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace nyvex {
namespace nyrt {

class TvmModelRuntimeCreator {
public:
    // One module of a dynamic model: library path, complete graph text,
    // parameter bytes and their length (buffers owned by the caller).
    using ModelFileSuite = std::tuple<std::string, const char*, const char*, uint64_t>;
    using ModelFileSuiteCollection = std::vector<ModelFileSuite>;

    TvmModelRuntimeCreator() = delete;

    // Registers the accelerator with the graph runtime, once per process.
    static void initTvmRuntime();

    // 0 and a new module handle in *model, or the graph runtime's status
    // (-1 when a graph-runtime function is missing).
    static int createTvmModelRuntime(const char* modelName, const char* model_lib_file, const std::string& graph,
                                     const char* build_params_bin, uint64_t build_params_bin_len, int deviceId,
                                     const std::string& md5, const char* hwJson, void** model);
    static int createDynamicTvmModelRuntime(const char* modelName, const char* shapeRange, const char* sharedParams,
                                            ModelFileSuiteCollection& suiteCollection, int deviceId,
                                            const std::string& md5, const char* hwJson, void** model);

    // The graph runtime's text of a status.
    static std::string tvmErrorCodeToString(int code);

private:
    static std::mutex tvmInitLock_;
    static bool bInit_;
};

}  // namespace nyrt
}  // namespace nyvex
