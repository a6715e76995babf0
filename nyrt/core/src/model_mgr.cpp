// model_mgr.cpp - the model factory and the set of live models.
#include "model_mgr.h"

#include <memory>
#include <mutex>
#include <atomic>
#include <unordered_map>

#include "tvm_model_runtime/tvm_model_runtime_api.h"

namespace nyvex {
namespace nyrt {

namespace {

// Each model made here maps to a generation taken from lastGeneration, which only increases. A
// model later made at the same address as a released one therefore gets a different number.
// releases counts successful releases and is atomic, so it can be read without the mutex.
struct LiveModels {
    std::mutex mutex;
    std::unordered_map<const IModel*, uint64_t> models;  // model -> generation
    uint64_t lastGeneration = 0;
    std::atomic<uint64_t> releases{0};
};

// A function-local static is built once even when the first calls come from several threads at the
// same time.
LiveModels& live() {
    static LiveModels* set = new LiveModels();  // never destroyed: models may be released during exit
    return *set;
}

// Wraps a new module handle into a model and registers it; the handle is
// released when that fails.
bool adopt(void* module, const std::string& modelMd5, uint32_t deviceId, bool dynamic, IModel** pModel) {
    // Until the model is registered, the unique_ptr owns it. If the map insertion throws, deleting
    // the model frees the module through the Model destructor. The catch below covers only a
    // failed allocation or constructor, where no Model owns the handle yet. Failures leave as
    // exceptions, so adopt itself always returns true.
    std::unique_ptr<Model> model;
    try {
        model.reset(new Model(module, modelMd5, deviceId, dynamic));
    } catch (...) {
        TvmModelRuntimeApi::freeTvmModule(module);
        throw;
    }
    LiveModels& l = live();
    std::lock_guard<std::mutex> lock(l.mutex);
    // The counter is incremented before use, so the first model gets 1, the next 2, and so on.
    // Generation 0 is never issued, which lets generationOf use it for "not registered".
    l.models[model.get()] = ++l.lastGeneration;
    *pModel = model.release();
    return true;
}

}  // namespace

// A nonzero creator status returns false before any module exists. The model is static (dynamic
// false), so it starts SHAPED.
bool ModelMgr::createModel(IModel** pModel, const char* modLib, const std::string& graph, const char* params,
                           uint64_t paramsLen, const char* hwJson, const std::string& modelMd5, uint32_t deviceId) {
    TvmModelRuntimeCreator::initTvmRuntime();
    void* module = nullptr;
    const int status = TvmModelRuntimeCreator::createTvmModelRuntime(
        modelMd5.c_str(), modLib, graph, params, paramsLen, static_cast<int>(deviceId), modelMd5, hwJson, &module);
    if (status != 0) return false;
    return adopt(module, modelMd5, deviceId, false, pModel);
}

// A dynamic model starts CREATED and needs its input shapes before setBatchSize will accept it.
bool ModelMgr::createDynamicModel(IModel** pModel, const std::string& shapeRange, const std::string& sharedParams,
                                  TvmModelRuntimeCreator::ModelFileSuiteCollection& suiteCollection,
                                  const char* hwJson, const std::string& modelMd5, uint32_t deviceId) {
    TvmModelRuntimeCreator::initTvmRuntime();
    void* module = nullptr;
    const int status = TvmModelRuntimeCreator::createDynamicTvmModelRuntime(
        modelMd5.c_str(), shapeRange.c_str(), sharedParams.c_str(), suiteCollection, static_cast<int>(deviceId),
        modelMd5, hwJson, &module);
    if (status != 0) return false;
    return adopt(module, modelMd5, deviceId, true, pModel);
}

// A null pointer counts as success. The count is raised under the lock, but the delete runs after
// the lock is dropped, so the model's destructor and its device frees run without the registry
// mutex.
bool ModelMgr::releaseModel(IModel* pModel) {
    if (pModel == nullptr) return true;
    {
        LiveModels& l = live();
        std::lock_guard<std::mutex> lock(l.mutex);
        // Not made here, or released already: someone else deletes it.
        if (l.models.erase(pModel) == 0) return false;
        ++l.releases;
    }
    delete pModel;
    return true;
}

bool ModelMgr::isLive(const IModel* pModel) {
    LiveModels& l = live();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.models.count(pModel) != 0;
}

uint64_t ModelMgr::generationOf(const IModel* pModel) {
    LiveModels& l = live();
    std::lock_guard<std::mutex> lock(l.mutex);
    auto found = l.models.find(pModel);
    return found == l.models.end() ? 0 : found->second;
}

// A pointer match alone is not enough. For example, model A gets generation 1 and is released, and
// a new model at A's address gets 2. A caller still holding 1 is then refused.
bool ModelMgr::isLive(const IModel* pModel, uint64_t generation) {
    return generation != 0 && generationOf(pModel) == generation;
}

// Comparing two readings tells a caller whether any model was released in between.
uint64_t ModelMgr::releaseCount() { return live().releases.load(); }

}  // namespace nyrt
}  // namespace nyvex
