// stream_runmodel_op.cpp - the run-model stream op: facts from the model, loop
// counts of the chain above it, pre-processing settings of its parent.
#include <cstdint>
#include <deque>
#include <limits>
#include <numeric>
#include <string>

#include "model.h"
#include "nybase.h"
#include "nyop_api.h"
#include "nyrt_log.h"
#include "stream_op/stream_op.h"
#include "utils/utils.h"

namespace nyvex {
namespace nyrt {

namespace {

// opType values compared against when setPreOpArg walks the chain above a model.
constexpr uint32_t kInputOpType = 1;
constexpr uint32_t kRunModelOpType = 2;

}  // namespace

// The list is cleared first, and no live model yields an empty list and true. Each size must be
// readable and lie within 0..4294967295. The first failure returns false, leaving only the sizes
// read before it.
bool StreamRunModelOp::modelSizes(bool outputs, std::vector<uint64_t>* sizes) {
    sizes->clear();
    IModel* model = liveModel();
    if (model == nullptr) return true;
    const uint32_t count = outputs ? outputCount() : inputCount();
    const char* what = outputs ? "output" : "input";
    for (uint32_t i = 0; i < count; ++i) {
        int64_t size = 0;
        const bool ok = outputs ? model->getOutPutSizeByIndex(static_cast<int32_t>(i), size)
                                : model->getInputSizeByIndex(static_cast<int32_t>(i), size);
        // A skipped index would shift every later size onto the wrong buffer.
        if (!ok) {
            NYRT_LOG_ERROR("Run-model op %s: the size of %s %u cannot be read.\n", name().c_str(), what, i);
            return false;
        }
        if (size < 0 || static_cast<uint64_t>(size) > std::numeric_limits<uint32_t>::max()) {
            NYRT_LOG_ERROR("Run-model op %s: %s %u is %lld bytes, more than a stream carries (4294967295).\n",
                           name().c_str(), what, i, static_cast<long long>(size));
            return false;
        }
        sizes->push_back(static_cast<uint64_t>(size));
    }
    return true;
}

// Both passes share one vector and each clears it; only whether every input and output size is
// readable and fits matters. If the inputs fail, the outputs are not read.
bool StreamRunModelOp::checkModelSizes() {
    std::vector<uint64_t> sizes;
    return modelSizes(false, &sizes) && modelSizes(true, &sizes);
}

namespace {

// Narrowing is lossless only because modelSizes rejected anything above 32 bits.
std::vector<uint32_t> narrowed(const std::vector<uint64_t>& sizes) {
    // Every entry was checked to fit 32 bits.
    return std::vector<uint32_t>(sizes.begin(), sizes.end());
}

}  // namespace

// The single entry is the model's own address. The list is empty when there is no live model or
// the address cannot be read.
std::vector<uint64_t> StreamRunModelOp::getConfigAddressList() {
    IModel* model = liveModel();
    uint64_t address = 0;
    if (model == nullptr || !model->getModelAddress(address)) return {};
    return {address};
}

// No live model gives 0 quietly. A model that exists but cannot answer throws Unanswered, naming
// the op and the fact asked for.
uint32_t StreamRunModelOp::asked(bool (IModel::*query)(uint32_t&) const, const char* what) {
    IModel* model = liveModel();
    uint32_t value = 0;
    if (model == nullptr) return 0;
    if (!(model->*query)(value)) throw Unanswered("the model of op " + name() + " cannot tell its " + what);
    return value;
}

uint32_t StreamRunModelOp::inputCount() { return asked(&IModel::getInputCount, "input count"); }

uint32_t StreamRunModelOp::outputCount() { return asked(&IModel::getOutputCount, "output count"); }

// Throws rather than return a partial list, whose later sizes would belong to the wrong inputs.
std::vector<uint32_t> StreamRunModelOp::inputSizes() {
    std::vector<uint64_t> sizes;
    if (!modelSizes(false, &sizes)) throw Unanswered("the input sizes of op " + name() + " cannot be read");
    return narrowed(sizes);
}

std::vector<uint32_t> StreamRunModelOp::outputSizes() {
    std::vector<uint64_t> sizes;
    if (!modelSizes(true, &sizes)) throw Unanswered("the output sizes of op " + name() + " cannot be read");
    return narrowed(sizes);
}

uint32_t StreamRunModelOp::batchSize() { return asked(&IModel::getBatchSize, "batch size"); }

// Sets the loop counts so that the parent's outputs and the model's inputs (batch × inputs per
// batch) meet at their least common multiple. Example: parent 6, model 2×2 = 4, lcm 12, so the
// parent chain loops 2 times and this op 3 times. Parent 2, model 12: lcm 12 equals the model
// count, so the chain loops 6 times and loopCount_ keeps its value.
bool StreamRunModelOp::setPreOpArg() {
    IModel* model = liveModel();
    if (inOp_ == nullptr || model == nullptr) return false;
    const uint64_t outputNumOfInputOpPerBatch = inOp_->outputCount();
    uint32_t preOpLoopCount = 1;
    uint32_t batchSize = 0;
    if (!model->getBatchSize(batchSize)) return false;
    uint32_t modelInputNumPerBatch = 0;
    if (!model->getInputCount(modelInputNumPerBatch)) return false;
    if (!checkModelSizes()) return false;

    const uint64_t totalRequiredInputNum = static_cast<uint64_t>(batchSize) * modelInputNumPerBatch;
    // Zero counts have no common multiple; a multiple beyond 32 bits is no
    // loop count.
    if (outputNumOfInputOpPerBatch == 0 || totalRequiredInputNum == 0) return false;
    // Dividing by the gcd before multiplying keeps the intermediate value no larger than the final
    // lcm.
    const uint64_t lcm =
        outputNumOfInputOpPerBatch / std::gcd(outputNumOfInputOpPerBatch, totalRequiredInputNum) * totalRequiredInputNum;
    if (lcm > std::numeric_limits<uint32_t>::max()) return false;

    if (outputNumOfInputOpPerBatch == lcm) {
        loopCount_ = static_cast<uint32_t>(lcm / totalRequiredInputNum);
    } else if (totalRequiredInputNum == lcm) {
        preOpLoopCount = static_cast<uint32_t>(lcm / outputNumOfInputOpPerBatch);
    } else {
        preOpLoopCount = static_cast<uint32_t>(lcm / outputNumOfInputOpPerBatch);
        loopCount_ = static_cast<uint32_t>(lcm / totalRequiredInputNum);
    }

    // Walks up the chain breadth-first, stamping preOpLoopCount on each op and stopping at the top
    // or at another run-model op.
    std::deque<IStreamOp*> inputList{inOp_};
    while (!inputList.empty()) {
        IStreamOp* op = inputList.front();
        inputList.pop_front();
        // 1 counts as not yet set.
        if (op->loopCount() != 1 && op->loopCount() != preOpLoopCount) {
            NYRT_LOG_ERROR("Loop count conflict!");
            return false;
        }
        op->setLoopCount(preOpLoopCount);
        IStreamOp* inputOp = op->getInputOp();
        // A run-model ancestor belongs to another model's settings, so it is neither changed nor
        // walked past.
        if (inputOp == nullptr || inputOp->opType() == kRunModelOpType) continue;
        // An input-type parent takes its output sizes from what the op below it expects, after the
        // counts are checked to match.
        if (inputOp->opType() == kInputOpType) {
            if (op->inputCount() != inputOp->outputCount()) {
                NYRT_LOG_ERROR("input op's output count conflict!");
                return false;
            }
            std::vector<uint32_t> sizes = op->inputSizes();
            if (!inputOp->setOutputSizes(sizes)) return false;
        }
        inputList.push_back(inputOp);
    }
    // Pre-processing attributes are written only after the whole chain has accepted its loop
    // counts.
    return setModelSeparateOpAttrs(model);
}

// Writes scale0..scale2 and one tensor_typeN per parent output onto the parent's nyop op. A factor
// that cannot be read skips that scale. The tensor-type read result is not checked, so a failed
// read writes 0. The function always returns true.
bool StreamRunModelOp::setModelSeparateOpAttrs(IModel* model) {
    nyopOp* parent = inOp_->getOp();
    for (int i = 0; i < 3; ++i) {
        uint16_t scaleFactor = 0;
        // The first channel's factor serves all three.
        if (!model->getPreOpCfgScaleFactorByIndex(0, scaleFactor)) continue;
        float scaleF = 0.0f;
        // The factor is held as float16 bits; it is widened to float, then to double for the
        // attribute call.
        nybaseFloat16ToFloat32(scaleFactor, &scaleF);
        const std::string propertyName = "scale" + std::to_string(i);
        nyopSetOpAttr(parent, propertyName.c_str(), nyopDT_FLOAT, nyopPARAM_ELEMENT, static_cast<double>(scaleF));
    }
    const uint32_t count = inOp_->outputCount();
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t tensorType = 0;
        model->getPreOpCfgTensorTypeByIndex(static_cast<int32_t>(i), tensorType);
        const std::string propertyName = "tensor_type" + std::to_string(i);
        nyopSetOpAttr(parent, propertyName.c_str(), nyopDT_INT, nyopPARAM_ELEMENT, static_cast<int>(tensorType));
    }
    return true;
}

}  // namespace nyrt
}  // namespace nyvex
