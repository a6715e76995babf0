// model.cpp - the model object: states, the guard of its operations, batch
// sizes, input shapes and the queries answered by the graph runtime.
#include "model.h"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "nyrt_log.h"
#include "tvm_model_runtime/tvm_model_runtime_api.h"
#include "tvm_model_runtime/tvm_model_runtime_creator.h"

namespace nyvex {
namespace nyrt {

std::mutex& dynamicInputLock(const IModel* model) {
    static constexpr size_t kStripes = 64;
    static std::mutex* const stripes = new std::mutex[kStripes];
    return stripes[(reinterpret_cast<uintptr_t>(model) >> 4) % kStripes];
}

namespace {

using Api = TvmModelRuntimeApi;

// The guard of every model operation: a standard exception is logged with
// `message` (which takes the exception's text as its %s) and gives false.
template <typename Body>
bool guarded(const char* function, uint32_t line, const char* message, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        ::nybaseLogMessage(nybaseLC_MR, nybaseLL_ERROR, function, __FILE__, line, message, e.what());
        return false;
    }
}

#define MODEL_GUARDED(message, body) guarded(__func__, static_cast<uint32_t>(__LINE__), (message), (body))

[[noreturn]] void fail(const char* why) { throw std::logic_error(why); }

// A graph-runtime status other than 0 fails the operation with its text.
void check(int status) {
    if (status != 0) throw std::logic_error(TvmModelRuntimeCreator::tvmErrorCodeToString(status));
}

// An index must lie below `count`; negative indices fail too.
void checkIndex(int32_t index, size_t count) {
    if (static_cast<uint64_t>(static_cast<int64_t>(index)) >= count) fail("index should less than input number");
}

// A dimension list as a base-runtime shape, which holds at most six.
nybaseShape toShape(const std::vector<int64_t>& dims) {
    if (dims.size() > NYBASE_MAX_DIMS) fail("dims number is wrong");
    nybaseShape shape{};
    shape.ndims = static_cast<uint32_t>(dims.size());
    for (size_t d = 0; d < dims.size(); ++d) shape.shapes[d] = dims[d];
    return shape;
}

// Bytes of a tensor: the element count times whole bytes per element
// (ceil(bits x lanes / 8): a 1-bit or 4-bit element takes one byte, as the
// graph runtime and the card store it). False for a negative dimension or a
// size past 2^63 - 1.
bool tensorBytes(const nybaseShape& shape, const DLDataType& type, uint64_t* bytes) {
    uint64_t total = (static_cast<uint64_t>(type.bits) * type.lanes + 7) / 8;
    for (uint32_t d = 0; d < shape.ndims && d < NYBASE_MAX_DIMS; ++d) {
        if (shape.shapes[d] < 0 || __builtin_mul_overflow(total, static_cast<uint64_t>(shape.shapes[d]), &total)) {
            return false;
        }
    }
    if (total > static_cast<uint64_t>(INT64_MAX)) return false;
    *bytes = total;
    return true;
}

}  // namespace

Model::Model(void* module, std::string modelMd5, uint32_t devId, bool isDynamic)
    : module_(module),
      devId_(devId),
      isDynamic_(isDynamic),
      modelMd5_(std::move(modelMd5)),
      state_(isDynamic ? CREATED : SHAPED) {}

Model::~Model() {
    clearPreOpInfo();
    Api::freeTvmModule(module_);
}

void Model::requireLoaded() const {
    if (state_ != LOADED) fail("state wrong");
}

void Model::requireShaped() const {
    if (state_ <= CREATED) fail("state wrong");
}

uint32_t Model::currentMaxBatchSize() const {
    uint32_t max = 0;
    if (isDynamic_) {
        check(Api::getMaxBatchSize(module_, curSetShapes_, max));
    } else {
        check(Api::getMaxBatchSize(module_, max));
    }
    return max;
}

Model::ShapeList Model::checkedShapes(const std::vector<nyrtShape>& shapes) const {
    if (!isDynamic_) fail("must dynamic model");
    std::vector<int64_t> dims;
    check(Api::getInputDims(module_, dims));
    if (shapes.size() != dims.size()) fail("shape count is wrong");
    ShapeList collected;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const uint32_t ndims = shapes[i].ndims;
        if (static_cast<int64_t>(ndims) != dims[i] || ndims > NYBASE_MAX_DIMS) fail("dims number is wrong");
        // The graph runtime takes 32-bit dimensions: one it cannot hold is
        // refused, not cut.
        for (uint32_t d = 0; d < ndims; ++d) {
            if (shapes[i].shapes[d] < 0 || shapes[i].shapes[d] > INT32_MAX) fail("dimension out of range");
        }
        collected.emplace_back(shapes[i].shapes, shapes[i].shapes + ndims);
    }
    return collected;
}

bool Model::setBatchSize(uint32_t& batchSize) {
    return MODEL_GUARDED("Failed to set batch size %s\n", [&] {
        requireShaped();
        const uint32_t max = currentMaxBatchSize();
        if (!isDynamic_) NYRT_LOG_INFO("max batchsize %d\n", max);
        const uint32_t clamped = batchSize > max ? max : batchSize;
        // Nothing of the model changes until the graph runtime has taken the
        // new size and the instance is loaded: a refusal leaves the batch
        // size, the real name and the loaded instance as they were.
        std::string realName = realModelName_;
        if (isDynamic_) {
            check(Api::setBatchSize(module_, clamped, curSetShapes_, realName));
        } else {
            check(Api::setBatchSize(module_, clamped, realName));
        }
        if (!commitLoad(clamped, curSetShapes_, realName)) return false;
        batchSize = clamped;
        state_ = LOADED;
        return true;
    });
}

bool Model::setInputShape(const std::vector<nyrtShape>& shapes) {
    return MODEL_GUARDED("exception to set inputshape %s\n", [&] {
        ShapeList collected = checkedShapes(shapes);
        if (state_ == LOADED) {
            // The loaded batch must fit the new shapes before the graph
            // runtime takes them, so that a refusal leaves both as they were.
            uint32_t max = 0;
            check(Api::getMaxBatchSize(module_, collected, max));
            if (batchsize_ > max) fail("last batchsize is exceed max batchsize that current shape support");
        }
        check(Api::setInputShapes(module_, collected));
        if (state_ != LOADED) {
            curSetShapes_ = std::move(collected);
            state_ = SHAPED;
            return true;
        }
        std::string realName = realModelName_;
        const int status = Api::setBatchSize(module_, batchsize_, collected, realName);
        if (status != 0) {
            restoreShapes();
            check(status);
        }
        return commitLoad(batchsize_, collected, realName);
    });
}

void Model::restoreShapes() {
    // The graph runtime goes back to the shapes in force (set_batch_size
    // with them re-selects the loaded instance as well).
    if (!isDynamic_ || curSetShapes_.empty()) return;
    std::string realName = realModelName_;
    Api::setInputShapes(module_, curSetShapes_);
    if (state_ == LOADED) Api::setBatchSize(module_, batchsize_, curSetShapes_, realName);
}

bool Model::commitLoad(uint32_t batchSize, const ShapeList& shapes, const std::string& realName) {
    const uint32_t oldBatch = batchsize_;
    ShapeList oldShapes = curSetShapes_;
    const std::string oldName = realModelName_;
    batchsize_ = batchSize;
    curSetShapes_ = shapes;
    realModelName_ = realName;
    if (loadModelAndPreOpInfo(realModelName_)) return true;
    // The instance the graph runtime loaded is not usable: back to the one
    // in force, with its address and records.
    batchsize_ = oldBatch;
    curSetShapes_ = std::move(oldShapes);
    realModelName_ = oldName;
    if (state_ == LOADED) {
        std::string name = realModelName_;
        int status = 0;
        if (isDynamic_) {
            Api::setInputShapes(module_, curSetShapes_);
            status = Api::setBatchSize(module_, batchsize_, curSetShapes_, name);
        } else {
            status = Api::setBatchSize(module_, batchsize_, name);
        }
        if (status == 0 && name == realModelName_) loadModelAndPreOpInfo(realModelName_);
    } else if (isDynamic_ && !curSetShapes_.empty()) {
        Api::setInputShapes(module_, curSetShapes_);
    }
    return false;
}

bool Model::getInputCount(uint32_t& count) const {
    return MODEL_GUARDED("exception to get inputcount %s\n", [&] {
        requireLoaded();
        int value = 0;
        check(Api::getInputCountPerBatch(module_, realModelName_, value));
        count = static_cast<uint32_t>(value);
        return true;
    });
}

bool Model::getOutputCount(uint32_t& count) const {
    return MODEL_GUARDED("exception to get outputcount %s\n", [&] {
        int value = 0;
        check(Api::getOutputCountPerBatch(module_, value));
        count = static_cast<uint32_t>(value);
        return true;
    });
}

bool Model::getBatchSize(uint32_t& batchSize) const {
    return MODEL_GUARDED("exception to get batchsize %s\n", [&] {
        requireLoaded();
        batchSize = batchsize_;
        return true;
    });
}

bool Model::getMaxBatchSize(uint32_t& maxBatchSize) const {
    return MODEL_GUARDED("exception to get maxbatchsize %s\n", [&] {
        requireShaped();
        maxBatchSize = currentMaxBatchSize();
        return true;
    });
}

bool Model::getMaxBatchSize(const std::vector<nyrtShape>& shapes, uint32_t& maxBatchSize) const {
    return MODEL_GUARDED("exception to get maxbatchsize %s\n", [&] {
        const ShapeList collected = checkedShapes(shapes);
        uint32_t max = 0;
        check(Api::getMaxBatchSize(module_, collected, max));
        maxBatchSize = max;
        return true;
    });
}

bool Model::getModelAddress(uint64_t& address) const {
    return MODEL_GUARDED("exception to get model address %s\n", [&] {
        requireLoaded();
        address = modelAddr_;
        return true;
    });
}

bool Model::getInputShapeByIndex(int32_t index, nybaseShape& shape) const {
    return MODEL_GUARDED("exception to get inputshape %s\n", [&] {
        requireLoaded();
        ShapeList shapes;
        if (isDynamic_) {
            shapes = curSetShapes_;
        } else {
            check(Api::getInputShapes(module_, realModelName_, shapes));
        }
        checkIndex(index, shapes.size());
        shape = toShape(shapes[static_cast<size_t>(index)]);
        return true;
    });
}

bool Model::getInputSizeByIndex(int32_t index, int64_t& size) const {
    return MODEL_GUARDED("exception to get inputsize %s\n", [&] {
        requireLoaded();
        std::vector<int64_t> sizes;
        check(Api::getInputSizes(module_, realModelName_, sizes));
        checkIndex(index, sizes.size());
        size = sizes[static_cast<size_t>(index)];
        return true;
    });
}

bool Model::getOutputShapeByIndex(int32_t index, nybaseShape& shape) const {
    return MODEL_GUARDED("exception to get outputshape %s\n", [&] {
        requireLoaded();
        std::vector<int64_t> dims;
        check(Api::getOutputShape(module_, realModelName_, index, dims));
        shape = toShape(dims);
        return true;
    });
}

bool Model::getOutputCoreShapes(int32_t index, std::vector<std::vector<int64_t>>& coreShapes) const {
    return MODEL_GUARDED("exception to get core shapes %s\n", [&] {
        requireLoaded();
        ShapeList parts;
        check(Api::getOutputCoreShapes(module_, realModelName_, index, parts));
        coreShapes.insert(coreShapes.end(), parts.begin(), parts.end());
        return true;
    });
}

bool Model::getOutPutSizeByIndex(int32_t index, int64_t& size) const {
    size = 0;
    nybaseShape shape{};
    DLDataType type{};
    if (!getOutputShapeByIndex(index, shape) || !getOutPutDtype(index, type)) return false;
    uint64_t bytes = 0;
    if (!tensorBytes(shape, type, &bytes)) {
        NYRT_LOG_ERROR("Size of output %d of model %s does not fit 63 bits.\n", index, modelMd5_.c_str());
        return false;
    }
    size = static_cast<int64_t>(bytes);
    return true;
}

bool Model::getAlignOutPutSizeByIndex(int32_t index, int64_t& size) const {
    return MODEL_GUARDED("exception to get output size %s\n", [&] {
        requireLoaded();
        int64_t bytes = 0;
        check(Api::getAlignOutputSize(module_, realModelName_, index, bytes));
        size = bytes;
        return true;
    });
}

bool Model::getOutPutDtype(int32_t index, DLDataType& type) const {
    return MODEL_GUARDED("exception to get output type %s\n", [&] {
        DLDataType value{};
        check(Api::getOutputDataType(module_, index, value));
        type = value;
        return true;
    });
}

}  // namespace nyrt
}  // namespace nyvex
