// op_stream.cpp - the run side of the op stream: batching of inputs into
// run-stream instructions, synchronous and asynchronous starts, recycling,
// pending count and synchronisation, busy and closing, release, output
// datasets and the leaf datasets handed to report callbacks.
//
// Locks: streamLock_ before the maps' own locks. submitLock_ is never taken
// while streamLock_ is held: a complete batch takes its start ticket under
// streamLock_ and waits for its turn after releasing it, so a start may wait
// for the device's reports, which need streamLock_.
#include "stream/op_stream.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>
#include <cstdlib>
#include <string>

#include "model.h"
#include "nydevrt.h"
#include "nyrt_log.h"
#include "stream/dataset_id.h"
#include "stream_instruction/stream_instruction.h"
#include "stream_op/stream_op_interface.h"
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

}  // namespace

void reset(IRunStreamInstruction** instruction) {
    if (instruction == nullptr) return;
    delete *instruction;
    *instruction = nullptr;
}

OpStream::~OpStream() {
    destroy();
    release();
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
    if (!createOutputDatasetWithBuffer(leafNodeIRs_, dataset)) return nyrtER_INVALID_PARAM;
    return 0;
}

bool createOutputDatasetWithBuffer(const std::vector<OpIRInstruction*>& outputIRs, nybaseDataset* outputDataset) {
    if (outputDataset == nullptr) return false;
    *outputDataset = nullptr;
    nybaseDataset dataset = nullptr;
    if (nybaseCreateDataset(nybaseDM_BUFFER, &dataset) != 0) return false;
    const nybaseDeviceInfo info{nybaseDE_NYDEV, outputIRs.empty() ? 0u : outputIRs.front()->deviceId};
    std::vector<nybaseDataHandle> memory;
    bool ok = true;
    for (OpIRInstruction* ir : outputIRs) {
        for (uint32_t j = 0; ok && j < ir->outputCount; ++j) {
            const uint32_t size = j < ir->outputSizes.size() ? ir->outputSizes[j] : 0;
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
// failure is logged with the text of the call that failed.
template <typename Element>
bool appendElement(nybaseDataset from, int32_t index, nybaseDataset to,
                   nybaseErr (*get)(nybaseDataset, int32_t, Element*), nybaseErr (*add)(nybaseDataset, Element),
                   const char* getFailure, const char* addFailure) {
    Element element = nullptr;
    nybaseErr ret = get(from, index, &element);
    if (ret != 0) {
        NYRT_LOG_ERROR(getFailure, nyrtErrorText(ret).c_str());
        return false;
    }
    ret = add(to, element);
    if (ret != 0) {
        NYRT_LOG_ERROR(addFailure, nyrtErrorText(ret).c_str());
        return false;
    }
    return true;
}

}  // namespace

nybaseDataset OpStream::getLeafNodeDataset(uint32_t uid, nybaseDataset outputDataset) {
    nybaseDatasetMode mode = nybaseDM_BUFFER;
    nybaseErr ret = nybaseGetDatasetMode(outputDataset, &mode);
    if (ret != 0) {
        NYRT_LOG_ERROR("Failed to call nybaseGetDatasetMode(outputDataset, &mode) : %s\n", nyrtErrorText(ret).c_str());
        return nullptr;
    }
    nybaseDataset dataset = nullptr;
    ret = nybaseCreateDataset(mode, &dataset);
    if (ret != 0) {
        NYRT_LOG_ERROR("Failed to call nybaseCreateDataset(mode, &dataset) : %s\n", nyrtErrorText(ret).c_str());
        return nullptr;
    }
    int32_t offset = 0;
    for (OpIRInstruction* ir : leafNodeIRs_) {
        for (uint32_t j = 0; ir->uid == uid && j < ir->outputCount; ++j) {
            const int32_t index = offset + static_cast<int32_t>(j);
            const bool ok =
                mode == nybaseDM_TENSOR
                    ? appendElement<nybaseTensor>(
                          outputDataset, index, dataset, nybaseGetDatasetTensor, nybaseAddDatasetTensor,
                          "Failed to call nybaseGetDatasetTensor(outputDataset, offset + j, &tensor) : %s\n",
                          "Failed to call nybaseAddDatasetTensor(dataset, tensor) : %s\n")
                    : appendElement<nybaseDataBuffer>(
                          outputDataset, index, dataset, nybaseGetDatasetBuffer, nybaseAddDatasetBuffer,
                          "Failed to call nybaseGetDatasetBuffer(outputDataset, offset + j, &buffer) : %s\n",
                          "Failed to call nybaseAddDatasetBuffer(dataset, buffer) : %s\n");
            if (!ok) {
                // The new dataset record goes (not the caller's elements it lists).
                nybaseDestroyDataset(dataset);
                return nullptr;
            }
        }
        offset += static_cast<int32_t>(ir->outputCount);
    }
    return dataset;
}

// ---- runs ----

uint32_t OpStream::nextInputSeq() { return ++inputSeq_; }

bool OpStream::acceptSubmission(bool async, nybaseDataset input, nybaseDataset output,
                                std::vector<uint64_t>& inputArray, std::vector<uint64_t>& outputArray) {
    if (isDeliveringThread()) {
        NYRT_LOG_ERROR("Failed to run stream %d from its own report callback.\n", streamId_);
        return false;
    }
    if (!isBuilt_) {
        NYRT_LOG_ERROR("Failed to run stream %d because it has not been built before.\n", streamId_);
        return false;
    }
    if (async) {
        if (waiting_) {
            NYRT_LOG_INFO("Run stream: waiting=%s", "true");
            return false;
        }
        checkBusy(false);
    }
    inputArray = nyrtGetDatasetDataAddrs(input);
    outputArray = nyrtGetDatasetDataAddrs(output);
    if (outputArray.size() != streamLeafNodeOutputCount_) {
        NYRT_LOG_ERROR("Failed to run stream %d because output datasets is not incomplete.\n", streamId_);
        return false;
    }
    return true;
}

nyrtErr OpStream::addToBatch(StreamDataset* record, std::vector<uint64_t>& inputArray,
                             std::vector<uint64_t>& outputArray, IRunStreamInstruction** complete, uint64_t* ticket) {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    datasetMap_[record->inputId] = record;
    if (record->counted) ++waitHandleCount_;
    const nyrtErr ret = generateRunStreamInstruction(record->inputId, inputArray.data(), inputArray.size(),
                                                     outputArray.data(), outputArray.size());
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

nyrtErr OpStream::run(nybaseDataset input, nybaseDataset output, uint32_t timeout) {
    std::vector<uint64_t> inputArray, outputArray;
    if (!acceptSubmission(false, input, output, inputArray, outputArray)) return nyrtER_RUN_STREAM;
    const InputId inputSeq = nextInputSeq();
    IRunStreamInstruction* batch = nullptr;
    // No start ticket: a synchronous run does not queue on the device.
    const nyrtErr ret = addToBatch(new StreamDataset{inputSeq, input, output, false, false}, inputArray,
                                   outputArray, &batch, nullptr);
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
    std::vector<uint64_t> inputArray, outputArray;
    if (!acceptSubmission(true, input, output, inputArray, outputArray)) return nyrtER_RUN_STREAM;
    const InputId inputSeq = nextInputSeq();
    nybaseDataset clone = nyrtCloneDataset(output);
    if (clone == nullptr) return nyrtER_RUN_STREAM;
    IRunStreamInstruction* batch = nullptr;
    uint64_t ticket = 0;
    const nyrtErr ret =
        addToBatch(new StreamDataset{inputSeq, input, clone, true, true}, inputArray, outputArray, &batch, &ticket);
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
                                               uint64_t* outputs, uint64_t outputCount) {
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

    const nyrtErr dynamic = updateDynamicModel();
    if (dynamic != 0) return dynamic;
    if (!curRunStream_->setInOutputData(inputs, inputCount, outputs, outputCount)) return nyrtER_GENERATE_INSTRUCTION;

    nyrtErr ret = nyrtER_WAIT_MORE_INPUT;
    if (curRunStream_->isReady()) {
        if (!curRunStream_->build()) return nyrtER_BUILD_INSTRUCTION;
        ret = 0;
    }

    const uint32_t datasetId = curRunStream_->datesetId();
    inputIdToRunStreamInstructionDict_[inputDataId] = curRunStream_;
    {
        auto guard = datasetIdToInputIdListDict_.write_guard();
        datasetIdToInputIdListDict_[datasetId].push_back(inputDataId);
    }
    datasetIdToStreamInstructionDict_[datasetId] = curRunStream_;
    liveBatches_.insert(datasetId);

    if (std::getenv("NYSTREAM_PIPELINE") != nullptr) curRunStream_->print();
    return ret;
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
    if (record->ownsOutput && record->output != nullptr) nybaseDestroyDataset(record->output);
    delete record;
}

std::vector<uint32_t> OpStream::retireBatch(uint32_t datasetId, IRunStreamInstruction* batch, InputId extraInput,
                                            bool countDown) {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    IRunStreamInstruction* held = nullptr;
    if (datasetIdToStreamInstructionDict_.take(datasetId, &held)) {
        delete held;
        if (held == batch) batch = nullptr;
    }
    delete batch;
    liveBatches_.erase(datasetId);

    std::vector<uint32_t> inputIds;
    datasetIdToInputIdListDict_.take(datasetId, &inputIds);
    for (uint32_t id : inputIds) inputIdToRunStreamInstructionDict_.erase(id);
    if (extraInput != 0 && std::find(inputIds.begin(), inputIds.end(), extraInput) == inputIds.end()) {
        inputIdToRunStreamInstructionDict_.erase(extraInput);
        inputIds.push_back(extraInput);
    }

    std::vector<uint32_t> freed;
    uint64_t counted = 0;
    for (uint32_t id : inputIds) {
        StreamDataset* record = nullptr;
        if (!datasetMap_.take(id, &record)) continue;
        if (record->counted) ++counted;
        freeRecord(record);
        freed.push_back(id);
    }
    if (countDown) countDownPending(counted);
    return freed;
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

void OpStream::recycleInstructionMemory(uint32_t datasetId, bool destroyOutputDataset) {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    if (destroyOutputDataset) {
        // The output delivery recycles a reported batch and then counts down
        // every input of it once; inputs of synchronous runs that joined the
        // batch were never counted, so they are entered here first.
        uint64_t uncounted = 0;
        for (uint32_t id : getInstanceInputIds(datasetId)) {
            StreamDataset* record = getDatasets(id);
            if (record != nullptr && !record->counted) ++uncounted;
        }
        waitHandleCount_ += uncounted;
    }
    // Each record knows whether its output dataset is the stream's own copy
    // (an asynchronous input) or the caller's (a synchronous one): only the
    // copies are destroyed, whichever way the batch was started.
    retireBatch(datasetId, nullptr, 0, false);
}

// ---- pending count and synchronisation ----

void OpStream::countDownPending(uint64_t n) {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    const uint64_t pending = waitHandleCount_;
    waitHandleCount_ = pending - std::min(pending, n);
    if (n != 0 && isCompleted() && waitEvent_ != nullptr) nybaseSetEvent(waitEvent_);
}

bool OpStream::isCompleted() {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    return waiting_ && waitHandleCount_ == 0;
}

bool OpStream::callbackCount() {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    if (waitHandleCount_ == 0) {
        NYRT_LOG_ERROR("Failed to callback count for stream [%d] because of waiting handle count is zero.\n",
                       streamId_);
        return false;
    }
    countDownPending(1);
    return true;
}

nyrtErr OpStream::synchronize(uint32_t timeout) {
    using Clock = std::chrono::steady_clock;
    waiting_ = true;
    // The base runtime's wait takes a signed time-out, and a negative one
    // would wait forever.
    const int64_t limitMs = std::min<int64_t>(timeout, INT32_MAX);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    bool waited = false;
    for (;;) {
        if (isCompleted()) {
            waiting_ = false;
            if (waited) NYRT_LOG_TRACE("Stream [%d] synchronized successfully because wait to event.", streamId_);
            return 0;
        }
        // A set left over from an earlier completion wakes the wait early:
        // only the pending count decides, on what is left of the time-out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const nybaseErr ret =
            waitEvent_ == nullptr ? static_cast<nybaseErr>(nybaseER_INVALID_HANDLE) : nybaseWaitEvent(waitEvent_, static_cast<int32_t>(left));
        waited = true;
        if (ret == 0 || ret == nybaseER_WAIT_TIMEOUT) continue;
        waiting_ = false;
        NYRT_LOG_ERROR("Failed to wait for stream %d to complete: %u (%s).\n", streamId_, ret, nyrtErrorText(ret).c_str());
        return nyrtER_STREAM_SYNC_TIMEOUT;
    }
    waiting_ = false;
    NYRT_LOG_INFO("Timeout occured when waiting for stream completion.");
    return nyrtER_STREAM_SYNC_TIMEOUT;
}

void OpStream::getCacheNumber(uint32_t& num) { num = irStream_.empty() ? 0 : irStream_.front()->loopCount; }

void OpStream::setWaitingState() { waiting_ = true; }

// ---- busy and closing ----

bool OpStream::setBusy(bool busy) {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    const std::thread::id self = std::this_thread::get_id();
    if (busy) {
        if (busyCount_ == 0 && closing_) return false;
        ++busyCount_;
        deliveringThreads_.push_back(self);
    } else if (busyCount_ != 0) {
        --busyCount_;
        auto it = std::find(deliveringThreads_.begin(), deliveringThreads_.end(), self);
        if (it == deliveringThreads_.end()) it = deliveringThreads_.begin();
        if (it != deliveringThreads_.end()) deliveringThreads_.erase(it);
    }
    busy_ = busyCount_ != 0;
    return true;
}

bool OpStream::isDeliveringThread() {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    return std::find(deliveringThreads_.begin(), deliveringThreads_.end(), std::this_thread::get_id()) !=
           deliveringThreads_.end();
}

bool OpStream::checkBusy(bool noWait) {
    std::unique_lock<std::recursive_mutex> lock(streamLock_);
    while (busy_) {
        if (noWait) return true;
        lock.unlock();
        if (logBusy_) NYRT_LOG_WARN("Waiting for stream %u recycle process to complete ...\n", streamId_);
        std::this_thread::sleep_for(std::chrono::microseconds(1));
        lock.lock();
    }
    return false;
}

void OpStream::destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    closing_ = true;
    checkBusy(false);
    if (waitEvent_ != nullptr) nybaseDestroyEvent(waitEvent_);
    waitEvent_ = nullptr;
}

void OpStream::release() {
    std::lock_guard<std::recursive_mutex> lock(streamLock_);
    graph_ = nullptr;
    // The open batch was never started: it goes with its inputs. Batches
    // started and not reported may still be read by the device, so their
    // memory stays; the records of their inputs go.
    IRunStreamInstruction* open = curRunStream_;
    curRunStream_ = nullptr;
    if (open != nullptr) {
        liveBatches_.erase(open->datesetId());
        retireBatch(open->datesetId(), open, 0, false);
    }
    if (!liveBatches_.empty()) {
        NYRT_LOG_WARN("Stream %d released with %u batches still on the device.\n", streamId_,
                      static_cast<uint32_t>(liveBatches_.size()));
    }
    for (uint32_t datasetId : liveBatches_) {
        std::vector<uint32_t> inputIds;
        datasetIdToInputIdListDict_.take(datasetId, &inputIds);
        for (uint32_t id : inputIds) {
            StreamDataset* record = nullptr;
            if (datasetMap_.take(id, &record)) freeRecord(record);
        }
    }
    liveBatches_.clear();
    datasetIdToStreamInstructionDict_.clear();
    datasetIdToInputIdListDict_.clear();
    inputIdToRunStreamInstructionDict_.clear();
    datasetMap_.clear();
    for (OpIRInstruction* ir : irStream_) delete ir;
    irStream_.clear();
    leafNodeIRs_.clear();
    // Kept blocks go back to the card; batches still on it free theirs there.
    blockPool_->close();
}

}  // namespace nyrt
}  // namespace nyvex
