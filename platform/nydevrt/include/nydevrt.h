/*
 * nydevrt.h - device runtime of the accelerator card (simulated build).
 *
 * Device memory lives in its own 64-bit address space, backed by host bytes:
 *   stream memory    (zone_stream)   non-zero addresses below 4 GiB, so that
 *                                    run calls can carry 32-bit addresses;
 *   operator images  (zone_operator) below 4 GiB, 64 KiB aligned bases;
 *   shared DDR       (zone_share)    at or above 4 GiB;
 *   model in/out     (zone_model)    at or above 4 GiB; loaded models live
 *                                    here too (a model's address is its block).
 * A device address is never a valid host pointer. Copies are bounds checked
 * against one live block. Every call returns 0 on success or one of the
 * NYDEVRT_ERR_* codes.
 */
#ifndef NYDEVRT_H
#define NYDEVRT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int rtError_t;

enum {
    NYDEVRT_SUCCESS = 0,
    /* 1 is the "already on the device" answer of nydevrt_create_operator */
    NYDEVRT_ERR_INVALID_DEVICE = 7001,
    NYDEVRT_ERR_INVALID_ARG = 7002,
    NYDEVRT_ERR_NO_MEMORY = 7003,
    NYDEVRT_ERR_BAD_ADDRESS = 7004,   /* not the start / inside of a live block */
    NYDEVRT_ERR_OUT_OF_BOUNDS = 7005, /* range leaves its block */
    NYDEVRT_ERR_DOUBLE_FREE = 7006,
    NYDEVRT_ERR_WRONG_ZONE = 7007,
    NYDEVRT_ERR_NOT_FOUND = 7008,
    NYDEVRT_ERR_TIMEOUT = 7009,
    NYDEVRT_ERR_BUSY = 7010,        /* in use: stream id already created, device queue full */
    NYDEVRT_ERR_NO_CALLBACK = 7011  /* no output callback registered for the device */
};

/* Device-side error codes reported through the error out-value of a run. */
enum {
    NYDEV_OK = 0,
    NYDEV_ERR_BAD_INSTRUCTION = 0x100,  /* mark, count or size of an instruction wrong */
    NYDEV_ERR_BAD_ARGUMENT = 0x101,     /* argument array malformed or outside its block */
    NYDEV_ERR_BAD_ADDRESS = 0x102,      /* an address named is not live device memory */
    NYDEV_ERR_BAD_OPERATOR = 0x103,     /* op address outside every loaded operator image */
    NYDEV_ERR_KERNEL = 0x104,           /* the kernel reported a failure */
    NYDEV_ERR_UNKNOWN_MODEL = 0x105,    /* a run-model op names no loaded model */
    NYDEV_ERR_CANCELLED = 0x106,        /* the run was cancelled before it finished */
    NYDEV_ERR_NO_MEMORY = 0x107         /* the card had no memory for a step of the run */
};

/* Instruction fields the card acts on. */
#define NYDEVRT_END_MASK 0x80000000u     /* in the uid of the last instruction of a started block */
#define NYDEVRT_FLAG_GET_OUTPUT 16u      /* report this op through the output callback */
#define NYDEVRT_KERNEL_RUN_MODEL 20000u  /* type id of the run-model kernel */

typedef enum { zone_stream = 0, zone_model = 1, zone_operator = 2, zone_share = 3 } nydevrt_zone_t;
typedef enum { kHost2Ddr = 0, kDdr2Host = 1 } nydevrt_copy_kind_t;

/* ---- memory ---- */
/* The zone argument of the three allocations must be 0; the call picks the
 * zone. Size 0 is refused. */
rtError_t nydevrt_malloc_stream(uint32_t dev, uint32_t zone, uint64_t size, uint64_t* address);
/* Frees release the block starting at the address. Address 0 is refused
 * (INVALID_ARG); double, wrong-zone and unknown frees are refused and
 * counted. nydevrt_free_stream of an address inside a loaded operator image
 * answers 0 and leaves the image (operator entries are released that way). */
rtError_t nydevrt_free_stream(uint32_t dev, uint64_t address);
rtError_t nydevrt_malloc_ddr_share(uint32_t dev, uint32_t zone, uint64_t size, uint64_t* address);
rtError_t nydevrt_free_ddr_share(uint32_t dev, uint64_t address);
rtError_t nydevrt_malloc_inout(uint32_t dev, uint32_t zone, uint64_t size, uint64_t* address);
rtError_t nydevrt_free_inout(uint32_t dev, uint64_t address);
/* kHost2Ddr: host -> device; kDdr2Host: device -> host. */
rtError_t nydevrt_memcpy(uint32_t dev, void* host, uint64_t size, uint64_t address, uint32_t kind);

/* ---- synchronous runs ---- */
/* Runs the op instructions at the 32-bit stream address on the caller's
 * thread; *error gets the device-side error code (NYDEV_*). Nothing is
 * reported through the output callback. A run that does not finish within
 * timeoutMs is cancelled before the call returns (TIMEOUT, *error
 * NYDEV_ERR_CANCELLED) and touches no memory afterwards. A run the card has
 * no host memory for answers NO_MEMORY. */
rtError_t nydevrt_run_stream_sync(uint32_t dev, uint32_t address, uint32_t timeoutMs, uint32_t* error);

/* ---- device streams and asynchronous runs ---- */
typedef struct create_stream_t {
    uint32_t stream_id;
    uint32_t vdsp_balance_mode; /* 0 or 1 */
    uint32_t reserved;
} create_stream_t;

/* Starts the instruction block at stream_addr; 32 bytes, the rest zero. */
typedef struct run_stream_t {
    uint32_t dev;
    uint32_t pid;         /* 0 */
    uint32_t stream_id;   /* a stream created on dev */
    uint32_t data_id;     /* handed back in every report of the run */
    uint32_t stream_addr; /* the block's address (stream memory lies below 4 GiB) */
    uint32_t reserved[3];
} run_stream_t;

/* One report of a started block. */
typedef struct get_desc_t {
    uint32_t dev;
    uint32_t pid;        /* 0 */
    uint32_t stream_id;
    uint32_t data_id;
    uint32_t stream_addr;
    uint32_t context_id; /* the uid field of the reported instruction, as stored */
    uint32_t error_code; /* NYDEV_* */
} get_desc_t;

typedef int (*nydevrt_output_func_t)(uint32_t dev, get_desc_t* desc, void* func_arg);

typedef struct get_output_callback_t {
    uint32_t dev_id;
    void* func_arg;
    nydevrt_output_func_t func_get_output;
} get_output_callback_t;
typedef get_output_callback_t get_output_register;

/* Creates stream `stream_id` on the device. Refused: an id already created
 * there (BUSY), a balance mode other than 0 and 1. Streams live until the
 * simulation is reset. */
rtError_t nydevrt_create_stream(uint32_t dev, create_stream_t* stream);
/* Registers the device's output callback; a new registration replaces the
 * old one. A null function or dev_id other than dev is refused. */
rtError_t nydevrt_get_output_register(uint32_t dev, get_output_register* reg);
/* Checks the call (dev field, pid 0, stream created on dev, callback
 * registered, address inside a live stream block), queues the block for the
 * device thread and returns 0; the block is read when it runs. Every record
 * and address is checked first; then the ops run in order. The callback is
 * called on the device thread, with no lock of the card held, after every op
 * flagged NYDEVRT_FLAG_GET_OUTPUT, after the op marked NYDEVRT_END_MASK (the
 * last), and after a failed op, which ends the run. Reports of one device
 * come in order, one at a time. A step the card has no host memory for
 * fails the run there (NYDEV_ERR_NO_MEMORY, naming the op that ran; context
 * 0 when the check failed); an exception from the callback ends neither the
 * run nor the device thread. */
rtError_t nydevrt_run_stream(uint32_t dev, run_stream_t* run);

/* ---- operator images ---- */
/* 0: space reserved at *base (64 KiB aligned), load it next;
 * 1: an image of that name is already on the device (*base is its base). */
rtError_t nydevrt_create_operator(uint32_t dev, const char* name, uint32_t size, uint32_t* base);
rtError_t nydevrt_load_operator(uint32_t dev, const char* name, const void* image, uint32_t size);

/* ---- models ---- */
/* Device address of the model loaded on `dev` under `modelName` (the name
 * the graph runtime gave the model instance). NOT_FOUND when none is. */
rtError_t nydevrt_model_addr(uint32_t dev, const char* modelName, uint64_t* address);

/* Pre-process DSP op records of a loaded model. */
#pragma pack(push, 1)
typedef struct multi_dsp_ops_t {
    uint32_t num; /* records, back to back at ops */
    void* ops;    /* malloc'ed block the caller frees with free(); NULL for none */
} multi_dsp_ops_t;
#pragma pack(pop)

/* Head of every DSP op record (24 bytes). */
typedef struct dsp_op_common {
    uint8_t opcode;      /* 255: the code is in opcode_ext */
    uint8_t opcode_ext;
    uint16_t p : 4;         /* bits 0-3 of byte 2 */
    uint16_t is_static : 6; /* bits 4-7 of byte 2, bits 0-1 of byte 3 */
    uint16_t cid : 6;       /* bits 2-7 of byte 3 */
    uint32_t len;           /* bytes of the whole record, head included */
    uint32_t input_num;
    uint32_t input_offset;  /* from the record start */
    uint32_t output_num;
    uint32_t output_offset; /* from the record start: output_num dsp_addr */
} dsp_op_common_t;

/* Head of a record with quantised outputs (28 bytes). */
typedef struct dsp_quant {
    dsp_op_common_t common;
    uint32_t quant_offset; /* from the record start: output_num quant_addr */
} dsp_quant_t;

/* One output of a DSP op (64 bytes). */
typedef struct dsp_addr {
    uint64_t addr;
    uint16_t msg_id;
    uint16_t precision; /* 1: 8-bit unsigned, 0: 16-bit float */
    uint32_t dims_num;
    uint32_t dims_ptr[6];
    uint32_t align_dims_ptr[6];
} dsp_addr;

/* Quantisation of one output (16 bytes). */
typedef struct quant_addr {
    uint32_t is_quant;
    float quant_scale;
    float quant_bias;
    int8_t quant_min;
    int8_t quant_max;
    uint8_t reserved[2];
} quant_addr;

/* The records of model `modelName` on `dev` into *ops (num 0 and ops NULL
 * when it has none). NOT_FOUND when no such model is loaded. */
rtError_t nydevrt_get_vdsp_ops(uint32_t dev, const char* modelName, multi_dsp_ops_t* ops);

/* ---- services used by the base runtime ---- */
rtError_t nydevrt_get_device_count(uint32_t* count);
rtError_t nydevrt_memcpy_devices(uint32_t srcDev, uint64_t src, uint32_t dstDev, uint64_t dst, uint64_t size);
rtError_t nydevrt_memset(uint32_t dev, uint64_t address, int32_t value, uint64_t size);
/* The device holding the live block that contains the address. */
rtError_t nydevrt_address_device(uint64_t address, uint32_t* dev);
/* Releases every block, operator image and loaded model of the device and
 * raises its epoch. Every block started on the device before the reset
 * (queued or running) is cancelled: it is reported once more, failed
 * (error_code NYDEV_ERR_CANCELLED, context_id 0: no op named), at its next
 * op or report, and reports nothing after that: a report whose callback is
 * under way is delivered first, one that has not reached the callback yet
 * is that cancellation instead. A synchronous run in progress ends the same way
 * (NYDEVRT_SUCCESS, *error NYDEV_ERR_CANCELLED). Device streams and the
 * output callback stay registered. The addresses released may be handed out
 * again at once, to anyone. */
rtError_t nydevrt_reset_device(uint32_t dev);
/* The device's epoch: 0 at start, raised by every nydevrt_reset_device of
 * it. A block belongs to the epoch in which it was allocated and is released
 * by the next reset; a holder that read the same epoch before and after the
 * allocation knows the block's epoch, and frees (or uses) the block only
 * while the device's epoch is still that one. A plain read of a counter (not
 * journalled), cheap enough for every free. */
rtError_t nydevrt_device_epoch(uint32_t dev, uint64_t* epoch);

#ifdef __cplusplus
}

static_assert(sizeof(create_stream_t) == 12 && offsetof(create_stream_t, vdsp_balance_mode) == 4 &&
                  offsetof(create_stream_t, reserved) == 8,
              "create_stream_t layout");
static_assert(sizeof(run_stream_t) == 32 && offsetof(run_stream_t, pid) == 4 && offsetof(run_stream_t, stream_id) == 8 &&
                  offsetof(run_stream_t, data_id) == 12 && offsetof(run_stream_t, stream_addr) == 16,
              "run_stream_t layout");
static_assert(sizeof(get_desc_t) == 28 && offsetof(get_desc_t, stream_id) == 8 && offsetof(get_desc_t, data_id) == 12 &&
                  offsetof(get_desc_t, stream_addr) == 16 && offsetof(get_desc_t, context_id) == 20 &&
                  offsetof(get_desc_t, error_code) == 24,
              "get_desc_t layout");
static_assert(sizeof(get_output_callback_t) == 24 && offsetof(get_output_callback_t, func_arg) == 8 &&
                  offsetof(get_output_callback_t, func_get_output) == 16,
              "get_output_callback_t layout");
static_assert(sizeof(multi_dsp_ops_t) == 12 && offsetof(multi_dsp_ops_t, ops) == 4, "multi_dsp_ops_t layout");
static_assert(sizeof(dsp_op_common_t) == 24, "dsp_op_common_t size");
static_assert(offsetof(dsp_op_common_t, len) == 4 && offsetof(dsp_op_common_t, input_num) == 8 &&
                  offsetof(dsp_op_common_t, input_offset) == 12 && offsetof(dsp_op_common_t, output_num) == 16 &&
                  offsetof(dsp_op_common_t, output_offset) == 20,
              "dsp_op_common_t layout");
static_assert(sizeof(dsp_quant_t) == 28 && offsetof(dsp_quant_t, quant_offset) == 24, "dsp_quant_t layout");
static_assert(sizeof(dsp_addr) == 64 && offsetof(dsp_addr, msg_id) == 8 && offsetof(dsp_addr, precision) == 10 &&
                  offsetof(dsp_addr, dims_num) == 12 && offsetof(dsp_addr, dims_ptr) == 16 &&
                  offsetof(dsp_addr, align_dims_ptr) == 40,
              "dsp_addr layout");
static_assert(sizeof(quant_addr) == 16 && offsetof(quant_addr, quant_scale) == 4 && offsetof(quant_addr, quant_bias) == 8 &&
                  offsetof(quant_addr, quant_min) == 12 && offsetof(quant_addr, quant_max) == 13,
              "quant_addr layout");
#endif

#endif /* NYDEVRT_H */
