// op_stream.h - the op stream: build (validation, stream order, IRs, leaves,
// output flags, end op) and runs (batching, submission, synchronisation,
// delivery bookkeeping).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/threadsafe_unordered_map.h"
#include "device_block_pool.h"
#include "op_directed_graph.h"
#include "op_instruction/op_instruction.h"
#include "stream/op_stream_interface.h"
#include "utils/forks.h"
#include "utils/utils.h"

namespace nyvex {
namespace nyrt {

constexpr uint32_t PIPELINE_ID_INIT = 0;

using StreamDatasetMap = threadsafe_unordered_map<uint64_t, StreamDataset*>;

class OpStream : public IOpStream {
public:
    // Throws std::logic_error when the stream's event cannot be created.
    OpStream(uint32_t devId, nyrtBalanceMode balMode, OpDirectedGraph* graph);
    ~OpStream() override;
    OpStream(const OpStream&) = delete;
    OpStream& operator=(const OpStream&) = delete;

    // ---- build (op_stream_build.cpp) ----
    uint32_t id() override { return streamId_; }
    uint32_t deviceId() override { return deviceId_; }
    bool isBuilt() override { return isBuilt_; }
    OpDirectedGraph* bindingGraph() override { return graph_; }
    bool build() override;
    bool isLeafNode(uint32_t uid) override;
    uint32_t endOpUid() override { return endOpUId_; }
    void markGetOutputFlag();

    // ---- runs, bookkeeping and delivery (op_stream.cpp) ----
    nyrtErr registerOpGetOutput(nyopOp* op) override;
    nyrtErr run(nybaseDataset input, nybaseDataset output, uint32_t timeout) override;
    nyrtErr runAsync(nybaseDataset input, nybaseDataset output) override;
    std::vector<uint32_t> getInstanceInputIds(uint32_t datasetId) override;
    // Deletes the batch and frees its input records with the stream's own
    // output copies (the callers' datasets stay). With destroyOutputDataset
    // (the output delivery, which then calls callbackCount() once per input
    // of the batch) the batch's inputs that were never counted are first
    // entered in the pending count, so only the counted ones are counted down.
    void recycleInstructionMemory(uint32_t datasetId) override;
    void release() override;
    nyrtErr requestOutputDataset(nybaseDataset* dataset) override;
    IRunStreamInstruction* getRunstreamInstruction(uint32_t datasetId) override;
    StreamDataset* getDatasets(uint64_t inputSeq) override;
    nybaseDataset getLeafNodeDataset(uint32_t uid, nybaseDataset outputDataset) override;
    nybaseDataset takeLeafNodeDataset(uint32_t uid, StreamDataset& record, nybaseErr* failure) override;
    bool callbackCount() override;
    // The same in one critical section, the event set once it has ended.
    void finishReportedBatch(uint32_t datasetId, const std::vector<StreamDataset*>& inputs) override;
    bool isCompleted() override;
    nyrtErr synchronize(uint32_t timeout) override;
    void getCacheNumber(uint32_t& num) override;
    void setWaitingState() override;
    void leaveWaitingState() override;
    bool checkBusy(bool noWait) override;
    bool setBusy(bool busy) override;
    bool isDeliveringThread() override;
    // Whether the calling thread delivers a report of the stream at that
    // address; reads nothing of the stream (which may be gone).
    static bool deliveredHere(const IOpStream* stream);
    bool hold() override;
    bool letGo(bool delivery) override;
    bool close(bool deferred) override;
    void oweStartedBatches() override;
    void waitUntilFree() override;
    uintptr_t graphKey() override { return graphKey_; }
    bool ownsGraphDevice() override { return ownsGraphDevice_; }
    void setOwnsGraphDevice(bool owns) override { ownsGraphDevice_ = owns; }
    void endLoans() override;
    bool inherited() override { return made_.inherited(); }
    void forget() override { forgotten_ = true; }
    bool forgotten() override { return forgotten_; }

    // Builds of the stream past their first check that have not returned
    // (for tests): each waits for its turn, then for the graph's locks.
    uint32_t buildsUnderWay() const { return buildsUnderWay_; }
    // Synchronisations waiting for the stream now (for tests and logs).
    uint32_t waiterCount() const { return waiters_; }
    // A thread waits, or waited, for the stream's holds or deliveries to end
    // (for tests): from then on each hold that ends wakes it.
    bool holdsAwaited() const { return (holdState_.load() & kWatched) != 0; }

    uint32_t nextInputSeq();
    // Adds the input to the open batch (made by the batch's first input):
    // 0 when the batch is now complete (not yet built), 301041 when it waits
    // for more inputs, else the failure.
    // `uploaded`: the input's records and buffers, uploaded by the caller
    // (taken by the batch), else uploaded here.
    nyrtErr generateRunStreamInstruction(uint32_t inputDataId, uint64_t* inputs, uint64_t inputCount,
                                         uint64_t* outputs, uint64_t outputCount,
                                         std::vector<OpIRBuffer>* uploaded = nullptr);
    nyrtErr updateDynamicModel();
    void destroy();

    // The stream's IRs in stream order (entry 0 is the graph input op).
    const std::vector<OpIRInstruction*>& irStream() const { return irStream_; }
    const std::vector<OpIRInstruction*>& leafNodeIRs() const { return leafNodeIRs_; }
    uint32_t streamLeafNodeOutputCount() const { return streamLeafNodeOutputCount_; }

private:
    static std::atomic<uint32_t> idMaker_;

    uint32_t streamId_ = 0;
    uint32_t deviceId_ = 0;
    nyrtBalanceMode balMode_ = nyrtBM_ONCE;
    // Set by the build under buildLock_ and the graph's locks; read by any
    // call without them.
    std::atomic<bool> isBuilt_{false};
    // Taken by a build from its second check of isBuilt_ to its end, so that
    // two builds of the stream take turns (no other lock is held before it).
    std::mutex buildLock_;
    std::atomic<uint32_t> buildsUnderWay_{0};
    // An op of the stream runs a dynamic model, whose shapes each input sets
    // under streamLock_: its batches are built under that lock as well.
    bool dynamicModel_ = false;
    // The input locks of the stream's dynamic models (set by the build),
    // held by each input from its admission to its batch's build.
    std::vector<std::mutex*> dynamicInputLocks_;
    std::atomic<uint32_t> inputSeq_{0};
    OpDirectedGraph* graph_ = nullptr;
    const uintptr_t graphKey_;                    // graph_ as it was made, never cleared
    std::atomic<bool> ownsGraphDevice_{false};   // read by other streams' builds, under the registry lock
    std::atomic<bool> loansEnded_{false};        // endLoans() ran
    std::vector<OpIRInstruction*> irStream_;
    uint32_t endOpUId_ = 0;
    IRunStreamInstruction* curRunStream_ = nullptr;
    std::recursive_mutex streamLock_;
    threadsafe_unordered_map<uint32_t, IRunStreamInstruction*> inputIdToRunStreamInstructionDict_;
    threadsafe_unordered_map<uint32_t, std::vector<uint32_t>> datasetIdToInputIdListDict_;
    threadsafe_unordered_map<uint32_t, IRunStreamInstruction*> datasetIdToStreamInstructionDict_;
    std::vector<OpIRInstruction*> leafNodeIRs_;
    uint32_t streamLeafNodeOutputCount_ = 0;
    StreamDatasetMap datasetMap_;
    nybaseEvent waitEvent_ = nullptr;       // set when the pending count reaches 0; freed with the stream
    std::atomic<uint32_t> waiters_{0};       // synchronisations waiting for this stream
    std::atomic<uint64_t> waitHandleCount_{0};
    bool logBusy_ = false;
    std::atomic<bool> closing_{false};
    const ForkMark made_;
    std::atomic<bool> forgotten_{false};  // destroyed in a forked child (forget())

    // What a check of the stream's parts guards: its ERROR names it.
    enum class PartsUse { build, run, request };
    // False (logged, naming the op) when an op of the stream, or its model,
    // was destroyed: the graph's ops for a build, else the built IRs. A
    // destroyed op is named by the name and uid it had when it joined the
    // graph, and nothing else of it is read.
    bool partsLive(PartsUse use);
    // build() from the validation on, with every op of the graph held.
    bool buildHeld();

    // ---- run side ----
    // One submission's datasets, read once when it begins (`viewed`: both
    // were read whole), and the device addresses of their elements.
    struct Submission {
        Submission(nybaseDataset in, nybaseDataset out);
        nybaseDataset input = nullptr, output = nullptr;
        DatasetView inputView, outputView;
        bool viewed = false;
        std::vector<uint64_t> inputArray, outputArray;
    };
    // Every element of the output dataset lies in device memory; false when
    // not (logged).
    static bool outputOnDevice(const Submission& sub);
    // The checks a submission passes before it takes an input id, and the
    // device addresses of its datasets; false when refused (logged).
    bool acceptSubmission(bool async, Submission& sub);
    // Enters the input's record and adds the input to the open batch under
    // streamLock_. 0: the batch is complete, detached into *complete and
    // built (outside streamLock_ unless the stream runs a dynamic model),
    // with its start ticket when `ticket` is given; 301041: it waits for
    // more inputs; 301034: the batch was dropped (a ticket taken is passed).
    nyrtErr addToBatch(StreamDataset* record, Submission& sub, IRunStreamInstruction** complete, uint64_t* ticket);
    // addToBatch, then the build of a batch it completed outside the lock.
    nyrtErr joinBatch(StreamDataset* record, Submission& sub, IRunStreamInstruction** complete, uint64_t* ticket);
    // Takes the batch of `datasetId` out of the three instruction maps and
    // deletes it (or `batch` when the maps do not hold it), then frees the
    // records of its inputs and of `extraInput` (0: none) with their owned
    // copies; counted inputs are counted down when `countDown`. Under
    // streamLock_. Returns the input ids whose records were freed.
    std::vector<uint32_t> retireBatch(uint32_t datasetId, IRunStreamInstruction* batch, InputId extraInput,
                                      bool countDown);
    // Frees a batch the card is done with: at once, or, on the thread that
    // delivers this stream's report, later (parked in retired_ for the next
    // submission or the release). Under streamLock_.
    void discardBatch(IRunStreamInstruction* batch);
    // Frees the batches parked by deliveries, outside streamLock_.
    void freeRetiredBatches();
    // Retires a batch that will not run (and the submission `current`) with
    // its inputs counted down, and logs the inputs dropped. Under streamLock_.
    void dropBatch(uint32_t datasetId, IRunStreamInstruction* batch, InputId current);
    // Discards the open batch after a failed generation. Under streamLock_.
    void dropOpenBatch(InputId current);
    // Lowers the pending count by `n` (never below zero) and signals a
    // waiting synchronisation once nothing is pending. Under streamLock_.
    void countDownPending(uint64_t n);
    // Lowers the pending count by `n` (streamLock_ held); true when the
    // waiters' event is due to be set.
    bool lowerPending(uint64_t n);
    // One input reported: the pending count goes down by one, or, when it is
    // already zero, the fault is logged (false). `*wake` is raised when the
    // waiters' event is due. streamLock_ held.
    bool countOneDown(bool* wake);
    // Frees one input record, the leaf datasets no report took and, when it
    // owns it, its output copy.
    static void freeRecord(StreamDataset* record);
    // Makes the record's leaf datasets ahead of its reports, when the stream
    // has a subscriber; a failure leaves them to the reports.
    void prepareLeafOutputs(StreamDataset& record, const Submission& sub);
    // The leaf dataset of leaf `uid` listing the elements of `outputDataset`
    // (as read into `view` when given); null on a failure, logged when `log`,
    // with the base runtime's code in *failure when given.
    nybaseDataset makeLeafNodeDataset(uint32_t uid, nybaseDataset outputDataset, const DatasetView* view, bool log,
                                      nybaseErr* failure = nullptr);

    // ---- admission of an input (under admitLock_, or streamLock_ for a
    // stream over a dynamic model) ----
    // What an input must pass before it joins the open batch: a dynamic
    // model takes its shapes, then every input and output element must lie
    // in device memory of the stream's device and hold at least the size in
    // force for this input. 0, or the refusal (logged, naming the op, the
    // index and the sizes); a refused input leaves the open batch as it was.
    nyrtErr admitInput(const Submission& sub);
    // Sizes the input elements need now: the input sizes of the op below
    // the graph input op.
    bool inputSizesInForce(std::vector<uint64_t>* sizes);
    // Sizes of every leaf output now, leaves in order.
    bool outputSizesInForce(std::vector<uint64_t>* sizes);
    // The dataset holds exactly sizes.size() elements, each in device memory
    // of this stream's device and at least that large.
    // Read from `view` when given, else from the dataset.
    bool checkElements(nybaseDataset dataset, const DatasetView* view, bool outputs, const std::vector<uint64_t>& sizes);
    // The ops inside the stream write into buffers of the sizes read at the
    // build: none of their outputs may have grown since (a larger image after
    // a settings change, a dynamic model's larger shapes).
    bool innerOutputsFit();

    // A hold of either kind; false when the stream is closing.
    bool takeHold(bool delivery);
    // Ends a synchronisation's wait: one waiter less, and the event passed on
    // to the next waiter when the work is done.
    void leaveWait(bool done);

    // Holds and closing, in one word so that a hold begins or ends with one
    // atomic operation and takes no lock: the count of holds (deliveries and
    // synchronisations) in the low 32 bits, and the flags below. A hold ends
    // under freeMutex_ (and notifies freed_) once the stream is closing or a
    // thread waits for holds or deliveries to end, so a stream is never
    // deleted while the thread that let it go still touches it.
    static constexpr uint64_t kHoldMask = 0xffffffffull;
    static constexpr uint64_t kClosing = 1ull << 32;         // no hold begins
    static constexpr uint64_t kRetireWhenFree = 1ull << 33;  // the last letGo() retires the stream
    static constexpr uint64_t kWatched = 1ull << 34;         // a thread waits on freed_
    // On a cache line of their own: the card's thread changes them for every
    // report, the submitting thread writes the members around them.
    alignas(64) std::atomic<uint64_t> holdState_{0};
    std::atomic<uint32_t> deliveries_{0};             // deliveries in progress
    alignas(64) std::mutex freeMutex_;
    std::condition_variable freed_;                   // a hold or delivery ended (freeMutex_)
    uint64_t nextStartTicket_ = 0;                    // handed to complete batches (streamLock_)
    uint64_t startTurn_ = 0;                          // ticket allowed to start next (submitLock_)
    std::mutex submitLock_;                           // starts complete batches in ticket order
    // Admission and upload of an input over static models: one submission
    // at a time, without streamLock_. Taken before streamLock_, never while
    // it is held.
    std::mutex admitLock_;
    std::condition_variable submitTurn_;
    std::set<uint32_t> liveBatches_;                  // dataset ids held by the maps (streamLock_)
    // Batches reported and taken out of the maps on the card's thread, whose
    // device blocks go back to the pools and ops when a submitting thread
    // (or the release) frees them: the card's thread does no more than park
    // them here (streamLock_).
    std::vector<IRunStreamInstruction*> retired_;
    // Set when the stream is destroyed: a batch that leaves the maps pays
    // its debt (OrphanBatches::settle). Under streamLock_.
    bool owing_ = false;
    // Waits for `ticket`'s turn to start a batch and passes it on without
    // starting one (a complete batch that failed to build).
    void passTurn(uint64_t ticket);
    // Gives back what was uploaded for an input no batch took.
    void releaseUploads(std::vector<OpIRBuffer>& uploads);
    // Builds a complete, detached batch; false when it failed (logged).
    static bool buildBatch(IRunStreamInstruction* batch);
    // Device blocks of finished batches, kept for the next ones; shared with
    // every batch made here and closed by release().
    std::shared_ptr<DeviceBlockPool> blockPool_ = std::make_shared<DeviceBlockPool>();
};

// A new buffer-mode dataset with one new device buffer for every output of
// the IRs, in order (the caller owns the dataset and the memory). False,
// with nothing left allocated and *outputDataset null, when a base-runtime
// call fails.
bool createOutputDatasetWithBuffer(const std::vector<OpIRInstruction*>& outputIRs, nybaseDataset* outputDataset);
// The same with the byte size of each output given, in order.
bool createOutputDatasetWithBuffer(const std::vector<OpIRInstruction*>& outputIRs, const std::vector<uint64_t>& sizes,
                                   nybaseDataset* outputDataset);
// Deletes the instruction *instruction points to, if any, and nulls it.
void reset(IRunStreamInstruction** instruction);

// Build steps (op_stream_build.cpp).
bool validateDRGraph(OpDirectedGraph& graph);
bool checkInputOp(OpDGNode* curNode);
bool generateOpNodeStream(OpDirectedGraph& graph, std::vector<OpDGNode*>& nodeStream);
bool setDeviceId(std::vector<OpDGNode*>& nodeStream, uint32_t deviceId);
// The IRs of the nodes in stream order, each read from its stream op now;
// generateIrStream hands them over as raw pointers (the caller deletes them).
std::vector<std::unique_ptr<OpIRInstruction>> generateIrs(const std::vector<OpDGNode*>& nodeStream);
std::vector<OpIRInstruction*> generateIrStream(const std::vector<OpDGNode*>& nodeStream);

}  // namespace nyrt
}  // namespace nyvex
