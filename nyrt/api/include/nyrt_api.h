/*
 * nyrt_api.h - C API of the runtime library (libnyrt).
 *
 * Every function returns nyrtErr (0 = success), logs each failure it detects
 * on the base runtime's logger (channel nybaseLC_MR) and lets no exception
 * out.
 *
 * The runtime knows the model, graph and stream handles it issued (the boxes
 * stay allocated, emptied, once destroyed). A pointer that is not a handle of
 * the kind a function takes (another kind of handle, an op, anything else) is
 * refused with an ERROR and not read: 301025 for nyrtRequestOutputDataset,
 * 301035 for nyrtDestroyOpStream, 301002 for every other function. Ops are
 * the op library's: it refuses a pointer that is not one of its ops.
 */
#ifndef NYRT_API_H
#define NYRT_API_H

#include "nyrt_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version text "NYRT API <version>, Commit: <commit>, Built: <date>" (static
 * storage). The four numbers are written, through the non-null pointers, only
 * once the version number has been parsed as "major.minor.revision.build". */
NYRT_API nyrtErr nyrtGetVersion(const char** ver, uint32_t* major, uint32_t* minor, uint32_t* rev, uint32_t* bn);

/* A new empty op graph into *graph when *graph is null; otherwise nothing
 * changes (and 0 is returned). */
NYRT_API nyrtErr nyrtCreateOpGraph(nyrtOpGraph** graph);
/* Releases the graph with its nodes (the ops stay the caller's) and its op
 * registrations. The box stays allocated and empty: destroying it again
 * returns 0 (so do both of two threads destroying it at once; one of them
 * releases it). 301021 while a stream is bound to the graph (the graph stays
 * as it was). */
NYRT_API nyrtErr nyrtDestroyOpGraph(nyrtOpGraph* graph);

/* ---- graph ops ----
 * An op graph is one tree: its input op at the root, pre-processing ops
 * below it, run-model ops below a pre-processing op. The ops stay the
 * caller's (nyopDestroyOp); none of these functions rolls back partial work.
 * An op destroyed while its graph lives leaves the graph unusable: a build
 * answers 301031, an input of a stream built before 301034 and a request for
 * an output dataset 301002, each with an ERROR naming the op by the name and
 * uid it had when it joined the graph. It also leaves its graph at once: a
 * new op that gets its address is a fresh op (it joins a graph as a child, and
 * is in no graph as a parent: 301011). */

/* Creates the graph's input op (op type 1) into *op with inputCnt outputs,
 * the buffer count of one input dataset, and makes it the graph's root.
 * 301010 when the graph has its input op already; 301014 when the op library
 * gives no op. */
NYRT_API nyrtErr nyrtCreateGraphInputOp(nyrtOpGraph* graph, uint32_t inputCnt, nyopOp** op);
/* Adds child to the parent's graph below the parent. 301015 for one op twice;
 * 301013 for a child of a run-model op, and for a child the graph cannot
 * take (a copy-memory op; loop counts of a run-model child that conflict or
 * whose model is not loaded); 301011 when the parent is in no graph; 301016
 * when the child is in a graph already. A refused child may stay a node of
 * the graph. Connecting a run-model op fixes the loop counts of the chain
 * above it and writes its model's scale factors ("scale0".."scale2") and
 * tensor types ("tensor_type<i>") into the parent op. */
NYRT_API nyrtErr nyrtConnectOps(nyopOp* parent, nyopOp* child);
/* Creates a run-model op (op type 2) of the model into *op; it joins a graph
 * as the child of a pre-processing op. 301014 when the op library gives no
 * op or refuses the model (the op then stays in *op). */
NYRT_API nyrtErr nyrtCreateRunModelOp(nyrtModel* model, nyopOp** op);

/* ---- streams ----
 * A stream runs one op graph on the calling thread's current device. Inputs
 * are gathered in batches of the cache number (the graph input op's loop
 * count): a run call that does not complete a batch answers 301041, the one
 * that does starts the batch on the card. Reports of the ops registered for
 * output (and of every leaf op) reach the subscribed callbacks on the card's
 * callback thread. A callback must not run, synchronise or destroy its own
 * stream. */
/* Creates a stream bound to the graph on the calling thread's current device,
 * with its device stream, and registers the runtime's output callback for
 * the device. 301030 when the device refuses the stream, or when no output
 * callback registration for the device ever succeeded. */
NYRT_API nyrtErr nyrtCreateOpStream(nyrtOpGraph* graph, nyrtBalanceMode mode, nyrtStream** stream);
/* Waits for a report of the stream being delivered, then releases the
 * stream; the box stays allocated and empty (every stream function treats it
 * as a null stream: 301002). Batches still on the card are not reported;
 * their inputs' and outputs' buffers stay the card's until
 * nyrtSynchronizeDevice of the stream's device has returned 0 (the card may
 * write them until then). 301035 for a stream the runtime does not hold, and when called from one of
 * the stream's own report callbacks (the stream stays as it was). Of two
 * threads destroying one stream at once, one releases it and the other
 * answers 301002. */
NYRT_API nyrtErr nyrtDestroyOpStream(nyrtStream* stream);
/* Appends the pair to the stream's callbacks (a pair subscribed twice is
 * called twice per report); a null callback gives 301002. The stream's
 * subscriptions go when the stream is released, and the callback is never
 * called with userCtx for it afterwards. nyrtDestroyOpStream returns after
 * the release, except when called from a report callback: then the stream is
 * released once the deliveries in progress on it have ended. */
NYRT_API nyrtErr nyrtSubscribeStreamReport(nyrtStream* stream, nyrtStreamReportCallback callback, void* userCtx);
/* 301031 when the graph cannot be built; a stream is built once. Any number
 * of streams may share a graph, on one device: while another stream of the
 * graph is built on another device the build answers 301031 and changes
 * nothing of the graph (a destroyed stream no longer counts). */
NYRT_API nyrtErr nyrtBuildStream(nyrtStream* stream);
/* Marks an op of the stream's graph for output reports (every leaf op
 * reports anyway). 301023 once the stream is built; 301022 for an op of
 * another graph. The plural form stops at the first refusal; the ops before
 * it stay registered. */
NYRT_API nyrtErr nyrtRegisterGetOutput(nyrtStream* stream, nyopOp* op);
NYRT_API nyrtErr nyrtRegisterGetOutputs(nyrtStream* stream, nyopOp** ops, uint32_t opCount);
/* A new dataset (the caller's, with its device buffers: nybaseFree each
 * buffer's memory, then nybaseDestroyDatasetAll) holding one device buffer
 * per output of every leaf op, in leaf order: the output dataset a run
 * needs. 301024 before the build; 301025 for a stream the runtime does not
 * hold; 301002 once the model of an op of the stream is destroyed. */
NYRT_API nyrtErr nyrtRequestOutputDataset(nyrtStream* stream, nybaseDataset* output);
/* Adds one input; the call that completes a batch runs it on the card and
 * waits up to timeout ms for it, writing the outputs into each input's
 * output dataset. 301041 while the batch is gathering; 301034 on the wrong
 * current device, an output dataset not in device memory, an unbuilt stream
 * or a failed run (the inputs of that batch are dropped). */
NYRT_API nyrtErr nyrtRunStream(nyrtStream* stream, nybaseDataset input, nybaseDataset output, uint32_t timeout);
/* Adds one input; the call that completes a batch starts it on the card and
 * returns 0, and the reports reach the subscribed callbacks. 301041 while the
 * batch is gathering; 301034 as for nyrtRunStream and while the stream is
 * being synchronised. A batch is started only once it is full: an open
 * partial batch is never run, so synchronising then times out. */
NYRT_API nyrtErr nyrtRunStreamAsync(nyrtStream* stream, nybaseDataset input, nybaseDataset output);
/* Waits up to timeout ms until every input submitted asynchronously has
 * been reported: 0, else 301052. */
NYRT_API nyrtErr nyrtSynchronizeStream(nyrtStream* stream, uint32_t timeout);
/* Synchronises every stream of the device within one timeout (ms): 0 at
 * once for a device that never had a stream, 301053 when a stream did not
 * finish in time (it waits for none after that one). While it waits, the
 * device's streams refuse asynchronous runs (301034); when it returns,
 * whatever its result, they take them again (one that another
 * synchronisation waits for, once that one returns). It also waits, within
 * the same timeout, until the card has ended every batch it still held for
 * a destroyed stream of the device (301053 when one is still running). */
NYRT_API nyrtErr nyrtSynchronizeDevice(uint32_t devId, uint32_t timeout);
/* The number of inputs one batch gathers; before the build *num = 0 and
 * 301024. */
NYRT_API nyrtErr nyrtGetStreamCacheNumber(nyrtStream* stream, uint32_t* num);

/* ---- models ----
 * A model is created on the calling thread's current device, from four files
 * (library, graph JSON, parameter blob, optional hardware-configuration JSON)
 * or from a dynamic-model suite description; an empty file counts as missing
 * (301006). Graph-runtime refusals give 301007. A static model loads on the
 * device with nyrtSetModelBatchSize; a dynamic one needs its input shapes
 * first (nyrtSetDynamicModelInputShape). A refused model operation gives
 * 301005 and leaves the handle valid.
 * hwConfig (both create calls) NULL means no hardware configuration; "" names a
 * file like any other path and gives 301006 (Python's "" is passed as NULL). */
NYRT_API nyrtErr nyrtCreateModel(const char* modLib, const char* modGraph, const char* modParam, const char* hwConfig,
                                 nyrtModel** model);
NYRT_API nyrtErr nyrtCreateDynamicModel(const char* modSuitesConfig, const char* hwConfig, nyrtModel** model);
NYRT_API nyrtErr nyrtSetDynamicModelInputShape(nyrtModel* model, nybaseShape* shapes, uint32_t count);
/* Releases the model; streams using it must be gone. The handle stays
 * allocated, emptied, for the life of the process: destroying it again (or any
 * other call with it) answers 301002. Of two threads destroying one model at
 * once, one releases it and the other answers 301002. */
NYRT_API nyrtErr nyrtDestroyModel(nyrtModel* model);
/* Loads (or reloads) the model; the batch size set, clamped to the maximum,
 * is written back through batchSize. */
NYRT_API nyrtErr nyrtSetModelBatchSize(nyrtModel* model, uint32_t* batchSize);
NYRT_API nyrtErr nyrtGetModelBatchSize(nyrtModel* model, uint32_t* batchSize);
NYRT_API nyrtErr nyrtGetModelMaxBatchSize(nyrtModel* model, uint32_t* batchSize);
/* For the given shapes when count > 0 and shapes is not null, else for the
 * shapes set. */
NYRT_API nyrtErr nyrtGetDynamicModelMaxBatchSize(nyrtModel* model, nybaseShape* shapes, uint32_t count,
                                                 uint32_t* batchSize);
NYRT_API nyrtErr nyrtGetModelInputCount(nyrtModel* model, uint32_t* inCount);
NYRT_API nyrtErr nyrtGetModelOutputCount(nyrtModel* model, uint32_t* outCount);
NYRT_API nyrtErr nyrtGetModelInputShapeByIndex(nyrtModel* model, int32_t index, nybaseShape* shape);
NYRT_API nyrtErr nyrtGetModelOutputShapeByIndex(nyrtModel* model, int32_t index, nybaseShape* shape);
NYRT_API nyrtErr nyrtGetModelOutputDataTypeByIndex(nyrtModel* model, int32_t index, nybaseDType* dType);
/* Elements times element bytes. */
NYRT_API nyrtErr nyrtGetModelOutputSizeByIndex(nyrtModel* model, int32_t index, uint64_t* size);
/* Device address of the loaded model. */
NYRT_API nyrtErr nyrtGetModelAddress(nyrtModel* model, uint64_t* address);

#ifdef __cplusplus
}
#endif

#endif /* NYRT_API_H */
