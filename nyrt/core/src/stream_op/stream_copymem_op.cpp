// stream_copymem_op.cpp - the copy-memory stream op: facts of its run-model
// parent, the tensor copy configuration of the parent's model.
#include <cstdlib>
#include <string>
#include <vector>

#include "model.h"
#include "nyrt_log.h"
#include "stream_op/stream_op.h"
#include "stream_op/tensor_copy_cfg.h"
#include "utils/utils.h"

namespace nyvex {
namespace nyrt {

// Releases the configuration buffer through freeOpCfg, so it lives exactly as long as the op.
StreamCopyMemOp::~StreamCopyMemOp() { freeOpCfg(); }

// The buffer comes from calloc in makeTensorCopyCfg, so it is released with free. Zeroing the
// pointer and size makes the next initOpCfg build a new one, and a second call does nothing
// harmful because free(nullptr) is a no-op.
void StreamCopyMemOp::freeOpCfg() {
    std::free(copyCfg_);
    copyCfg_ = nullptr;
    copyCfgSize_ = 0;
}

// Only a run-model parent counts: with any other parent, or none, the count, size and model
// queries below answer zero, empty or null.
bool StreamCopyMemOp::isValidInOp() { return inOp_ != nullptr && inOp_->typeId() == RUN_MODEL; }

uint32_t StreamCopyMemOp::inputCount() { return isValidInOp() ? inOp_->outputCount() : 0; }

std::vector<uint32_t> StreamCopyMemOp::inputSizes() {
    if (!isValidInOp()) return {};
    return inOp_->outputSizes();
}

uint32_t StreamCopyMemOp::batchSize() { return isValidInOp() ? inOp_->batchSize() : 0; }

// With no run-model parent the list is emptied and true is returned, so an absent parent is not an
// error. Otherwise the parent's output sizes are read (outputs = true), because this op's inputs
// are that op's outputs.
bool StreamCopyMemOp::modelSizes(std::vector<uint64_t>* sizes) {
    auto* parent = isValidInOp() ? dynamic_cast<StreamRunModelOp*>(inOp_) : nullptr;
    if (parent == nullptr) {
        sizes->clear();
        return true;
    }
    return parent->modelSizes(true, sizes);
}

IModel* StreamCopyMemOp::getModel() { return isValidInOp() ? inOp_->getModel() : nullptr; }

// An op with no parent at all counts as live; otherwise the parent decides.
bool StreamCopyMemOp::modelLive() { return inOp_ == nullptr || inOp_->modelLive(); }

// No pool and no size list are passed, so this yields only the device address of the
// configuration.
std::vector<uint64_t> StreamCopyMemOp::getConfigAddressList() { return uploadConfigs(nullptr, nullptr); }

// Builds or reuses the configuration, then copies it to the device. With no configuration the
// result is empty; otherwise it is one address, and sizes, when given, gets one entry: the block
// size reported by the copy.
std::vector<uint64_t> StreamCopyMemOp::uploadConfigs(DeviceBlockPool* pool, std::vector<uint64_t>* sizes) {
    setOpCfg();
    if (copyCfg_ == nullptr) return {};
    uint64_t blockSize = 0;
    const uint64_t address = nyrtCopyDataToDevice(copyCfg_, deviceId(), copyCfgSize_, pool, &blockSize);
    if (sizes != nullptr) sizes->assign(1, blockSize);
    return {address};
}

void StreamCopyMemOp::setOpCfg() {
    initOpCfg();
    // The dump builds long text and a full hex listing, so it runs only when trace logging is on.
    if (nyrtUtilsIsLogLevelEnabled(nybaseLL_TRACE)) dumpOpCfg();
}

// A configuration that is already built is kept, unless the parent's model is dynamic; in that
// case it is freed and rebuilt on every call.
void StreamCopyMemOp::initOpCfg() {
    if (copyCfg_ != nullptr) {
        // A dynamic model may have changed its output shapes since.
        IModel* current = inOp_ != nullptr ? inOp_->getModel() : nullptr;
        // With no parent op or no model there is nothing to rebuild from, so the old configuration
        // stays.
        if (current == nullptr || !current->isDynamic()) return;
        freeOpCfg();
    }
    if (!isValidInOp()) return;
    IModel* model = inOp_->getModel();
    uint32_t count = 0;
    // A failed count read is treated the same as zero outputs and is logged below.
    if (model == nullptr || !model->getOutputCount(count)) count = 0;
    if (count == 0) {
        NYRT_LOG_ERROR("No output for the model.\n");
        return;
    }

    std::vector<tensor_copy_cfg_info_t> infos;
    for (uint32_t j = 0; j < count; ++j) {
        const auto index = static_cast<int32_t>(j);
        DLDataType type{};
        nybaseShape realShape{};
        std::vector<std::vector<int64_t>> coreShapes;
        // An output the model cannot describe now gives no configuration:
        // one without it would leave that output unwritten.
        if (!model->getOutPutDtype(index, type) || !model->getOutputShapeByIndex(index, realShape) ||
            !model->getOutputCoreShapes(index, coreShapes)) {
            NYRT_LOG_ERROR("Op %s: output %u of its model cannot be read; no tensor copy configuration.\n",
                           name().c_str(), j);
            return;
        }
        tensor_copy_cfg_info_t info{};
        // A record that cannot be built ends the loop, and the configuration holds only the
        // outputs before it, so inout_cnt can be smaller than the model's output count.
        if (!buildTensorCopyCfgInfo(index, type, realShape, coreShapes, info)) break;
        infos.push_back(info);
    }
    uint64_t size = 0;
    // If the allocation fails, copyCfg_ stays null and uploadConfigs returns an empty list.
    tensor_copy_cfg_t* cfg = makeTensorCopyCfg(infos, size);
    if (cfg == nullptr) return;
    copyCfg_ = cfg;
    copyCfgSize_ = size;
}

void StreamCopyMemOp::dumpOpCfg() {
    if (copyCfg_ == nullptr) return;
    NYRT_LOG_TRACE("%s\n", describeTensorCopyCfg(copyCfg_, copyCfgSize_).c_str());
    NYRT_LOG_TRACE("%s\n", hexDumpTensorCopyCfg(copyCfg_, copyCfgSize_).c_str());
}

}  // namespace nyrt
}  // namespace nyvex
