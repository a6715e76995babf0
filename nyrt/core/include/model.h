// model.h - the runtime's model: the interface the C API, the stream ops and
// the op stream use, and its one implementation over a graph-runtime module.
#pragma once

#include <dlpack/dlpack.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "model_preop.h"
#include "nybase.h"
#include "nyrt_core_def.h"

namespace nyvex {
namespace nyrt {

// Every operation answers true for success; a failure has been logged.
class IModel {
public:
    virtual ~IModel() = default;

    // In/out: the batch size actually set (clamped to the maximum) is written back.
    virtual bool setBatchSize(uint32_t& batchSize) = 0;
    virtual bool getInputCount(uint32_t& count) const = 0;
    virtual bool getOutputCount(uint32_t& count) const = 0;
    virtual bool getBatchSize(uint32_t& batchSize) const = 0;
    virtual bool getMaxBatchSize(uint32_t& maxBatchSize) const = 0;
    virtual bool getMaxBatchSize(const std::vector<nyrtShape>& shapes, uint32_t& maxBatchSize) const = 0;
    virtual bool getModelAddress(uint64_t& address) const = 0;
    virtual bool setInputShape(const std::vector<nyrtShape>& shapes) = 0;
    virtual bool getInputShapeByIndex(int32_t index, nybaseShape& shape) const = 0;
    virtual bool getInputSizeByIndex(int32_t index, int64_t& size) const = 0;
    virtual bool getOutputShapeByIndex(int32_t index, nybaseShape& shape) const = 0;
    virtual bool getOutputCoreShapes(int32_t index, std::vector<std::vector<int64_t>>& coreShapes) const = 0;
    virtual bool getOutPutSizeByIndex(int32_t index, int64_t& size) const = 0;
    virtual bool getAlignOutPutSizeByIndex(int32_t index, int64_t& size) const = 0;
    virtual bool getOutPutDtype(int32_t index, DLDataType& type) const = 0;
    virtual bool getPreOpCfgScaleFactorByIndex(int32_t index, uint16_t& value) const = 0;
    virtual bool getPreOpCfgTensorTypeByIndex(int32_t index, uint16_t& value) const = 0;
    virtual bool getPreOpCfgExtraMeanStdValues(std::vector<std::vector<uint16_t>>& values) const = 0;
    virtual bool getPreOpCfgAddrList(std::vector<uint64_t>& addresses) const = 0;
    virtual bool isDynamic() const = 0;
    // Whether a batch size is in force (the model is loaded on the device);
    // asks the graph runtime nothing and logs nothing.
    virtual bool batchSizeSet() const = 0;
};

// The lock that takes the inputs of every stream over the dynamic model
// `model` one at a time, whatever graph they come through: each sets the
// model's shapes from its ops and uploads and builds its batch by them. One
// of a fixed set of locks that live as long as the process (a model
// destroyed under a stream leaves no dangling lock), so two models may
// share one.
std::mutex& dynamicInputLock(const IModel* model);

// A model over one graph-runtime module. A static model starts SHAPED, a
// dynamic one CREATED (its input shapes come first); a successful batch-size
// setting loads it on the device (LOADED) together with its model address and
// pre-process configuration, and every later setting reloads it.
class Model : public IModel {
public:
    enum ModelState { CREATED = 1, SHAPED = 2, LOADED = 3 };

    // Takes ownership of the module handle.
    Model(void* module, std::string modelMd5, uint32_t devId, bool isDynamic);
    // Frees the pre-process records on the device and releases the module.
    ~Model() override;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    bool setBatchSize(uint32_t& batchSize) override;
    bool getInputCount(uint32_t& count) const override;
    bool getOutputCount(uint32_t& count) const override;
    bool getBatchSize(uint32_t& batchSize) const override;
    bool getMaxBatchSize(uint32_t& maxBatchSize) const override;
    bool getMaxBatchSize(const std::vector<nyrtShape>& shapes, uint32_t& maxBatchSize) const override;
    bool getModelAddress(uint64_t& address) const override;
    bool setInputShape(const std::vector<nyrtShape>& shapes) override;
    bool getInputShapeByIndex(int32_t index, nybaseShape& shape) const override;
    bool getInputSizeByIndex(int32_t index, int64_t& size) const override;
    bool getOutputShapeByIndex(int32_t index, nybaseShape& shape) const override;
    bool getOutputCoreShapes(int32_t index, std::vector<std::vector<int64_t>>& coreShapes) const override;
    bool getOutPutSizeByIndex(int32_t index, int64_t& size) const override;
    bool getAlignOutPutSizeByIndex(int32_t index, int64_t& size) const override;
    bool getOutPutDtype(int32_t index, DLDataType& type) const override;
    bool getPreOpCfgScaleFactorByIndex(int32_t index, uint16_t& value) const override;
    bool getPreOpCfgTensorTypeByIndex(int32_t index, uint16_t& value) const override;
    bool getPreOpCfgExtraMeanStdValues(std::vector<std::vector<uint16_t>>& values) const override;
    bool getPreOpCfgAddrList(std::vector<uint64_t>& addresses) const override;
    bool isDynamic() const override { return isDynamic_; }
    bool batchSizeSet() const override { return state_ == LOADED; }

private:
    using ShapeList = std::vector<std::vector<int64_t>>;

    // Fetches the model address and the pre-process records of the instance
    // `realModelName` and copies the records to the device.
    bool loadModelAndPreOpInfo(const std::string& realModelName);
    // Frees the records of the previous load and empties the four lists.
    void clearPreOpInfo();
    // The caller's shapes checked against the model's inputs, as dimension lists.
    ShapeList checkedShapes(const std::vector<nyrtShape>& shapes) const;
    // The graph runtime's maximum batch size for the shapes set (a dynamic
    // model) or the model's own (a static one).
    uint32_t currentMaxBatchSize() const;
    // Makes the instance `realName`, which the graph runtime has just taken
    // for `batchSize` and `shapes`, the one in force and loads it. When the
    // load fails, the batch size, shapes, real name and loaded instance in
    // force before stay (the graph runtime is set back to them) and the
    // answer is false.
    bool commitLoad(uint32_t batchSize, const ShapeList& shapes, const std::string& realName);
    // Sets the graph runtime back to the shapes in force after it refused
    // new ones (dynamic models).
    void restoreShapes();
    void requireLoaded() const;
    void requireShaped() const;

    void* module_;
    uint32_t devId_;
    bool isDynamic_;
    std::string modelMd5_;
    uint32_t batchsize_ = 1;
    std::string realModelName_;
    uint64_t modelAddr_ = 0;
    ModelState state_;
    ShapeList curSetShapes_;
    std::vector<uint64_t> preOpCfgAddrArray_;
    // The device's epoch each of those blocks was had in: a reset of the
    // device releases them (they are not freed again).
    std::vector<uint64_t> preOpCfgEpochs_;
    PreOpCfg preOpCfg_;
};

}  // namespace nyrt
}  // namespace nyvex
