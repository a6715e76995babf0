// stream_callback_manager.cpp - subscriptions and output delivery.
#include "stream_callback_manager.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string>

#include "common/raii.h"
#include "nyop_pipeline.h"
#include "nyrt_log.h"
#include "op_dg_node.h"
#include "op_stream_controller.h"
#include "stream/orphan_batches.h"
#include "stream/op_stream_interface.h"
#include "stream_instruction/stream_instruction.h"
#include "utils/forks.h"
#include "utils/singleton.h"
#include "utils/utils.h"

namespace nyvex {
namespace nyrt {

namespace {

constexpr int kRunModelOpType = 2;

// A buffer-mode dataset of the device memory at `addresses`, one data buffer
// each, sized as the argument array allocated it; null (logged, the base
// runtime's code in *failure) on failure.
nybaseDataset datasetOfAddresses(IOpArgument* opArg, const std::vector<uint64_t>& addresses, uint32_t deviceId,
                                 nybaseErr* failure) {
    nybaseDataset dataset = nullptr;
    nybaseErr ret = nybaseCreateDataset(nybaseDM_BUFFER, &dataset);
    if (ret != nybaseER_SUCCESS) {
        NYRT_LOG_ERROR("Failed to call nybaseCreateDataset(mode, &dataset) : %s\n", nyrtErrorText(ret).c_str());
        *failure = ret;
        return nullptr;
    }
    for (uint64_t address : addresses) {
        nybaseDataBuffer buffer = nullptr;
        ret = nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, deviceId},
                                     reinterpret_cast<nybaseDataHandle>(static_cast<uintptr_t>(address)),
                                     opArg->getOutputSize(address), &buffer);
        if (ret == nybaseER_SUCCESS) {
            ret = nybaseAddDatasetBuffer(dataset, buffer);
            if (ret != nybaseER_SUCCESS) nybaseDestroyDataBuffer(buffer);
        }
        if (ret != nybaseER_SUCCESS) {
            NYRT_LOG_ERROR("Failed to call nybaseAddDatasetBuffer(dataset, buffer) : %s\n", nyrtErrorText(ret).c_str());
            nybaseDestroyDatasetAll(dataset);
            *failure = ret;
            return nullptr;
        }
    }
    return dataset;
}

// One report being delivered: the stream, the op, the batch's inputs and
// the status every callback receives.
struct Report {
    StreamCallbackManager* manager;
    IOpStream* stream;
    nyopOp* op;
    uint32_t opUid;
    // The records of the batch's inputs, which the batch carries from
    // submission: a report looks up no stream map for them.
    const std::vector<StreamDataset*>& inputs;
    nyrtCallbackStatus status;
    bool deviceErrorLogged = false;
    // A fork count that changed across a callback call means the callback
    // forked and returned in the child, where this thread is the only one and
    // every lock another thread of the parent held stays held.
    const uint64_t forksBefore = forks();

    // Whether a callback forked and returned in the child: there the delivery
    // touches nothing more (the other subscribers, the other inputs and the
    // batch's bookkeeping are the parent's) and the thread goes back to the
    // card, which ends it.
    bool inForkedChild() const { return forks() != forksBefore; }

    // The report's device is made the delivering thread's current device
    // before every callback call, so that each callback reaches its outputs
    // even when an earlier one made another device current (one that feeds
    // a stage on another device must). A failing set is logged once a report.
    void enterDevice() {
        const nybaseErr ret = nybaseSetDevice(stream->deviceId());
        if (ret != nybaseER_SUCCESS && !deviceErrorLogged) {
            deviceErrorLogged = true;
            NYRT_LOG_ERROR("Failed to make device %u current for the report callbacks of stream %u: %u (%s).\n",
                           stream->deviceId(), stream->id(), ret, nyrtErrorText(ret).c_str());
        }
    }

    // Calls every subscribed callback for one input; `makeOutput(&failure)`
    // builds the output dataset, only when there is a subscriber. An output
    // that cannot be built (the base runtime's code in `failure`, or no
    // memory for the lists it is built from) reaches the callbacks as null
    // with that code as the report's error, never as a success; the other
    // inputs are delivered as usual. An exception of a callback is logged
    // and the next one is called. False once a callback returned in a child
    // it forked.
    template <typename MakeOutput>
    bool deliver(const StreamDataset& sDataset, MakeOutput makeOutput) {
        const std::shared_ptr<const StreamCallbackManager::CallbackList> callbacks =
            manager->getCallbackList(stream->id());
        if (callbacks == nullptr || callbacks->empty()) return true;
        nybaseErr failure = nybaseER_SUCCESS;
        nybaseDataset output = nullptr;
        try {
            output = makeOutput(&failure);
        } catch (const std::bad_alloc&) {
            failure = nybaseER_OUT_OF_MEMORY;
        }
        nyrtCallbackStatus inputStatus = status;
        if (failure != nybaseER_SUCCESS) {
            NYRT_LOG_ERROR("Failed to make the output dataset of op %u for input %u of stream %u: %u (%s).\n", opUid,
                           sDataset.inputId, stream->id(), failure, nyrtErrorText(failure).c_str());
            if (inputStatus.errorCode == 0) inputStatus.errorCode = failure;
        }
        for (const nyrtCallbackTuple& tuple : *callbacks) {
            NYRT_LOG_TRACE("Invoke registered callback, stream id: %d, context id: %d, input id: %d.\n",
                           stream->id(), opUid, sDataset.inputId);
            enterDevice();
            nyrtCallbackStatus callStatus = inputStatus;
            try {
                tuple.callback(op, sDataset.input, output, &callStatus, tuple.userPtr);
            } catch (const std::exception& e) {
                NYRT_LOG_ERROR("A report callback of stream %u threw at input %u: %s\n", stream->id(),
                               sDataset.inputId, e.what());
            }
            if (inForkedChild()) return false;
        }
        return true;
    }

    void deliverLeaf() {
        for (StreamDataset* sDataset : inputs) {
            if (!deliver(*sDataset, [&](nybaseErr* failure) {
                    return stream->takeLeafNodeDataset(opUid, *sDataset, failure);
                })) {
                return;
            }
        }
    }

    // Every input with no output dataset (an op that reports none here), or
    // with `failure` as its error (the outputs could not be listed).
    void deliverWithoutOutput(nybaseErr failure = nybaseER_SUCCESS) {
        for (StreamDataset* sDataset : inputs) {
            if (!deliver(*sDataset, [failure](nybaseErr* out) {
                    *out = failure;
                    return static_cast<nybaseDataset>(nullptr);
                })) {
                return;
            }
        }
    }

    // A run-model op that is not a leaf: its outputs of every loop and batch
    // entry, regrouped into the outputs of each input of the batch.
    void deliverRunModel(IOpArgument* opArg, IStreamOp* streamOp) {
        IStreamOp* inputOp = streamOp == nullptr ? nullptr : streamOp->getInputOp();
        const uint32_t inputNumPerBatch = opArg->inputCount();
        if (inputOp == nullptr || inputNumPerBatch == 0) {
            NYRT_LOG_ERROR("Failed to process output because op %u has no input op.\n", opUid);
            return;
        }
        const uint64_t outputNum =
            static_cast<uint64_t>(inputOp->outputCount() / inputNumPerBatch) * opArg->outputCount();
        std::vector<uint64_t> addresses;
        try {
            for (uint32_t loop = 0; loop < opArg->loopCount(); ++loop) {
                for (uint64_t batch = 0; batch < opArg->batchSize(); ++batch) {
                    const std::vector<uint64_t> outputs = opArg->getOutputs(loop, static_cast<uint32_t>(batch));
                    addresses.insert(addresses.end(), outputs.begin(), outputs.end());
                }
            }
        } catch (const std::bad_alloc&) {
            deliverWithoutOutput(nybaseER_OUT_OF_MEMORY);
            return;
        }
        if (outputNum == 0 || addresses.size() != outputNum * inputs.size()) {
            NYRT_LOG_ERROR("Failed to process output because the %zu outputs of op %u don't fit the %zu inputs of "
                           "its batch.\n",
                           addresses.size(), opUid, inputs.size());
            return;
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            StreamDataset* sDataset = inputs[i];
            const auto first = addresses.begin() + static_cast<std::ptrdiff_t>(i * outputNum);
            const auto last = first + static_cast<std::ptrdiff_t>(outputNum);
            if (!deliver(*sDataset, [&](nybaseErr* failure) {
                    return datasetOfAddresses(opArg, std::vector<uint64_t>(first, last), stream->deviceId(), failure);
                })) {
                return;
            }
        }
    }

    // Any other op: loop i of the argument array belongs to input i.
    void deliverPerLoop(IOpArgument* opArg) {
        if (inputs.size() != opArg->loopCount()) {
            NYRT_LOG_ERROR("Failed to process output because input id num is not equal to Op loop count.\n ");
            return;
        }
        for (uint32_t loop = 0; loop < opArg->loopCount(); ++loop) {
            StreamDataset* sDataset = inputs[loop];
            if (!deliver(*sDataset, [&](nybaseErr* failure) {
                    return datasetOfAddresses(opArg, opArg->getOutputs(loop, 0), stream->deviceId(), failure);
                })) {
                return;
            }
        }
    }
};

}  // namespace

int StreamCallbackManager::registerRuntimeCallback(uint32_t /*streamId*/, uint32_t deviceId) {
    get_output_callback_t record{};
    record.dev_id = deviceId;
    record.func_arg = nullptr;
    record.func_get_output = sdkGetOutputs;
    const int ret = nydevrt_get_output_register(deviceId, &record);
    if (ret != 0) {
        NYRT_LOG_ERROR("Failed to register get output callback, error code is %d.\n", ret);
        return ret;
    }
    std::lock_guard<std::mutex> lock(registeredMutex_);
    registeredDevices_.insert(deviceId);
    return ret;
}

bool StreamCallbackManager::hasRuntimeCallback(uint32_t deviceId) {
    std::lock_guard<std::mutex> lock(registeredMutex_);
    return registeredDevices_.count(deviceId) != 0;
}

void StreamCallbackManager::registerSdkCallback(uint32_t streamId, nyrtStreamReportCallback callback, void* userPtr) {
    ListShard& shard = shardOf(streamId);
    std::lock_guard<std::mutex> lock(shard.mutex);
    std::shared_ptr<const CallbackList>& slot = shard.lists[streamId];
    auto list = slot == nullptr ? std::make_shared<CallbackList>() : std::make_shared<CallbackList>(*slot);
    list->push_back(nyrtCallbackTuple{callback, userPtr});
    slot = std::move(list);
}

void StreamCallbackManager::unregisterSdkCallback(uint32_t streamId, nyrtStreamReportCallback callback,
                                                  void* userPtr) {
    ListShard& shard = shardOf(streamId);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto found = shard.lists.find(streamId);
    if (found == shard.lists.end()) return;
    auto list = std::make_shared<CallbackList>(*found->second);
    const nyrtCallbackTuple tuple{callback, userPtr};
    list->erase(std::remove(list->begin(), list->end(), tuple), list->end());
    found->second = std::move(list);
}

void StreamCallbackManager::removeStream(uint32_t streamId) {
    std::shared_ptr<const CallbackList> dropped;
    ListShard& shard = shardOf(streamId);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto found = shard.lists.find(streamId);
    if (found == shard.lists.end()) return;
    dropped = std::move(found->second);
    shard.lists.erase(found);
}

std::shared_ptr<const StreamCallbackManager::CallbackList> StreamCallbackManager::listOf(uint32_t streamId) {
    ListShard& shard = shardOf(streamId);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto found = shard.lists.find(streamId);
    return found == shard.lists.end() ? nullptr : found->second;
}

std::shared_ptr<const StreamCallbackManager::CallbackList> StreamCallbackManager::getCallbackList(uint32_t streamId) {
    std::shared_ptr<const CallbackList> list = listOf(streamId);
    if (list == nullptr) NYRT_LOG_ERROR("Can't find callback list for stream: %d.\n", streamId);
    return list;
}

bool StreamCallbackManager::hasSubscriber(uint32_t streamId) {
    const std::shared_ptr<const CallbackList> list = listOf(streamId);
    return list != nullptr && !list->empty();
}

bool StreamCallbackManager::process(nyrtOutputId& outputId, IOpStream* stream) {
    outputId.opUid &= nyop::PIPELINE_END_UNMASK;
    const uint32_t opUid = outputId.opUid;
    uint32_t errCode = 0;
    if (outputId.error_code != 0 && nybaseNormalizeErrorCode(outputId.error_code, &errCode) != nybaseER_SUCCESS) {
        errCode = nybaseER_DEVICE_RUN_FAILED;
    }
    // The stream the caller holds: it may have left the registry meanwhile
    // (destroyed from a callback), but it is not deleted before the delivery
    // ends, and its batch must still be recycled.
    if (stream == nullptr) return true;
    const uint32_t datasetId = static_cast<uint32_t>(outputId.dataId);
    const bool isEnd = opUid == stream->endOpUid();

    IRunStreamInstruction* instruction = stream->getRunstreamInstruction(datasetId);
    InstructionArchive* archive = instruction == nullptr ? nullptr : instruction->getInstructionArchive(opUid);
    const bool opOfTheBatch = archive != nullptr && archive->opIr != nullptr;
    // An error is always the batch's last report, whether or not it names
    // an op of the batch: a reset of the device cancels every batch on the
    // card and names none (op 0).
    const bool unnamedFailure = !opOfTheBatch && instruction != nullptr && errCode != 0;
    if (!opOfTheBatch && (!unnamedFailure || opUid != 0)) {
        NYRT_LOG_ERROR(
            "Failed to process output because not find corresponding op argument. datasetId: %d, opUid: %d.\n",
            datasetId, opUid);
    }
    if (!opOfTheBatch && !unnamedFailure) {
        // A batch that is gone was counted down when it went.
        if (instruction != nullptr && isEnd) stream->callbackCount();
        return true;
    }
    // The inputs of a batch that failed without naming an op reach the
    // subscribers as the end op's failed report: the end of their run.
    const uint32_t reportedUid = unnamedFailure ? stream->endOpUid() : opUid;
    if (unnamedFailure) archive = instruction->getInstructionArchive(reportedUid);

    // The list stays with the batch until it is recycled below.
    const std::vector<StreamDataset*>& inputs = instruction->inputs();
    OpDGNode* node = archive == nullptr || archive->opIr == nullptr ? nullptr : archive->opIr->getNode();
    IStreamOp* streamOp = node == nullptr ? nullptr : node->getStreamOp();
    Report report{this, stream, streamOp == nullptr ? nullptr : streamOp->getOp(), reportedUid, inputs,
                  nyrtCallbackStatus{errCode, unnamedFailure || isEnd ? 1u : 0u}};
    try {
        if (stream->isLeafNode(reportedUid)) {
            report.deliverLeaf();
        } else if (unnamedFailure) {
            report.deliverWithoutOutput();
        } else if (archive->opArg == nullptr) {
            NYRT_LOG_ERROR(
                "Failed to process output because not find corresponding op argument. datasetId: %d, opUid: %d.\n",
                datasetId, opUid);
        } else if (archive->opArg->opType() == kRunModelOpType) {
            report.deliverRunModel(archive->opArg, streamOp);
        } else {
            report.deliverPerLoop(archive->opArg);
        }
    } catch (const std::exception& e) {
        NYRT_LOG_ERROR("Catch exception in process thread: %s\n", e.what());
    } catch (...) {
        NYRT_LOG_ERROR("Catch exception in process thread: %s\n", "unknown exception");
    }
    if (report.inForkedChild()) return false;

    if (errCode == 0 && !isEnd) return true;
    if (errCode != 0) {
        NYRT_LOG_ERROR("Recycle stream's memory because of error: %u (%s) \n", errCode, nyrtErrorText(errCode).c_str());
    } else {
        NYRT_LOG_TRACE("Recycle stream's memory\n");
    }
    // Counts down every input of the batch that was counted, whatever the
    // recycling meets.
    stream->finishReportedBatch(datasetId, inputs);
    return true;
}

int sdkGetOutputs(uint32_t /*dev_id*/, get_desc_t* desc, void* /*func_arg*/) {
    if (desc == nullptr) return 0;
    try {
        NYRT_LOG_DEBUG("Get callback from runtime, stream id: %u, stream address: %p, dataset Id: %u, opUid: %u",
                       desc->stream_id, reinterpret_cast<void*>(static_cast<uintptr_t>(desc->stream_addr)),
                       desc->data_id, desc->context_id & nyop::PIPELINE_END_UNMASK);
        nyrtOutputId outputId;
        outputId.streamAddr = desc->stream_addr;
        outputId.streamId = desc->stream_id;
        outputId.opUid = desc->context_id;
        outputId.dataId = desc->data_id;
        outputId.error_code = desc->error_code;
        IOpStream* stream = nullptr;
        const OpStreamController::Delivery delivery = OpStreamController::beginDelivery(outputId.streamId, &stream);
        if (delivery != OpStreamController::Delivery::busy) {
            const bool closing = delivery == OpStreamController::Delivery::closing;
            // The card is done with a batch at its end op's report or at the
            // first error.
            const bool last = (desc->context_id & nyop::PIPELINE_END_MASK) != 0 || desc->error_code != 0;
            const bool orphan = OrphanBatches::reportWithoutStream(outputId.streamId, desc->data_id, last, closing);
            if (closing) {
                NYRT_LOG_WARN("Stream %u is closing, skip result processing.\n", outputId.streamId);
            } else if (orphan) {
                NYRT_LOG_DEBUG("Report of batch %u of destroyed stream %u.\n", desc->data_id, outputId.streamId);
            } else {
                NYRT_LOG_ERROR("Failed to process output because not find stream with id [%d].\n", outputId.streamId);
            }
            return 0;
        }
        // In a child that a callback forked the hold is the parent's, as is
        // everything else of the delivery.
        bool inParent = true;
        raii busy(
            [stream, &inParent] {
                if (inParent) OpStreamController::endDelivery(stream);
            },
            nullptr, true);
        inParent = Singleton<StreamCallbackManager>::getInstance()->process(outputId, stream);
    } catch (const std::exception& e) {
        NYRT_LOG_ERROR("Catch exception in process thread: %s\n", e.what());
    } catch (...) {
        NYRT_LOG_ERROR("Catch exception in process thread: %s\n", "unknown exception");
    }
    return 0;
}

}  // namespace nyrt
}  // namespace nyvex
