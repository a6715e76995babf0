/*
 * nyrt_def.h - public types of the runtime library (libnyrt): status codes,
 * handles, balance modes and the stream-report callback.
 *
 * Plain C: a C program may include this header.
 */
#ifndef NYRT_DEF_H
#define NYRT_DEF_H

#include <stdint.h>

#include "nybase.h"
#include "nyop_def.h"

/* Marks the functions the library exports. */
#if defined(__GNUC__)
#define NYRT_API __attribute__((visibility("default")))
#else
#define NYRT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes ---- */
typedef uint32_t nyrtErr;

enum {
    nyrtER_SUCCESS = 0,
    nyrtER_INVALID_PARAM = 301002,        /* a required pointer is null; an unknown graph */
    nyrtER_MODEL_OPERATION = 301005,      /* a model query or setting failed */
    nyrtER_MODEL_FILE = 301006,           /* a model file is missing, unreadable or lacks a key */
    nyrtER_CREATE_MODEL = 301007,         /* the graph runtime could not create the model */
    nyrtER_INPUT_OP_EXISTS = 301010,      /* the graph already has its input op */
    nyrtER_PARENT_NOT_IN_GRAPH = 301011,  /* the parent op belongs to no graph */
    nyrtER_NODE_EXISTS = 301012,          /* the node is already in the graph */
    nyrtER_CONNECT_OPS = 301013,          /* the ops cannot be connected; when the child is a run-model op
                                           * whose model has no batch size yet, a last ERROR record says to
                                           * set it first (nyrtSetModelBatchSize, Python nyrt.setModelBatchSize;
                                           * a dynamic model: its input shape, then its batch size) */
    nyrtER_CREATE_OP = 301014,            /* the op library gave no op */
    nyrtER_SAME_OP = 301015,              /* parent and child are the same op */
    nyrtER_CHILD_HAS_PARENT = 301016,     /* the child already belongs to a graph */
    nyrtER_GRAPH_IN_USE = 301021,         /* a stream is still bound to the graph */
    nyrtER_OP_NOT_IN_STREAM = 301022,     /* the op is not a node of the stream's graph */
    nyrtER_STREAM_BUILT = 301023,         /* the stream is already built */
    nyrtER_STREAM_NOT_BUILT = 301024,     /* the stream is not built yet */
    nyrtER_INVALID_STREAM = 301025,       /* no such stream */
    nyrtER_CREATE_STREAM = 301030,        /* the device stream could not be created */
    nyrtER_BUILD_STREAM = 301031,         /* the stream build failed */
    nyrtER_GENERATE_INSTRUCTION = 301032, /* adding an input to the run-stream instruction failed */
    nyrtER_BUILD_INSTRUCTION = 301033,    /* building the run-stream instruction failed */
    nyrtER_RUN_STREAM = 301034,           /* a stream run failed */
    nyrtER_DESTROY_STREAM = 301035,       /* no such stream to destroy */
    nyrtER_WAIT_MORE_INPUT = 301041,      /* input accepted, the batch is not complete yet (not a failure) */
    nyrtER_STREAM_SYNC_TIMEOUT = 301052,  /* a stream did not finish in time */
    nyrtER_DEVICE_SYNC_TIMEOUT = 301053   /* a stream of the device did not finish in time */
};

/* ---- handles (boxes made by the Create calls) ---- */
typedef struct nyrtOpGraph nyrtOpGraph;
typedef struct nyrtStream nyrtStream;
typedef struct nyrtModel nyrtModel;

/* ---- streams ---- */
typedef enum nyrtBalanceMode {
    nyrtBM_ONCE = 0,
    nyrtBM_RUN = 1
} nyrtBalanceMode;

/* Status of one report: the base runtime's normalised error code of the
 * reported op (0 = success) and 1 when the op is the stream's end op. */
typedef struct nyrtCallbackStatus {
    uint32_t errorCode;
    uint32_t isStreamEnd;
} nyrtCallbackStatus;

/* A stream-report callback: the caller's op handle, the caller's input
 * dataset of one input, a dataset made for this report, the status (valid
 * during the call only) and the pointer given at subscription. It runs on
 * the card's callback thread, with no runtime lock held, and must not run,
 * synchronise or destroy its own stream.
 *
 * The output dataset is handed over to the callbacks: the runtime keeps no
 * reference to it. Every callback subscribed to the stream receives the same
 * dataset for one report of one input, so exactly one party releases it,
 * once, after the last callback is done with it:
 * - a report of a leaf op: the dataset lists the caller's own buffers (or
 *   tensors) of that op's outputs; release it with nybaseDestroyDataset;
 * - a report of any other op: the runtime made the data buffers for the
 *   op's device outputs; release it with nybaseDestroyDatasetAll.
 * The device memory behind a report of another op belongs to the batch and
 * stays valid only until the batch is recycled (after the end op's report or
 * a report with an error). The output may be null when the runtime could not
 * build it; the status then carries the failure (101004 where no memory could
 * be had), never 0. With no callback subscribed no dataset is made. */
typedef void (*nyrtStreamReportCallback)(nyopOp* op, nybaseDataset input, nybaseDataset output,
                                         nyrtCallbackStatus* status, void* userPtr);

#ifdef __cplusplus
}
#endif

#endif /* NYRT_DEF_H */
