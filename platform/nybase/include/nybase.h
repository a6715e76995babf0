/*
 * nybase.h - base runtime of the accelerator kit (simulated build).
 *
 * Devices and contexts, host and device memory, datasets, data buffers,
 * tensors, events, error texts, data types, half floats and logging.
 * Every call returns nybaseErr (0 = success) and checks its handles: a null,
 * unknown or destroyed handle, a null out-pointer, an index out of range or
 * a dataset of the wrong mode is answered with an error code, never a crash.
 * All calls are thread-safe.
 */
#ifndef NYBASE_H
#define NYBASE_H

#include <stddef.h>
#include <stdint.h>

/* DLDataType {code: 0 int, 1 uint, 2 float, 4 bfloat; bits; lanes} is
 * dlpack's, the type the graph runtime describes model data with. */
#include <dlpack/dlpack.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t nybaseErr;
typedef int32_t nybaseBool;
#define nybaseTRUE 1
#define nybaseFALSE 0

/* A pointer-sized address. For device memory it is a device address (its own
 * address space, never a valid host pointer); for host memory a host pointer. */
typedef void* nybaseDataHandle;

/* Status codes. */
enum {
    nybaseER_SUCCESS = 0,
    nybaseER_INVALID_PARAM = 101001,     /* null pointer or bad argument value */
    nybaseER_INVALID_HANDLE = 101002,    /* unknown or destroyed handle */
    nybaseER_INVALID_DEVICE = 101003,    /* no such device */
    nybaseER_OUT_OF_MEMORY = 101004,     /* allocation failed */
    nybaseER_INDEX_OUT_OF_RANGE = 101005,
    nybaseER_WRONG_DATASET_MODE = 101006,
    nybaseER_MEMORY_ACCESS = 101007,     /* copy/fill outside live memory */
    nybaseER_FREE_MEMORY = 101008,       /* free of unknown/already freed memory */
    nybaseER_INVALID_CONTEXT = 101009,
    nybaseER_UNSUPPORTED_TYPE = 101010,
    nybaseER_DEVICE_RUNTIME = 101011,    /* other device-runtime failure */
    nybaseER_DEVICE_RUN_FAILED = 101012, /* device reported a malformed or failed run */
    nybaseER_DEVICE_TIMEOUT = 101013,    /* device run did not finish in time */
    nybaseER_UNKNOWN_MODEL = 101014,     /* a run named no model loaded on the device */
    nybaseER_RUN_CANCELLED = 101015,     /* device run cancelled before it finished */
    nybaseER_WAIT_TIMEOUT = 101033,      /* nybaseWaitEvent timed out */
    nybaseER_NOT_IMPLEMENT = 999991
};

typedef enum nybaseDeviceType {
    nybaseDE_CPU = 1,
    nybaseDE_NYDEV = 14 /* the accelerator */
} nybaseDeviceType;

typedef struct nybaseDeviceInfo {
    nybaseDeviceType dev;
    uint32_t devIdx;
} nybaseDeviceInfo;

#define NYBASE_MAX_DIMS 6
typedef struct nybaseShape {
    uint32_t ndims;
    int64_t shapes[NYBASE_MAX_DIMS];
} nybaseShape;

typedef enum nybaseDType {
    nybaseDT_UINT8 = 0,
    nybaseDT_INT8 = 1,
    nybaseDT_UINT16 = 2,
    nybaseDT_INT16 = 3,
    nybaseDT_UINT32 = 4,
    nybaseDT_INT32 = 5,
    nybaseDT_FLOAT16 = 6,
    nybaseDT_FLOAT32 = 7,
    nybaseDT_BFLOAT = 8,
    nybaseDT_ANY = 99
} nybaseDType;

typedef enum nybaseDatasetMode {
    nybaseDM_BUFFER = 0,
    nybaseDM_TENSOR = 1
} nybaseDatasetMode;

typedef enum nybaseCopyMemType {
    nybaseCT_COPY_FROM_DEVICE = 0,
    nybaseCT_COPY_TO_DEVICE = 1,
    nybaseCT_COPY_DEVICE_TO_DEVICE = 2
} nybaseCopyMemType;

typedef enum nybaseLogChannel {
    nybaseLC_APP = 0,
    nybaseLC_BS = 1,
    nybaseLC_OP = 2,
    nybaseLC_MR = 3,
    nybaseLC_MD = 4,
    nybaseLC_MG = 5,
    nybaseLC_RT = 6,
    nybaseLC_NN = 7,
    nybaseLC_TM = 8
} nybaseLogChannel;

typedef enum nybaseLogLevel {
    nybaseLL_TRACE = 0,
    nybaseLL_DEBUG = 1,
    nybaseLL_INFO = 2,
    nybaseLL_WARN = 3,
    nybaseLL_ERROR = 4,
    nybaseLL_ALARM = 5,
    nybaseLL_FATAL = 6
} nybaseLogLevel;

/* Opaque handles. */
typedef struct nybaseContextRec* nybaseContext;
typedef struct nybaseDatasetRec* nybaseDataset;
typedef struct nybaseDataBufferRec* nybaseDataBuffer;
typedef struct nybaseTensorRec* nybaseTensor;
typedef struct nybaseEventRec* nybaseEvent;

/* ---- runtime and devices ---- */
nybaseErr nybaseInitialize(const char* config);
nybaseErr nybaseUninitialize(void);
nybaseErr nybaseSetDevice(uint32_t devIdx);
nybaseErr nybaseResetDevice(uint32_t devIdx);
nybaseErr nybaseGetDevice(uint32_t* devIdx);
nybaseErr nybaseGetVersion(const char** text, uint32_t* major, uint32_t* minor, uint32_t* patch,
                           uint32_t* build);
nybaseErr nybaseGetErrDesc(nybaseErr code, char* text, uint32_t length);
/* card index, die index on the card, PCI bus number */
nybaseErr nybaseGetDeviceIdInfo(uint32_t devIdx, uint32_t* cardId, uint32_t* dieId, uint32_t* pciBus);

/* ---- contexts (current context is per thread) ---- */
nybaseErr nybaseCreateContext(uint32_t devIdx, nybaseContext* context);
nybaseErr nybaseDestroyContext(nybaseContext context);
nybaseErr nybaseSetCurrentContext(nybaseContext context);
nybaseErr nybaseGetCurrentContext(nybaseContext* context);

/* ---- memory ---- */
nybaseErr nybaseMalloc(uint64_t size, nybaseDataHandle* memory);
nybaseErr nybaseFree(nybaseDataHandle memory);
nybaseErr nybaseMallocModelInOut(uint64_t size, nybaseDataHandle* memory);
nybaseErr nybaseFreeModelInOut(nybaseDataHandle memory);
nybaseErr nybaseMallocHost(uint64_t size, nybaseDataHandle* memory);
nybaseErr nybaseFreeHost(nybaseDataHandle memory);
/* Source first. Device addresses are taken on the current device. */
nybaseErr nybaseMemcpy(nybaseDataHandle src, nybaseDataHandle dst, uint64_t size, nybaseCopyMemType type);
nybaseErr nybaseMemcpyAsync(nybaseDataHandle src, nybaseDataHandle dst, uint64_t size, nybaseCopyMemType type,
                            void* handle);
/* Copies from mem1 on dev1 (source) to mem2 on dev2 (destination). */
nybaseErr nybaseMemcpyDevices(nybaseDataHandle mem1, uint32_t dev1, nybaseDataHandle mem2, uint32_t dev2,
                              uint64_t size);
nybaseErr nybaseMemcpyDevicesAsync(nybaseDataHandle mem1, uint32_t dev1, nybaseDataHandle mem2, uint32_t dev2,
                                   uint64_t size, void* handle);
nybaseErr nybaseMemset(nybaseDataHandle memory, int32_t value, uint64_t count);
nybaseErr nybaseMemsetAsync(nybaseDataHandle memory, int32_t value, uint64_t count, void* handle);

/* ---- half floats and data types ---- */
nybaseErr nybaseFloat16ToFloat32(uint16_t half, float* value);
nybaseErr nybaseFloat32ToFloat16(float value, uint16_t* half);
nybaseErr nybaseFloat16ToFloat32Array(const uint16_t* input, uint32_t count, float* output);
nybaseErr nybaseFloat32ToFloat16Array(const float* input, uint32_t count, uint16_t* output);
nybaseErr nybaseGetDataTypeSize(nybaseDType type, uint32_t* size);
/* Always writes *type (nybaseDT_ANY when the type has no match). */
nybaseErr nybaseDLDataTypeToDataType(DLDataType dlType, nybaseDType* type);

/* ---- data buffers (a buffer never owns the memory it wraps) ---- */
nybaseErr nybaseCreateDataBuffer(nybaseDeviceInfo info, nybaseDataHandle addr, uint64_t size,
                                 nybaseDataBuffer* buffer);
nybaseErr nybaseCreateDataBufferFromContext(nybaseDeviceType type, nybaseDataHandle addr, uint64_t size,
                                            nybaseDataBuffer* buffer);
nybaseErr nybaseDestroyDataBuffer(nybaseDataBuffer buffer);
nybaseErr nybaseGetDataBufferAddr(nybaseDataBuffer buffer, nybaseDataHandle* addr);
nybaseErr nybaseGetDataBufferSize(nybaseDataBuffer buffer, uint64_t* size);
nybaseErr nybaseGetDataBufferDeviceInfo(nybaseDataBuffer buffer, nybaseDeviceInfo* info);
nybaseErr nybaseUpdateDataBuffer(nybaseDataBuffer buffer, nybaseDeviceInfo info, nybaseDataHandle addr,
                                 uint64_t size);

/* ---- datasets ---- */
nybaseErr nybaseCreateDataset(nybaseDatasetMode mode, nybaseDataset* dataset);
/* Frees the dataset record only; its buffers and tensors stay valid. */
nybaseErr nybaseDestroyDataset(nybaseDataset dataset);
/* Destroys the dataset and every buffer and tensor record in it. */
nybaseErr nybaseDestroyDatasetAll(nybaseDataset dataset);
nybaseErr nybaseClearDataset(nybaseDataset dataset);
nybaseErr nybaseAddDatasetBuffer(nybaseDataset dataset, nybaseDataBuffer buffer);
nybaseErr nybaseGetDatasetBufferCount(nybaseDataset dataset, uint32_t* count);
nybaseErr nybaseGetDatasetBuffer(nybaseDataset dataset, int32_t index, nybaseDataBuffer* buffer);
nybaseErr nybaseAddDatasetTensor(nybaseDataset dataset, nybaseTensor tensor);
nybaseErr nybaseGetDatasetTensorCount(nybaseDataset dataset, uint32_t* count);
nybaseErr nybaseGetDatasetTensor(nybaseDataset dataset, int32_t index, nybaseTensor* tensor);
nybaseErr nybaseGetDatasetMode(nybaseDataset dataset, nybaseDatasetMode* mode);
nybaseErr nybaseGetDatasetUserCtx(nybaseDataset dataset, void** userCtx);
nybaseErr nybaseSetDatasetUserCtx(nybaseDataset dataset, void* userCtx);

/* ---- tensors ---- */
/* Allocates shape x type-size bytes on the device (or host) the info names. */
nybaseErr nybaseCreateTensor(nybaseDeviceInfo info, nybaseShape shape, nybaseDType type, nybaseTensor* tensor);
/* Wraps existing memory; with autoFree the tensor frees it when destroyed. */
nybaseErr nybaseCreateTensorWithDataHandle(nybaseDeviceInfo info, nybaseShape shape, nybaseDType type,
                                           nybaseDataHandle data, nybaseBool autoFree, nybaseTensor* tensor);
nybaseErr nybaseDestroyTensor(nybaseTensor tensor);
nybaseErr nybaseGetTensorDataHandle(nybaseTensor tensor, nybaseDataHandle* data);
nybaseErr nybaseSetTensorDataHandle(nybaseTensor tensor, nybaseDataHandle data, nybaseBool autoFree);
nybaseErr nybaseGetTensorDeviceInfo(nybaseTensor tensor, nybaseDeviceInfo* info);
nybaseErr nybaseGetTensorShape(nybaseTensor tensor, nybaseShape* shape);
nybaseErr nybaseSetTensorShape(nybaseTensor tensor, const nybaseShape* shape);
nybaseErr nybaseGetTensorDataType(nybaseTensor tensor, nybaseDType* type);
nybaseErr nybaseSetTensorDataType(nybaseTensor tensor, nybaseDType type);
nybaseErr nybaseGetTensorSize(nybaseTensor tensor, uint64_t* size);

/* ---- logging ---- */
nybaseErr nybaseInitLogger(void);
nybaseErr nybaseLogMessage(nybaseLogChannel channel, nybaseLogLevel level, const char* function, const char* file,
                           uint32_t line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;
nybaseErr nybaseLogLevelEnabled(nybaseLogChannel channel, nybaseLogLevel level, nybaseBool* enabled);

/* ---- errors and events ---- */
/* Maps a device-runtime error (a call result or a device error code) to a
 * base status; 0 maps to 0. */
nybaseErr nybaseNormalizeErrorCode(uint32_t deviceError, uint32_t* code);
nybaseErr nybaseCreateEvent(uint32_t flags, nybaseEvent* event);
nybaseErr nybaseSetEvent(nybaseEvent event);
/* Latched: a set before the wait is not lost, and a wait consumes it.
 * timeout in ms; a negative timeout waits forever. */
nybaseErr nybaseWaitEvent(nybaseEvent event, int32_t timeout);
nybaseErr nybaseDestroyEvent(nybaseEvent event);

#ifdef __cplusplus
}
#endif

#endif /* NYBASE_H */
