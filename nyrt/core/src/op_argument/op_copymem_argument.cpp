// op_copymem_argument.cpp - the copy-memory op's argument array and the
// device memory it owns.
#include "op_argument/op_copymem_argument.h"

#include <algorithm>

#include "model.h"
#include "model_mgr.h"
#include "nydevrt.h"
#include "nyrt_log.h"

namespace nyvex {
namespace nyrt {

namespace {

void* asPtr(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

}  // namespace

OpCopyMemArgument::OpCopyMemArgument(OpIRInstruction* ir, uint32_t datasetId) : BaseOpArgument(ir, datasetId) {}

OpCopyMemArgument::~OpCopyMemArgument() {
    NYRT_LOG_TRACE("Release CopyMemOp argument memory.\n");
    // The configuration copy the array points at: the first dataset's.
    std::vector<OpIRBuffer> rest = irBufferList_;
    if (!rest.empty() && !rest.front().opConfigList.empty()) {
        OpIRBuffer& first = rest.front();
        const uint64_t cfg = first.opConfigList.front();
        first.opConfigList.erase(first.opConfigList.begin());
        // A block of the stream's pool (one with its size recorded) goes back
        // there while it is open; one a reset released goes nowhere.
        const bool sized = !first.opConfigSizes.empty();
        // Without a recorded size no pool is passed, so settleBlock decides with a null pool. A
        // record of address 0 is never freed.
        const bool kept = settleBlock(sized ? pool_.get() : nullptr, DeviceMemory::stream, deviceId_,
                                      sized ? first.opConfigSizes.front() : 0, cfg, first.epoch);
        // Sizes are dropped in step with the record, so the remaining records keep their index
        // pairing with opConfigSizes in releaseIrBuffers.
        if (sized) first.opConfigSizes.erase(first.opConfigSizes.begin());
        if (cfg != 0 && !kept) {
            NYRT_LOG_TRACE("Call nydevrt_free_stream to free CopyMem Op buffer %p.\n", asPtr(cfg));
            const int rc = nydevrt_free_stream(deviceId_, cfg);
            if (rc != 0) {
                NYRT_LOG_ERROR(
                    "Failed to free tensor copy op config memory for dataset id [%d] in DDR. Error code is [%d].\n",
                    static_cast<int>(datasetId_), rc);
            }
        }
    }
    // Only the buffers allocated here; a leaf's are the caller's.
    for (const OwnedBlock& block : ownedBlocks_) {
        // Output buffers are released first; the argument arrays are handled in the next loop.
        if (block.isArray || recycle(block)) continue;
        NYRT_LOG_TRACE("Call nydevrt_free_ddr_share to free output addr: [%p]. op: [%s].\n", asPtr(block.address),
                       opName_.c_str());
        const int rc = nydevrt_free_ddr_share(deviceId_, block.address);
        if (rc != 0) {
            NYRT_LOG_ERROR("Failed to free stream op output memory in device [%d]. Error code is [%d]. op: [%s].\n",
                           static_cast<int>(deviceId_), rc, opName_.c_str());
        }
    }
    for (const OwnedBlock& block : ownedBlocks_) {
        if (!block.isArray || recycle(block)) continue;
        NYRT_LOG_TRACE("Call nydevrt_free_stream to free CopyMemOp args address %p.\n", asPtr(block.address));
        const int rc = nydevrt_free_stream(deviceId_, block.address);
        if (rc != 0) {
            NYRT_LOG_ERROR(
                "Failed to tensor copy op argument array memory for dataset id [%d] in DDR. Error code is [%d].\n",
                static_cast<int>(datasetId_), rc);
        }
    }
    // The other datasets' configuration copies.
    releaseIrBuffers(rest, true, deviceId_, datasetId_, opName_, nullptr, pool_.get());
    // Emptied so the base destructor, which runs next, finds nothing left to release a second
    // time.
    irBufferList_.clear();
    ownedBlocks_.clear();
}

bool OpCopyMemArgument::buildOpArgArray(IOpArgument* inputOpArg, std::vector<OpIRBuffer>& irBufferList,
                                        std::vector<uint64_t> outputAddress) {
    adoptIrBuffers(irBufferList);
    // Every configuration entry of the array points at the first dataset's first record, so that
    // record must exist and be nonzero.
    if (irBufferList.empty() || irBufferList.front().opConfigList.empty() ||
        irBufferList.front().opConfigList.front() == 0 || inputOpArg == nullptr) {
        return false;
    }
    uint32_t batch = 0;
    uint32_t count = 0;
    // A model released since the build is not asked anything.
    IModel* model = opIR_->liveModel();
    // Without a live model the batch and count stay 0. In that case the expected output count is
    // 0, and any caller-supplied addresses then fail the size check.
    if (model != nullptr && (!model->getBatchSize(batch) || !model->getOutputCount(count))) {
        // No count is taken for 0: an array of none would run and write nothing.
        NYRT_LOG_ERROR("Failed to build CopyMem op argument because the model of op %s cannot tell its counts.\n",
                       opName_.c_str());
        return false;
    }
    // Inputs and outputs share the model's output count, and there is exactly one configuration
    // entry per loop.
    header_.batchSize = batch;
    header_.inputCount = count;
    header_.outputCount = count;
    header_.configCount = header_.loopCount;
    const uint32_t loops = header_.loopCount;
    argPointersInDdr_.insert(argPointersInDdr_.end(), header_.configCount, irBufferList.front().opConfigList.front());

    const std::vector<uint64_t> outputs = getOutputArgs(outputAddress);
    // One address per output, per loop and sample. For example, 2 outputs, 3 loops and a batch of
    // 4 need 24 addresses.
    const uint64_t expected = static_cast<uint64_t>(count) * loops * batch;
    if (outputs.size() != expected) {
        NYRT_LOG_ERROR("Mismatch output address count, expected %u but %u is specified.\n",
                       static_cast<unsigned>(expected), static_cast<unsigned>(outputs.size()));
        return false;
    }
    // The card would write to address 0.
    const auto empty = std::find(outputs.begin(), outputs.end(), 0u);
    if (empty != outputs.end()) {
        NYRT_LOG_ERROR("No output buffer for CopyMem op output %u.\n",
                       static_cast<unsigned>(count == 0 ? 0 : (empty - outputs.begin()) % count));
        return false;
    }

    // For each (loop, sample) run the array gets its count inputs, then the next count output
    // addresses, taken in order.
    auto next = outputs.begin();
    for (uint32_t loop = 0; loop < loops; ++loop) {
        for (uint32_t sample = 0; sample < batch; ++sample) {
            const std::vector<uint64_t> inputs = inputOpArg->getOutputs(loop, sample);
            // The array is read by the header's counts: a short group would shift every later entry.
            if (inputs.size() != count) {
                NYRT_LOG_ERROR(
                    "Failed to build op argument because input count of current op mismatch with output count of "
                    "input op.\n");
                return false;
            }
            argPointersInDdr_.insert(argPointersInDdr_.end(), inputs.begin(), inputs.end());
            argPointersInDdr_.insert(argPointersInDdr_.end(), next, next + count);
            next += count;
        }
    }

    // The same sizing as placeArray: one word per entry plus three.
    const uint64_t size = (argPointersInDdr_.size() + 3) * 8;
    uint64_t address = 0;
    bool fromCard = false;
    const int rc = allocate(DeviceMemory::stream, size, true, &address, &fromCard);
    if (rc != 0) {
        NYRT_LOG_ERROR("Failed to allocate stream memory for CopyMem op argument array in device. rc=%u.\n",
                       static_cast<unsigned>(rc));
        return false;
    }
    if (fromCard) {
        NYRT_LOG_DEBUG("[nyrt:] Allocated stream memory for CopyMem op argument array in device, address=%p, size=%lu.\n",
                       asPtr(address), static_cast<unsigned long>(size));
    }
    argsAddr_ = address;
    if (argsAddr_ == 0) {
        NYRT_LOG_ERROR("Failed to generate CopyMem op argument array.\n");
        return false;
    }
    // An array the card did not receive whole would run on whatever the
    // block held before: the build fails instead.
    return uploadArgsToDevice();
}

// Caller-supplied addresses are kept and returned unchanged. Otherwise one buffer is allocated for
// each output of each run. A missing model, an unknown or non-positive size, or a failed
// allocation each add a 0, so the length stays runs * outputCount and the zero check in the build
// rejects it.
std::vector<uint64_t> OpCopyMemArgument::getOutputArgs(std::vector<uint64_t>& outputAddress) {
    outputAddrs_ = outputAddress;
    if (!outputAddrs_.empty()) return outputAddrs_;
    IModel* model = opIR_->liveModel();
    const bool live = model != nullptr;
    // Runs across all loops and samples. For example, batch 2 over 3 loops gives 6 runs.
    const uint64_t runs = static_cast<uint64_t>(header_.batchSize) * header_.loopCount;
    for (uint64_t run = 0; run < runs; ++run) {
        for (uint32_t j = 0; j < header_.outputCount; ++j) {
            int64_t size = 0;
            if (!live || !model->getOutPutSizeByIndex(static_cast<int32_t>(j), size) || size <= 0) {
                outputAddrs_.push_back(0);
                continue;
            }
            uint64_t address = 0;
            bool fromCard = false;
            // Going through allocate records each block in ownedBlocks_, so the destructor
            // releases it even when the build later fails.
            const int rc = allocate(DeviceMemory::ddrShare, static_cast<uint64_t>(size), false, &address, &fromCard);
            if (rc != 0 || address == 0) {
                NYRT_LOG_ERROR("Failed to allocate memory (%lu bytes) in device %u. rc=%u\n",
                               static_cast<unsigned long>(size), deviceId_, static_cast<unsigned>(rc));
                outputAddrs_.push_back(0);
                continue;
            }
            if (fromCard) {
                NYRT_LOG_TRACE("[nyrt]: Malloc DDR buffer. Address: %p, size is %d, in op [nyopCopyMem].\n",
                               asPtr(address), static_cast<int>(size));
            }
            // Sizes of the buffers delivered when the op's outputs are reported.
            address2SizeDict_[address] = static_cast<uint64_t>(size);
            outputAddrs_.push_back(address);
        }
    }
    return outputAddrs_;
}

}  // namespace nyrt
}  // namespace nyvex
