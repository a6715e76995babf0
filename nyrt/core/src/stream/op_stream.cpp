// op_stream.cpp - the run side of the op stream: batching of inputs into
// run-stream instructions, synchronous and asynchronous starts, recycling,
// pending count and synchronisation, busy and closing, release, output
// datasets and the leaf datasets handed to report callbacks.
//
// Locks: streamLock_ before the maps' own locks. submitLock_ is never taken
// while streamLock_ is held: a complete batch takes its start ticket under
// streamLock_ and waits for its turn after releasing it, so a start may wait
// for the device's reports, which need streamLock_. Ownership of batches,
// holds and waits: nyrt/CONCURRENCY.md.
#include "stream/op_stream.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <set>
#include <cstdlib>
#include <string>

#include "common/locks_held.h"
#include "model.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nyrt_log.h"
#include "op_argument/op_base_argument.h"
#include "stream/dataset_id.h"
#include "stream/orphan_batches.h"
#include "stream_callback_manager.h"
#include "stream_instruction/stream_instruction.h"
#include "stream_op/stream_op.h"
#include "stream_op/stream_op_interface.h"
#include "utils/singleton.h"
#include "utils/utils.h"

namespace nyvex {
namespace nyrt {

namespace {

constexpr uint32_t kRunModelOpType = 2;

std::string joinIds(const std::vector<uint32_t>& ids) {
    std::string text;
    for (uint32_t id : ids) {
        if (!text.empty()) text += ", ";
        text += std::to_string(id);
    }
    return text;
}

// The stream whose report the calling thread delivers (null: none).
thread_local OpStream* tlsDelivering = nullptr;

}  // namespace

void reset(IRunStreamInstruction** instruction) {
    if (instruction == nullptr) return;
    freeBatch(*instruction);
    *instruction = nullptr;
}

OpStream::~OpStream() {
    destroy();
    release();
    if (waitEvent_ != nullptr) nybaseDestroyEvent(waitEvent_);
    waitEvent_ = nullptr;
}

// ---- output registration and datasets ----

nyrtErr OpStream::registerOpGetOutput(nyopOp* op) {
    if (isBuilt_) return nyrtER_STREAM_BUILT;
    OpDGNode* node = graph_ == nullptr ? nullptr : graph_->findNode(nyopOpUid(op));
    if (node == nullptr || node->getStreamOp() == nullptr) return nyrtER_OP_NOT_IN_STREAM;
    node->getStreamOp()->markGetOutputFlag();
    return 0;
}

nyrtErr OpStream::requestOutputDataset(nybaseDataset* dataset) {
    if (!isBuilt_) return nyrtER_STREAM_NOT_BUILT;
    if (!partsLive(PartsUse::request)) return nyrtER_INVALID_PARAM;
    // Each buffer gets the size its output has now (a dynamic model's
    // outputs follow its input shapes).
    std::vector<uint64_t> sizes;
    {
        std::lock_guard<std::recursive_mutex> lock(streamLock_);
        if (!outputSizesInForce(&sizes)) return nyrtER_INVALID_PARAM;
    }
    if (!createOutputDatasetWithBuffer(leafNodeIRs_, sizes, dataset)) return nyrtER_INVALID_PARAM;
    return 0;
}

bool createOutputDatasetWithBuffer(const std::vector<OpIRInstruction*>& outputIRs, nybaseDataset* outputDataset) {
    std::vector<uint64_t> sizes;
    for (OpIRInstruction* ir : outputIRs) {
        for (uint32_t j = 0; j < ir->outputCount; ++j) sizes.push_back(j < ir->outputSizes.size() ? ir->outputSizes[j] : 0);
    }
    return createOutputDatasetWithBuffer(outputIRs, sizes, outputDataset);
}

bool createOutputDatasetWithBuffer(const std::vector<OpIRInstruction*>& outputIRs, const std::vector<uint64_t>& sizes,
                                   nybaseDataset* outputDataset) {
    if (outputDataset == nullptr) return false;
    *outputDataset = nullptr;
    nybaseDataset dataset = nullptr;
    if (nybaseCreateDataset(nybaseDM_BUFFER, &dataset) != 0) return false;
    const nybaseDeviceInfo info{nybaseDE_NYDEV, outputIRs.empty() ? 0u : outputIRs.front()->deviceId};
    std::vector<nybaseDataHandle> memory;
    bool ok = true;
    size_t next = 0;
    for (OpIRInstruction* ir : outputIRs) {
        for (uint32_t j = 0; ok && j < ir->outputCount; ++j) {
            const uint64_t size = next < sizes.size() ? sizes[next] : 0;
            ++next;
            nybaseDataHandle address = nullptr;
            if (nybaseMalloc(size, &address) != 0) {
                ok = false;
                break;
            }
            memory.push_back(address);
            NYRT_LOG_TRACE("[nyrt]: Malloc DDR buffer for output. Address: %p, size is %d, in op [%s].\n", address,
                           static_cast<int>(size), ir->opName.c_str());
            nybaseDataBuffer buffer = nullptr;
            if (nybaseCreateDataBuffer(info, address, size, &buffer) != 0) {
                ok = false;
                break;
            }
            if (nybaseAddDatasetBuffer(dataset, buffer) != 0) {
                nybaseDestroyDataBuffer(buffer);
                ok = false;
            }
        }
        if (!ok) break;
    }
    if (!ok) {
        NYRT_LOG_ERROR("Failed to create the output dataset of a stream.\n");
        nybaseDestroyDatasetAll(dataset);
        for (nybaseDataHandle address : memory) nybaseFree(address);
        return false;
    }
    *outputDataset = dataset;
    return true;
}

namespace {

// Appends element `index` of `from` (a tensor or a data buffer) to `to`; a
// failure is logged, when `log`, with the text of the call that failed, and
// its code returned.
template <typename Element>
nybaseErr appendElement(nybaseDataset from, int32_t index, nybaseDataset to,
                        nybaseErr (*get)(nybaseDataset, int32_t, Element*), nybaseErr (*add)(nybaseDataset, Element),
                        const char* getFailure, const char* addFailure, bool log) {
    Element element = nullptr;
    nybaseErr ret = get(from, index, &element);
    if (ret != 0) {
        if (log) NYRT_LOG_ERROR(getFailure, nyrtErrorText(ret).c_str());
        return ret;
    }
    ret = add(to, element);
    if (ret != 0 && log) NYRT_LOG_ERROR(addFailure, nyrtErrorText(ret).c_str());
    return ret;
}

// Adds element `index` of a dataset read into `view` to `to` (of `mode`).
nybaseErr addViewElement(const DatasetView& view, size_t index, nybaseDatasetMode mode, nybaseDataset to) {
    if (index >= view.elements.size()) return nybaseER_INDEX_OUT_OF_RANGE;
    void* handle = view.elements[index].handle;
    return mode == nybaseDM_TENSOR ? nybaseAddDatasetTensor(to, static_cast<nybaseTensor>(handle))
                                   : nybaseAddDatasetBuffer(to, static_cast<nybaseDataBuffer>(handle));
}

}  // namespace

nybaseDataset OpStream::getLeafNodeDataset(uint32_t uid, nybaseDataset outputDataset) {
    return makeLeafNodeDataset(uid, outputDataset, nullptr, true);
}

nybaseDataset OpStream::makeLeafNodeDataset(uint32_t uid, nybaseDataset outputDataset, const DatasetView* view,
                                            bool log, nybaseErr* failure) {
    auto failed = [failure](nybaseErr code) {
        if (failure != nullptr) *failure = code;
        return static_cast<nybaseDataset>(nullptr);
    };
    nybaseDatasetMode mode = view != nullptr ? view->mode : nybaseDM_BUFFER;
    nybaseErr ret = view != nullptr ? static_cast<nybaseErr>(nybaseER_SUCCESS) : nybaseGetDatasetMode(outputDataset, &mode);
    if (ret != 0) {
        if (log) {
            NYRT_LOG_ERROR("Failed to call nybaseGetDatasetMode(outputDataset, &mode) : %s\n",
                           nyrtErrorText(ret).c_str());
        }
        return failed(ret);
    }
    nybaseDataset dataset = nullptr;
    ret = nybaseCreateDataset(mode, &dataset);
    if (ret != 0) {
        if (log) NYRT_LOG_ERROR("Failed to call nybaseCreateDataset(mode, &dataset) : %s\n", nyrtErrorText(ret).c_str());
        return failed(ret);
    }
    int32_t offset = 0;
    for (OpIRInstruction* ir : leafNodeIRs_) {
        for (uint32_t j = 0; ir->uid == uid && j < ir->outputCount; ++j) {
            const int32_t index = offset + static_cast<int32_t>(j);
            ret = view != nullptr ? addViewElement(*view, static_cast<size_t>(index), mode, dataset)
                  : mode == nybaseDM_TENSOR
                      ? appendElement<nybaseTensor>(
                            outputDataset, index, dataset, nybaseGetDatasetTensor, nybaseAddDatasetTensor,
                            "Failed to call nybaseGetDatasetTensor(outputDataset, offset + j, &tensor) : %s\n",
                            "Failed to call nybaseAddDatasetTensor(dataset, tensor) : %s\n", log)
                      : appendElement<nybaseDataBuffer>(
                            outputDataset, index, dataset, nybaseGetDatasetBuffer, nybaseAddDatasetBuffer,
                            "Failed to call nybaseGetDatasetBuffer(outputDataset, offset + j, &buffer) : %s\n",
                            "Failed to call nybaseAddDatasetBuffer(dataset, buffer) : %s\n", log);
            if (ret != 0) {
                // The new dataset record goes (not the caller's elements it lists).
                nybaseDestroyDataset(dataset);
                return failed(ret);
            }
        }
        offset += static_cast<int32_t>(ir->outputCount);
    }
    return dataset;
}

void OpStream::prepareLeafOutputs(StreamDataset& record, const Submission& sub) {
    // Made here, on the submitting thread, the datasets are ready when the
    // reports come: the card's thread reaches the callbacks sooner.
    if (!Singleton<StreamCallbackManager>::getInstance()->hasSubscriber(streamId_)) return;
    record.leafOutputs.reserve(leafNodeIRs_.size());
    // The copy lists the caller's elements, as read into the view.
    const DatasetView* view = sub.viewed ? &sub.outputView : nullptr;
    for (OpIRInstruction* ir : leafNodeIRs_) {
        record.leafOutputs.push_back(makeLeafNodeDataset(ir->uid, record.output, view, false));
    }
}

nybaseDataset OpStream::takeLeafNodeDataset(uint32_t uid, StreamDataset& record, nybaseErr* failure) {
    for (size_t k = 0; k < leafNodeIRs_.size() && k < record.leafOutputs.size(); ++k) {
        if (leafNodeIRs_[k]->uid != uid || record.leafOutputs[k] == nullptr) continue;
        nybaseDataset prepared = record.leafOutputs[k];
        record.leafOutputs[k] = nullptr;
        return prepared;
    }
    return makeLeafNodeDataset(uid, record.output, nullptr, true, failure);
}

// ---- runs ----

uint32_t OpStream::nextInputSeq() { return ++inputSeq_; }

OpStream::Submission::Submission(nybaseDataset in, nybaseDataset out) : input(in), output(out) {
    // Read once here; a dataset that cannot be read whole is read again,
    // step by step, by each check, which logs what failed.
    viewed = nyrtReadDatasetView(in, &inputView) && nyrtReadDatasetView(out, &outputView);
    if (!viewed) return;
    for (const DatasetView::Element& e : inputView.elements) inputArray.push_back(e.address);
    for (const DatasetView::Element& e : outputView.elements) outputArray.push_back(e.address);
}

bool OpStream::outputOnDevice(const Submission& sub) {
    bool onDevice = true;
    if (!sub.viewed) {
        onDevice = nyrtCheckDatasetMemoryType(sub.output, nybaseDE_NYDEV);
    } else {
        for (const DatasetView::Element& e : sub.outputView.elements) {
            if (e.info.dev == nybaseDE_NYDEV) continue;
            NYRT_LOG_ERROR("Find non %s memory dataset.", "nybaseDE_NYDEV");
            onDevice = false;
            break;
        }
    }
    if (!onDevice) NYRT_LOG_ERROR("Failed to run stream because output dataset's memory is not device memory.\n");
    return onDevice;
}

bool OpStream::acceptSubmission(bool async, Submission& sub) {
    if (!outputOnDevice(sub)) return false;
    if (isDeliveringThread()) {
        NYRT_LOG_ERROR("Failed to run stream %d from its own report callback.\n", streamId_);
        return false;
    }
    if (!isBuilt_) {
        NYRT_LOG_ERROR("Failed to run stream %d because it has not been built before.\n", streamId_);
        return false;
    }
    // A delivery in progress is no reason to wait: the stream lock keeps the
    // batches consistent.
    if (async && waiters_ != 0) {
        NYRT_LOG_INFO("Run stream: waiting=%s", "true");
        return false;
    }
    if (!sub.viewed) {
        sub.inputArray = nyrtGetDatasetDataAddrs(sub.input);
        sub.outputArray = nyrtGetDatasetDataAddrs(sub.output);
    }
    if (sub.outputArray.size() != streamLeafNodeOutputCount_) {
        NYRT_LOG_ERROR("Failed to run stream %d because output datasets is not incomplete.\n", streamId_);
        return false;
    }
    return true;
}

void OpStream::discardBatch(IRunStreamInstruction* batch) {
    if (batch == nullptr) return;
    if (isDeliveringThread()) {
        try {
            retired_.push_back(batch);
            return;
        } catch (const std::bad_alloc&) {
            // No room to park it: the delivery frees it itself.
        }
    }
    freeBatch(batch);
}

void OpStream::freeRetiredBatches() {
    // The list swaps with this thread's own: both keep their capacity.
    thread_local std::vector<IRunStreamInstruction*> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(streamLock_);
        if (retired_.empty()) return;
        taken.swap(retired_);
    }
    for (IRunStreamInstruction* batch : taken) freeBatch(batch);
    taken.clear();
}

nyrtErr OpStream::addToBatch(StreamDataset* record, Submission& sub, IRunStreamInstruction** complete,
                             uint64_t* ticket) {
    // What the card's thread parked goes back first, so this input can reuse it.
    freeRetiredBatches();
    // Over static models, the input is admitted and its records uploaded
    // under admitLock_ alone (the ops' upload is one exchange per op, which
    // one submission at a time makes), so streamLock_, which the card's
    // thread needs for every batch it reports, is held only to join the
    // batch. A dynamic model takes each input's shapes: then everything
    // happens under streamLock_, and, as the model is shared by every stream
    // over it, under its input lock.
    std::unique_lock<std::mutex> admitting(admitLock_, std::defer_lock);
    std::unique_lock<std::recursive_mutex> lock(streamLock_, std::defer_lock);
    std::optional<LocksHeld> shapes;
    if (dynamicModel_) {
        lock.lock();
        shapes.emplace(dynamicInputLocks_);
    } else {
        admitting.lock();
    }
    if (admitInput(sub) != 0) {
        // Refused before it joined: the open batch stays as it was.
        freeRecord(record);
        return nyrtER_RUN_STREAM;
    }
    std::vector<OpIRBuffer> uploads;
    if (!dynamicModel_) {
        uploads.reserve(irStream_.size());
        for (size_t k = 1; k < irStream_.size(); ++k) uploads.push_back(irStream_[k]->uploadForInput(blockPool_.get()));
        admitting.unlock();
        lock.lock();
    }
    datasetMap_[record->inputId] = record;
    if (record->counted) ++waitHandleCount_;
    nyrtErr ret = generateRunStreamInstruction(record->inputId, sub.inputArray.data(), sub.inputArray.size(),
                                               sub.outputArray.data(), sub.outputArray.size(),
                                               dynamicModel_ ? nullptr : &uploads);
    // Uploads no batch took (a refusal before the input joined one).
    releaseUploads(uploads);
    if (ret == 0 && dynamicModel_ && !buildBatch(curRunStream_)) ret = nyrtER_BUILD_INSTRUCTION;
    if (ret == nyrtER_WAIT_MORE_INPUT) return ret;
    if (ret != 0) {
        dropOpenBatch(record->inputId);
        NYRT_LOG_ERROR("Failed to run stream %d because fail to generate stream instruction.\n", streamId_);
        return nyrtER_RUN_STREAM;
    }
    // Complete and detached: no other submission can add to it; it stays
    // recorded in the maps until it is recycled.
    *complete = curRunStream_;
    curRunStream_ = nullptr;
    if (ticket != nullptr) *ticket = nextStartTicket_++;
    return 0;
}

bool OpStream::buildBatch(IRunStreamInstruction* batch) {
    if (!batch->build()) return false;
    // Only a built batch has instructions to dump.
    if (std::getenv("NYSTREAM_PIPELINE") != nullptr) batch->print();
    return true;
}

void OpStream::releaseUploads(std::vector<OpIRBuffer>& uploads) {
    for (size_t k = 0; k < uploads.size() && k + 1 < irStream_.size(); ++k) {
        OpIRInstruction& ir = *irStream_[k + 1];
        releaseIrBuffers({uploads[k]}, ownsConfigRecords(ir.opType), ir.deviceId, 0, ir.opName, &ir,
                         blockPool_.get());
    }
    uploads.clear();
}

void OpStream::passTurn(uint64_t ticket) {
    {
        std::unique_lock<std::mutex> turn(submitLock_);
        submitTurn_.wait(turn, [&] { return startTurn_ == ticket; });
        ++startTurn_;
    }
    submitTurn_.notify_all();
}

nyrtErr OpStream::joinBatch(StreamDataset* record, Submission& sub, IRunStreamInstruction** complete,
                            uint64_t* ticket) {
    const InputId inputId = record->inputId;
    const nyrtErr ret = addToBatch(record, sub, complete, ticket);
    if (ret != 0 || dynamicModel_) return ret;
    // The batch is detached: it is built without the stream lock, so the
    // card's thread delivering this stream's reports does not wait for it.
    if (buildBatch(*complete)) return 0;
    {
        std::lock_guard<std::recursive_mutex> lock(streamLock_);
        dropBatch((*complete)->datesetId(), *complete, inputId);
    }
    *complete = nullptr;
    NYRT_LOG_ERROR("Failed to run stream %d because fail to generate stream instruction.\n", streamId_);
    if (ticket != nullptr) passTurn(*ticket);
    return nyrtER_RUN_STREAM;
}

nyrtErr OpStream::run(nybaseDataset input, nybaseDataset output, uint32_t timeout) {
    Submission sub(input, output);
    if (!acceptSubmission(false, sub)) return nyrtER_RUN_STREAM;
    const InputId inputSeq = nextInputSeq();
    IRunStreamInstruction* batch = nullptr;
    // No start ticket: a synchronous run does not queue on the device.
    const nyrtErr ret =
        joinBatch(new StreamDataset{inputSeq, input, output, false, false, {}}, sub, &batch, nullptr);
    if (ret != 0) return ret;

    const uint32_t datasetId = batch->datesetId();
    uint32_t error = 0;
    const int result =
        nydevrt_run_stream_sync(deviceId_, static_cast<uint32_t>(batch->address()), timeout, &error);
    uint32_t code = 0;
    if (error != 0 && nybaseNormalizeErrorCode(error, &code) != 0) code = error;

    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    if (result != 0 || code != 0) {
        NYRT_LOG_ERROR("Failed to run stream sync, returned: %d, error: %u (%s).\n", result, code,
                       nyrtErrorText(code).c_str());
        dropBatch(datasetId, batch, 0);
        return nyrtER_RUN_STREAM;
    }
    // The device has written the outputs into the callers' output datasets;
    // asynchronous inputs that joined this batch are done as well.
    retireBatch(datasetId, batch, 0, true);
    return 0;
}

nyrtErr OpStream::runAsync(nybaseDataset input, nybaseDataset output) {
    Submission sub(input, output);
    if (!acceptSubmission(true, sub)) return nyrtER_RUN_STREAM;
    const InputId inputSeq = nextInputSeq();
    nybaseDataset clone = sub.viewed ? nyrtCloneDatasetView(sub.outputView) : nyrtCloneDataset(output);
    if (clone == nullptr) return nyrtER_RUN_STREAM;
    auto* record = new StreamDataset{inputSeq, input, clone, true, true, {}};
    prepareLeafOutputs(*record, sub);
    IRunStreamInstruction* batch = nullptr;
    uint64_t ticket = 0;
    const nyrtErr ret = joinBatch(record, sub, &batch, &ticket);
    if (ret != 0) return ret;

    // Started outside the stream lock, because its reports may arrive before
    // the start returns; the batch is not touched once it is started.
    run_stream_t start{};
    start.dev = deviceId_;
    start.pid = 0;
    start.stream_id = streamId_;
    start.data_id = batch->datesetId();
    start.stream_addr = static_cast<uint32_t>(batch->address());
    int result = 0;
    {
        std::unique_lock<std::mutex> turn(submitLock_);
        submitTurn_.wait(turn, [&] { return startTurn_ == ticket; });
        // Numbered before the card has it: a device synchronisation that
        // begins from now on does not wait for it if its stream goes.
        batch->setStart(OrphanBatches::nextStart());
        result = nydevrt_run_stream(deviceId_, &start);
        ++startTurn_;
    }
    submitTurn_.notify_all();

    if (result != 0) {
        NYRT_LOG_ERROR("Failed to invoke nydevrt_run_stream, error code is %d.\n", result);
        std::lock_guard<std::recursive_mutex> lock(streamLock_);
        dropBatch(start.data_id, nullptr, 0);
        return nyrtER_RUN_STREAM;
    }
    NYRT_LOG_DEBUG("Run stream async, input id - [%d], dataset id - [%d], device id - [%d], stream id - [%d].\n",
                   inputSeq, start.data_id, deviceId_, streamId_);
    return 0;
}

nyrtErr OpStream::generateRunStreamInstruction(uint32_t inputDataId, uint64_t* inputs, uint64_t inputCount,
                                               uint64_t* outputs, uint64_t outputCount,
                                               std::vector<OpIRBuffer>* uploaded) {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    IRunStreamInstruction* known = nullptr;
    if (inputIdToRunStreamInstructionDict_.tryGet(inputDataId, &known)) {
        NYRT_LOG_ERROR("Repeated inputDataId for stream %d.\n", streamId_);
        return nyrtER_GENERATE_INSTRUCTION;
    }
    if (irStream_.empty()) return nyrtER_GENERATE_INSTRUCTION;
    if (inputCount != irStream_.front()->inputCount) {
        NYRT_LOG_ERROR("Input count mismatch with stream's allowed input count. \n");
        return nyrtER_GENERATE_INSTRUCTION;
    }
    if (curRunStream_ == nullptr) {
        curRunStream_ = createRunStreamInstruction(DatasetId::generateId(), irStream_, deviceId_, blockPool_);
    }

    // A dynamic model took this input's shapes when the input was admitted.
    if (!curRunStream_->setInOutputData(inputs, inputCount, outputs, outputCount, uploaded)) {
        return nyrtER_GENERATE_INSTRUCTION;
    }

    const nyrtErr ret = curRunStream_->isReady() ? 0 : nyrtER_WAIT_MORE_INPUT;

    const uint32_t datasetId = curRunStream_->datesetId();
    inputIdToRunStreamInstructionDict_[inputDataId] = curRunStream_;
    {
        auto guard = datasetIdToInputIdListDict_.write_guard();
        datasetIdToInputIdListDict_[datasetId].push_back(inputDataId);
    }
    curRunStream_->addInput(getDatasets(inputDataId));
    // The batch's entry is made by its first input; later inputs find it.
    if (liveBatches_.insert(datasetId).second) datasetIdToStreamInstructionDict_[datasetId] = curRunStream_;
    return ret;
}

bool OpStream::partsLive(PartsUse use) {
    static const char* const kActions[] = {"build", "run", "request an output dataset of"};
    const char* action = kActions[static_cast<int>(use)];
    auto live = [&](OpDGNode* node) {
        IStreamOp* op = node == nullptr ? nullptr : node->getStreamOp();
        if (op == nullptr) return true;
        if (op->opDestroyed()) {
            // Named as it joined the graph: the op is gone.
            NYRT_LOG_ERROR("Failed to %s stream %d because op %s (uid %u) is destroyed.\n", action, streamId_,
                           op->name().c_str(), op->uid());
            return false;
        }
        if (op->modelLive()) return true;
        NYRT_LOG_ERROR("Failed to %s stream %d because the model of op %s is destroyed.\n", action, streamId_,
                       op->name().c_str());
        return false;
    };
    if (use == PartsUse::build) return graph_ == nullptr || std::all_of(graph_->begin(), graph_->end(), live);
    return std::all_of(irStream_.begin(), irStream_.end(), [&](OpIRInstruction* ir) { return live(ir->getNode()); });
}

nyrtErr OpStream::updateDynamicModel() {
    for (size_t k = 1; k < irStream_.size(); ++k) {
        OpIRInstruction* ir = irStream_[k];
        if (ir->opType != kRunModelOpType || ir->getNode() == nullptr) continue;
        IStreamOp* op = ir->getNode()->getStreamOp();
        IModel* model = op == nullptr ? nullptr : op->getModel();
        if (model == nullptr || !model->isDynamic()) continue;
        IStreamOp* inOp = op->getInputOp();
        if (inOp == nullptr) continue;
        const std::vector<nyrtShape> shapes = inOp->getOutputShapes();
        for (const nyrtShape& shape : shapes) {
            if (shape.ndims != 4) {
                NYRT_LOG_ERROR("Wrong input Op's shapes, op name is %s. \n", inOp->name().c_str());
                return nyrtER_RUN_STREAM;
            }
        }
        uint32_t batchSize = 0;
        if (!model->getBatchSize(batchSize)) {
            NYRT_LOG_ERROR("Can't get batch size of model. \n");
            return nyrtER_RUN_STREAM;
        }
        if (!model->setInputShape(shapes)) {
            NYRT_LOG_ERROR("Failed to set input Shape for dynamic shape model.\n");
            return nyrtER_RUN_STREAM;
        }
        if (!model->setBatchSize(batchSize)) {
            NYRT_LOG_ERROR("Failed to set batch size for dynamic shape model.\n");
            return nyrtER_RUN_STREAM;
        }
    }
    return 0;
}

// ---- admission of an input ----

namespace {

// One element (a data buffer or a tensor) of a dataset as a submission sees it.
struct ElementFacts {
    nybaseDeviceInfo info{};
    uint64_t size = 0;
};

// Device info and byte size of element `index`; false when the base runtime
// refuses either.
bool elementFacts(nybaseDataset dataset, bool tensors, uint32_t index, ElementFacts* facts) {
    const int32_t i = static_cast<int32_t>(index);
    if (tensors) {
        nybaseTensor tensor = nullptr;
        return nybaseGetDatasetTensor(dataset, i, &tensor) == 0 && nybaseGetTensorDeviceInfo(tensor, &facts->info) == 0 &&
               nybaseGetTensorSize(tensor, &facts->size) == 0;
    }
    nybaseDataBuffer buffer = nullptr;
    return nybaseGetDatasetBuffer(dataset, i, &buffer) == 0 && nybaseGetDataBufferDeviceInfo(buffer, &facts->info) == 0 &&
           nybaseGetDataBufferSize(buffer, &facts->size) == 0;
}

// The sizes a stream op has now, widened. A run-model or copy-memory op
// over a static model keeps the sizes the build read (a static model's
// per-sample sizes do not change): `built` is used, and no model is asked.
// Over a dynamic model they come from the model, checked to fit the stream's
// 32-bit sizes; any other op answers from its settings.
bool sizesInForce(IStreamOp* op, const std::vector<uint32_t>& built, bool outputs, std::vector<uint64_t>* sizes) {
    auto* runModel = dynamic_cast<StreamRunModelOp*>(op);
    auto* copyMem = dynamic_cast<StreamCopyMemOp*>(op);
    if (runModel != nullptr || copyMem != nullptr) {
        IModel* model = op->getModel();
        if (model == nullptr || !model->isDynamic()) {
            sizes->assign(built.begin(), built.end());
            return true;
        }
        // Read as a status: a model that cannot answer fails the run.
        return runModel != nullptr ? runModel->modelSizes(outputs, sizes) : copyMem->modelSizes(sizes);
    }
    const std::vector<uint32_t> narrow = outputs ? op->outputSizes() : op->inputSizes();
    sizes->assign(narrow.begin(), narrow.end());
    return true;
}

}  // namespace

bool OpStream::inputSizesInForce(std::vector<uint64_t>* sizes) {
    // The graph input op passes its inputs on unchanged: they need what the
    // ops below it read (they all read the same, as the build checked).
    OpDGNode* node = irStream_.empty() ? nullptr : irStream_.front()->getNode();
    OpDGNode* first = node == nullptr || node->getEdges().empty() ? nullptr : node->getEdges().front()->getTargetNode();
    IStreamOp* op = first == nullptr ? nullptr : first->getStreamOp();
    // The build gave the input op the input sizes of that op as its outputs.
    if (op == nullptr || !sizesInForce(op, irStream_.front()->outputSizes, false, sizes) ||
        sizes->size() != irStream_.front()->inputCount) {
        NYRT_LOG_ERROR("Failed to run stream %d because the input sizes of op %s cannot be read.\n", streamId_,
                       op == nullptr ? "" : op->name().c_str());
        return false;
    }
    return true;
}

bool OpStream::outputSizesInForce(std::vector<uint64_t>* sizes) {
    sizes->clear();
    std::vector<uint64_t> own;
    for (OpIRInstruction* ir : leafNodeIRs_) {
        IStreamOp* op = ir->getNode() == nullptr ? nullptr : ir->getNode()->getStreamOp();
        if (op == nullptr || !sizesInForce(op, ir->outputSizes, true, &own) || own.size() != ir->outputCount) {
            NYRT_LOG_ERROR("Failed to run stream %d because the output sizes of op %s cannot be read.\n", streamId_,
                           ir->opName.c_str());
            return false;
        }
        sizes->insert(sizes->end(), own.begin(), own.end());
    }
    return true;
}

bool OpStream::checkElements(nybaseDataset dataset, const DatasetView* view, bool outputs,
                             const std::vector<uint64_t>& sizes) {
    const char* what = outputs ? "output" : "input";
    nybaseDatasetMode mode = view != nullptr ? view->mode : nybaseDM_BUFFER;
    uint32_t count = view != nullptr ? static_cast<uint32_t>(view->elements.size()) : 0;
    bool ok = view != nullptr ||
              (nybaseGetDatasetMode(dataset, &mode) == 0 && (mode == nybaseDM_BUFFER || mode == nybaseDM_TENSOR));
    const bool tensors = mode == nybaseDM_TENSOR;
    if (ok && view == nullptr) {
        ok = (tensors ? nybaseGetDatasetTensorCount(dataset, &count) : nybaseGetDatasetBufferCount(dataset, &count)) == 0;
    }
    if (!ok) {
        NYRT_LOG_ERROR("Failed to run stream %d because its %s dataset cannot be read.\n", streamId_, what);
        return false;
    }
    if (count != sizes.size()) {
        if (outputs) {
            NYRT_LOG_ERROR("Failed to run stream %d because output datasets is not incomplete.\n", streamId_);
        } else {
            NYRT_LOG_ERROR("Input count mismatch with stream's allowed input count. \n");
        }
        return false;
    }
    // Element k belongs to output k of the leaves in order, or is input k.
    size_t leaf = 0;
    uint32_t firstOfLeaf = 0;
    for (uint32_t k = 0; k < count; ++k) {
        while (outputs && leaf < leafNodeIRs_.size() && k - firstOfLeaf >= leafNodeIRs_[leaf]->outputCount) {
            firstOfLeaf += leafNodeIRs_[leaf]->outputCount;
            ++leaf;
        }
        // Read only for a refusal: no copy per element.
        const char* opName = !outputs                    ? irStream_.front()->opName.c_str()
                             : leaf < leafNodeIRs_.size() ? leafNodeIRs_[leaf]->opName.c_str()
                                                          : "";
        const uint32_t index = outputs ? k - firstOfLeaf : k;
        ElementFacts facts;
        if (view != nullptr) {
            facts.info = view->elements[k].info;
            facts.size = view->elements[k].size;
        } else if (!elementFacts(dataset, tensors, k, &facts)) {
            NYRT_LOG_ERROR("Failed to run stream %d because %s %u of op %s cannot be read.\n", streamId_, what, index,
                           opName);
            return false;
        }
        if (facts.info.dev != nybaseDE_NYDEV || facts.info.devIdx != deviceId_) {
            NYRT_LOG_ERROR(
                "Failed to run stream %d because %s %u of op %s is not in device memory of device %u (device type %d, "
                "index %u).\n",
                streamId_, what, index, opName, deviceId_, static_cast<int>(facts.info.dev),
                facts.info.devIdx);
            return false;
        }
        if (facts.size < sizes[k]) {
            NYRT_LOG_ERROR("Failed to run stream %d because %s %u of op %s holds %llu bytes, %llu needed.\n",
                           streamId_, what, index, opName, static_cast<unsigned long long>(facts.size),
                           static_cast<unsigned long long>(sizes[k]));
            return false;
        }
    }
    return true;
}

bool OpStream::innerOutputsFit() {
    std::vector<uint64_t> now;
    for (size_t k = 1; k < irStream_.size(); ++k) {
        OpIRInstruction* ir = irStream_[k];
        if (ir->isLeafNode) continue;
        IStreamOp* op = ir->getNode() == nullptr ? nullptr : ir->getNode()->getStreamOp();
        if (op == nullptr || !sizesInForce(op, ir->outputSizes, true, &now) || now.size() != ir->outputSizes.size()) {
            NYRT_LOG_ERROR("Failed to run stream %d because the output sizes of op %s cannot be read.\n", streamId_,
                           ir->opName.c_str());
            return false;
        }
        for (size_t j = 0; j < now.size(); ++j) {
            if (now[j] <= ir->outputSizes[j]) continue;
            NYRT_LOG_ERROR(
                "Failed to run stream %d because output %u of op %s needs %llu bytes, more than the %u the stream was "
                "built with.\n",
                streamId_, static_cast<uint32_t>(j), ir->opName.c_str(), static_cast<unsigned long long>(now[j]),
                ir->outputSizes[j]);
            return false;
        }
    }
    return true;
}

nyrtErr OpStream::admitInput(const Submission& sub) {
    if (irStream_.empty()) return nyrtER_GENERATE_INSTRUCTION;
    if (!partsLive(PartsUse::run)) return nyrtER_RUN_STREAM;
    // A dynamic model takes this input's shapes first: the sizes it needs
    // are those that follow from them. A refused update leaves the model as
    // it was.
    const nyrtErr dynamic = updateDynamicModel();
    if (dynamic != 0) return dynamic;
    std::vector<uint64_t> sizes;
    const DatasetView* in = sub.viewed ? &sub.inputView : nullptr;
    const DatasetView* out = sub.viewed ? &sub.outputView : nullptr;
    if (!inputSizesInForce(&sizes) || !checkElements(sub.input, in, false, sizes)) return nyrtER_RUN_STREAM;
    if (!outputSizesInForce(&sizes) || !checkElements(sub.output, out, true, sizes)) return nyrtER_RUN_STREAM;
    if (!innerOutputsFit()) return nyrtER_RUN_STREAM;
    return 0;
}

// ---- bookkeeping and recycling ----

std::vector<uint32_t> OpStream::getInstanceInputIds(uint32_t datasetId) {
    std::vector<uint32_t> ids;
    datasetIdToInputIdListDict_.tryGet(datasetId, &ids);
    return ids;
}

IRunStreamInstruction* OpStream::getRunstreamInstruction(uint32_t datasetId) {
    IRunStreamInstruction* instruction = nullptr;
    datasetIdToStreamInstructionDict_.tryGet(datasetId, &instruction);
    return instruction;
}

StreamDataset* OpStream::getDatasets(uint64_t inputSeq) {
    StreamDataset* record = nullptr;
    datasetMap_.tryGet(inputSeq, &record);
    return record;
}

void OpStream::freeRecord(StreamDataset* record) {
    if (record == nullptr) return;
    for (nybaseDataset left : record->leafOutputs) {
        if (left != nullptr) nybaseDestroyDataset(left);
    }
    if (record->ownsOutput && record->output != nullptr) nybaseDestroyDataset(record->output);
    delete record;
}

std::vector<uint32_t> OpStream::retireBatch(uint32_t datasetId, IRunStreamInstruction* batch, InputId extraInput,
                                            bool countDown) {
    // Nothing here allocates (the delivery's thread retires the batches its
    // reports end, where an allocation that fails must not leave a batch
    // half retired): the lists are moved out of the maps and the ids freed
    // are kept in the list that was taken.
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    if (owing_) OrphanBatches::settle(streamId_, datasetId);
    IRunStreamInstruction* held = nullptr;
    if (datasetIdToStreamInstructionDict_.take(datasetId, &held)) {
        discardBatch(held);
        if (held == batch) batch = nullptr;
    }
    discardBatch(batch);
    liveBatches_.erase(datasetId);

    std::vector<uint32_t> inputIds;
    datasetIdToInputIdListDict_.take(datasetId, &inputIds);
    for (uint32_t id : inputIds) inputIdToRunStreamInstructionDict_.erase(id);
    const bool extra = extraInput != 0 && std::find(inputIds.begin(), inputIds.end(), extraInput) == inputIds.end();
    if (extra) inputIdToRunStreamInstructionDict_.erase(extraInput);

    uint64_t counted = 0;
    auto freeInput = [&](uint32_t id) {
        StreamDataset* record = nullptr;
        if (!datasetMap_.take(id, &record)) return false;
        if (record->counted) ++counted;
        freeRecord(record);
        return true;
    };
    size_t freed = 0;
    for (uint32_t id : inputIds) {
        if (freeInput(id)) inputIds[freed++] = id;
    }
    inputIds.resize(freed);
    const bool extraFreed = extra && freeInput(extraInput);
    if (countDown) countDownPending(counted);
    if (extraFreed) {
        // Named in the list the caller logs; a list that cannot grow leaves
        // it out of the log only.
        try {
            inputIds.push_back(extraInput);
        } catch (const std::bad_alloc&) {
        }
    }
    return inputIds;
}

void OpStream::dropBatch(uint32_t datasetId, IRunStreamInstruction* batch, InputId current) {
    const std::vector<uint32_t> dropped = retireBatch(datasetId, batch, current, true);
    if (!dropped.empty()) {
        NYRT_LOG_ERROR("Inputs %s of stream %d were dropped with their batch.\n", joinIds(dropped).c_str(),
                       streamId_);
    }
}

void OpStream::dropOpenBatch(InputId current) {
    IRunStreamInstruction* open = curRunStream_;
    curRunStream_ = nullptr;
    // An open batch that took no input yet is not in the maps: its id names
    // nothing there.
    dropBatch(open == nullptr ? 0 : open->datesetId(), open, current);
}

void OpStream::recycleInstructionMemory(uint32_t datasetId) {
    // Each record knows whether its output dataset is the stream's own copy
    // (an asynchronous input) or the caller's (a synchronous one): only the
    // copies are destroyed, whichever way the batch was started.
    retireBatch(datasetId, nullptr, 0, false);
}

// ---- pending count and synchronisation ----

bool OpStream::lowerPending(uint64_t n) {
    const uint64_t pending = waitHandleCount_;
    waitHandleCount_ = pending - std::min(pending, n);
    // Every waiter wakes: each one that sees the work done passes the set on.
    return n != 0 && waitHandleCount_ == 0 && waiters_ != 0 && waitEvent_ != nullptr;
}

void OpStream::countDownPending(uint64_t n) {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    if (lowerPending(n)) nybaseSetEvent(waitEvent_);
}

bool OpStream::isCompleted() {
    // The count is an atomic that each critical section of streamLock_ only
    // raises or only lowers: a waiter woken by the last count-down reads it
    // without queueing behind the delivery that still holds the lock.
    return waitHandleCount_.load() == 0;
}

bool OpStream::countOneDown(bool* wake) {
    if (waitHandleCount_ == 0) {
        NYRT_LOG_ERROR("Failed to callback count for stream [%d] because of waiting handle count is zero.\n",
                       streamId_);
        return false;
    }
    if (lowerPending(1)) *wake = true;
    return true;
}

bool OpStream::callbackCount() {
    bool wake = false;
    bool counted = false;
    {
        std::lock_guard<std::recursive_mutex> lock(streamLock_);
        counted = countOneDown(&wake);
    }
    // Set once the lock is released: the waiter it wakes, and the next
    // submission, do not queue behind this delivery. The event latches, and
    // the delivery's hold keeps it alive.
    if (wake) nybaseSetEvent(waitEvent_);
    return counted;
}

void OpStream::finishReportedBatch(uint32_t datasetId, const std::vector<StreamDataset*>& inputs) {
    // One critical section for the whole batch: the card's thread takes the
    // stream lock once per batch, not once per input. What is counted down
    // is read from the records before the recycling frees them, and counted
    // down after it, whatever it met: a synchronisation never waits for an
    // input that was reported, and one that returns finds the batch's
    // records gone. (Inputs of synchronous runs that joined the batch were
    // never counted.)
    bool wake = false;
    {
        std::lock_guard<std::recursive_mutex> lock(streamLock_);
        size_t counted = 0;
        for (const StreamDataset* record : inputs) {
            if (record != nullptr && record->counted) ++counted;
        }
        try {
            retireBatch(datasetId, nullptr, 0, false);
        } catch (const std::exception& e) {
            // What is left of the batch goes with the stream (release()).
            NYRT_LOG_ERROR("Failed to recycle batch %u of stream %d: %s\n", datasetId, streamId_, e.what());
        }
        for (size_t i = 0; i < counted; ++i) countOneDown(&wake);
    }
    if (wake) nybaseSetEvent(waitEvent_);
}

void OpStream::leaveWait(bool done) {
    leaveWaitingState();
    const uint32_t left = waiters_;
    // The event wakes one waiter per set: a waiter that is done wakes the next.
    if (done && left != 0 && waitEvent_ != nullptr) nybaseSetEvent(waitEvent_);
}

nyrtErr OpStream::synchronize(uint32_t timeout) {
    using Clock = std::chrono::steady_clock;
    ++waiters_;
    // The base runtime's wait takes a signed time-out, and a negative one
    // would wait forever.
    const int64_t limitMs = std::min<int64_t>(timeout, INT32_MAX);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    bool waited = false;
    for (;;) {
        // A stream being destroyed has nothing more to wait for.
        if (isCompleted() || closing_) {
            leaveWait(true);
            if (waited) NYRT_LOG_TRACE("Stream [%d] synchronized successfully because wait to event.", streamId_);
            return 0;
        }
        // A set left over from an earlier completion wakes the wait early:
        // only the pending count decides, on what is left of the time-out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const nybaseErr ret = waitEvent_ == nullptr ? static_cast<nybaseErr>(nybaseER_INVALID_HANDLE)
                                                    : nybaseWaitEvent(waitEvent_, static_cast<int32_t>(left));
        waited = true;
        if (ret == 0 || ret == nybaseER_WAIT_TIMEOUT) continue;
        leaveWait(false);
        NYRT_LOG_ERROR("Failed to wait for stream %d to complete: %u (%s).\n", streamId_, ret, nyrtErrorText(ret).c_str());
        return nyrtER_STREAM_SYNC_TIMEOUT;
    }
    leaveWait(false);
    NYRT_LOG_INFO("Timeout occured when waiting for stream completion.");
    return nyrtER_STREAM_SYNC_TIMEOUT;
}

void OpStream::getCacheNumber(uint32_t& num) { num = irStream_.empty() ? 0 : irStream_.front()->loopCount; }

void OpStream::setWaitingState() { ++waiters_; }

void OpStream::leaveWaitingState() {
    uint32_t current = waiters_;
    while (current != 0 && !waiters_.compare_exchange_weak(current, current - 1)) {
    }
}

// ---- holds, deliveries and closing ----

bool OpStream::takeHold(bool delivery) {
    uint64_t state = holdState_.load();
    do {
        if ((state & kClosing) != 0) return false;
    } while (!holdState_.compare_exchange_weak(state, state + 1));
    if (delivery) {
        ++deliveries_;
        tlsDelivering = this;
    }
    return true;
}

bool OpStream::hold() { return takeHold(false); }

bool OpStream::letGo(bool delivery) {
    if (delivery) {
        uint32_t current = deliveries_;
        while (current != 0 && !deliveries_.compare_exchange_weak(current, current - 1)) {
        }
        if (tlsDelivering == this) tlsDelivering = nullptr;
    }
    // No one waits and the stream is not closing: the hold ends with one
    // exchange (a flag set meanwhile makes it fail and take the way below).
    uint64_t state = holdState_.load();
    while ((state & (kClosing | kWatched)) == 0) {
        if (holdState_.compare_exchange_weak(state, (state & kHoldMask) != 0 ? state - 1 : state)) return false;
    }
    std::lock_guard<std::mutex> lock(freeMutex_);
    state = holdState_.load();
    uint64_t next = 0;
    do {
        next = (state & kHoldMask) != 0 ? state - 1 : state;
        if ((next & kHoldMask) == 0) next &= ~kRetireWhenFree;
    } while (!holdState_.compare_exchange_weak(state, next));
    freed_.notify_all();
    return (state & kRetireWhenFree) != 0 && (next & kRetireWhenFree) == 0;
}

bool OpStream::setBusy(bool busy) {
    if (busy) return takeHold(true);
    // Ending a delivery always succeeds; a stream whose deletion waits for
    // it is retired by the registry (OpStreamController::endDelivery).
    letGo(true);
    return true;
}

bool OpStream::isDeliveringThread() { return tlsDelivering == this; }

bool OpStream::deliveredHere(const IOpStream* stream) {
    return tlsDelivering != nullptr && static_cast<const IOpStream*>(tlsDelivering) == stream;
}

bool OpStream::checkBusy(bool noWait) {
    if (noWait) return deliveries_ != 0;
    std::unique_lock<std::mutex> lock(freeMutex_);
    holdState_ |= kWatched;
    if (logBusy_ && deliveries_ != 0) NYRT_LOG_WARN("Waiting for stream %u recycle process to complete ...\n", streamId_);
    freed_.wait(lock, [this] { return deliveries_ == 0; });
    return false;
}

bool OpStream::close(bool deferred) {
    std::lock_guard<std::mutex> lock(freeMutex_);
    closing_ = true;
    uint64_t state = holdState_.load();
    uint64_t next = 0;
    do {
        next = state | kClosing;
        if ((state & kHoldMask) != 0 && deferred) next |= kRetireWhenFree;
    } while (!holdState_.compare_exchange_weak(state, next));
    // Waiting synchronisations end: the stream goes.
    if (waiters_ != 0 && waitEvent_ != nullptr) nybaseSetEvent(waitEvent_);
    return (next & kHoldMask) == 0;
}

void OpStream::oweStartedBatches() {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    owing_ = true;
    // The open batch never reached the card.
    const uint32_t open = curRunStream_ == nullptr ? 0 : curRunStream_->datesetId();
    std::vector<OrphanBatches::Started> started;
    for (uint32_t datasetId : liveBatches_) {
        if (curRunStream_ != nullptr && datasetId == open) continue;
        IRunStreamInstruction* batch = nullptr;
        datasetIdToStreamInstructionDict_.tryGet(datasetId, &batch);
        started.push_back(OrphanBatches::Started{datasetId, batch == nullptr ? 0 : batch->start()});
    }
    OrphanBatches::owe(deviceId_, streamId_, started);
}

void OpStream::waitUntilFree() {
    std::unique_lock<std::mutex> lock(freeMutex_);
    holdState_ |= kWatched;
    freed_.wait(lock, [this] { return (holdState_ & kHoldMask) == 0; });
}

void OpStream::destroy() {
    if (!close(false)) waitUntilFree();
}

void OpStream::endLoans() {
    if (loansEnded_.exchange(true)) return;
    // The IRs change only in build() and release(), neither of which runs
    // while the stream is being destroyed.
    // A destroyed op took its loans with it (and its address may be
    // another op's now).
    for (size_t k = 1; k < irStream_.size(); ++k) {
        nyopOp* op = irStream_[k]->liveOp();
        if (op == nullptr) continue;
        nyopSetOpAttr(op, "release_stream_loans", nyopDT_UINT_32, nyopPARAM_ELEMENT, static_cast<unsigned>(streamId_));
    }
}

void OpStream::release() {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    // A stream the registry destroyed did this before it closed.
    endLoans();
    graph_ = nullptr;
    // Kept blocks go back to the card first: every batch freed from here on
    // (the open one, those still on the card at their late report) frees its
    // blocks to the card and asks no op of the graph to take any back.
    blockPool_->close();
    // The open batch was never started: it goes with its inputs.
    IRunStreamInstruction* open = curRunStream_;
    curRunStream_ = nullptr;
    if (open != nullptr) {
        liveBatches_.erase(open->datesetId());
        retireBatch(open->datesetId(), open, 0, false);
    }
    // Batches reported and parked by deliveries: their blocks go to the card.
    for (IRunStreamInstruction* parked : retired_) freeBatch(parked);
    retired_.clear();
    if (!liveBatches_.empty()) {
        NYRT_LOG_WARN("Stream %d released with %u batches still on the device.\n", streamId_,
                      static_cast<uint32_t>(liveBatches_.size()));
    }
    // Batches started and not reported may still be read by the card: they
    // are freed at their last report, which no longer reaches this stream.
    for (uint32_t datasetId : liveBatches_) {
        std::vector<uint32_t> inputIds;
        datasetIdToInputIdListDict_.take(datasetId, &inputIds);
        for (uint32_t id : inputIds) {
            StreamDataset* record = nullptr;
            if (datasetMap_.take(id, &record)) freeRecord(record);
        }
        IRunStreamInstruction* batch = nullptr;
        if (datasetIdToStreamInstructionDict_.take(datasetId, &batch)) OrphanBatches::adopt(streamId_, datasetId, batch);
    }
    liveBatches_.clear();
    datasetIdToStreamInstructionDict_.clear();
    datasetIdToInputIdListDict_.clear();
    inputIdToRunStreamInstructionDict_.clear();
    datasetMap_.clear();
    for (OpIRInstruction* ir : irStream_) delete ir;
    irStream_.clear();
    leafNodeIRs_.clear();
}

}  // namespace nyrt
}  // namespace nyvex
