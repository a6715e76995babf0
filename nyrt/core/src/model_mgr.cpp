// model_mgr.cpp - the model factory and the set of live models.
#include "model_mgr.h"

#include <memory>
#include <mutex>
#include <unordered_set>

#include "tvm_model_runtime/tvm_model_runtime_api.h"

namespace nyvex {
namespace nyrt {

namespace {

struct LiveModels {
    std::mutex mutex;
    std::unordered_set<const IModel*> models;
};

LiveModels& live() {
    static LiveModels* set = new LiveModels();  // never destroyed: models may be released during exit
    return *set;
}

// Wraps a new module handle into a model and registers it; the handle is
// released when that fails.
bool adopt(void* module, const std::string& modelMd5, uint32_t deviceId, bool dynamic, IModel** pModel) {
    std::unique_ptr<Model> model;
    try {
        model.reset(new Model(module, modelMd5, deviceId, dynamic));
    } catch (...) {
        TvmModelRuntimeApi::freeTvmModule(module);
        throw;
    }
    LiveModels& l = live();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.models.insert(model.get());
    *pModel = model.release();
    return true;
}

}  // namespace

bool ModelMgr::createModel(IModel** pModel, const char* modLib, const std::string& graph, const char* params,
                           uint64_t paramsLen, const char* hwJson, const std::string& modelMd5, uint32_t deviceId) {
    TvmModelRuntimeCreator::initTvmRuntime();
    void* module = nullptr;
    const int status = TvmModelRuntimeCreator::createTvmModelRuntime(
        modelMd5.c_str(), modLib, graph, params, paramsLen, static_cast<int>(deviceId), modelMd5, hwJson, &module);
    if (status != 0) return false;
    return adopt(module, modelMd5, deviceId, false, pModel);
}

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

bool ModelMgr::releaseModel(IModel* pModel) {
    if (pModel == nullptr) return true;
    {
        LiveModels& l = live();
        std::lock_guard<std::mutex> lock(l.mutex);
        l.models.erase(pModel);
    }
    delete pModel;
    return true;
}

bool ModelMgr::isLive(const IModel* pModel) {
    LiveModels& l = live();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.models.count(pModel) != 0;
}

}  // namespace nyrt
}  // namespace nyvex
