// model_mgr.h - creates and releases model objects and knows which are live.
#pragma once

#include <cstdint>
#include <string>

#include "model.h"
#include "tvm_model_runtime/tvm_model_runtime_creator.h"

namespace nyvex {
namespace nyrt {

class ModelMgr {
public:
    ModelMgr() = delete;

    // A static model from its library path, complete graph text and
    // parameter bytes (hwJson may be null); false when the graph runtime
    // refuses (its exceptions pass through).
    static bool createModel(IModel** pModel, const char* modLib, const std::string& graph, const char* params,
                            uint64_t paramsLen, const char* hwJson, const std::string& modelMd5, uint32_t deviceId);
    static bool createDynamicModel(IModel** pModel, const std::string& shapeRange, const std::string& sharedParams,
                                   TvmModelRuntimeCreator::ModelFileSuiteCollection& suiteCollection,
                                   const char* hwJson, const std::string& modelMd5, uint32_t deviceId);
    // Deletes a live model made here: true (null: nothing, true). False,
    // deleting nothing, for any other pointer (one released already).
    static bool releaseModel(IModel* pModel);
    // True while `pModel` is a model made here and not yet released.
    static bool isLive(const IModel* pModel);
    // The generation of a live model, unique in the process (0: not live).
    // A model made later at a freed model's address has another one.
    static uint64_t generationOf(const IModel* pModel);
    // True while the model made as `generation` at `pModel` is not released.
    static bool isLive(const IModel* pModel, uint64_t generation);
    // Models released so far: a holder that found its model live when this
    // count was N knows it still is while the count is N, without a lock.
    static uint64_t releaseCount();
};

}  // namespace nyrt
}  // namespace nyvex
