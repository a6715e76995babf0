// utils.h - what the runtime reads and writes of an op through the op
// library's C API, dataset helpers, and small helpers (file reading, copies
// to device memory, log levels, strings, least common multiples).
//
// A refused attribute read leaves the result at 0 / false / empty; the op
// library logs the refusal itself. A read or setting the op library could
// not carry out (200012: memory that cannot be had, say) is no answer: it
// throws Unanswered. Nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_block_pool.h"
#include "nybase.h"
#include "nyop_def.h"
#include "nyrt_core_def.h"

namespace nyvex {
namespace nyrt {

class IStreamOp;

// A fact of an op or of its model that cannot be had: the op library could
// not answer (200012), or a live model failed a query the runtime needs. It
// is never taken for 0 or an empty list: the build (or the connection or
// run) under way fails, as for memory that cannot be had.
class Unanswered : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- op attributes ----
// The op library's answer to a read or setting of attribute `name`: true
// for 0, false for a refusal; 200012 (what it could not carry out) throws
// Unanswered.
bool answered(nyopErr rc, const char* name);
// Each answers 0, "" or an empty list for a null op (a destroyed op's
// IStreamOp::liveOp()) without asking the op library.
uint32_t nyopOpUid(nyopOp* op);
int nyopOpTypeId(nyopOp* op);
uint32_t getNyopOpType(nyopOp* op);
uint32_t nyopOpDeviceId(nyopOp* op);
bool setNyopOpDeviceId(nyopOp* op, uint32_t id);
uint32_t nyopOpConfigCount(nyopOp* op);
uint32_t nyopOpBufferCount(nyopOp* op);
// The op's name; "" when refused.
std::string nyopOpName(nyopOp* op);
uint32_t nyopOpInputCount(nyopOp* op);
uint32_t nyopOpOutputCount(nyopOp* op);
bool isRunmodelInput(nyopOp* op);
bool isAllPropertiesConfigured(nyopOp* op);
// Device address of the op's first intermediate buffer; 0 when it has none.
uint64_t nyopBufferAddr(nyopOp* op);

// The lists read every index in order; the first refused index empties the
// whole list.
std::vector<uint32_t> nyopOpInputSizes(nyopOp* op);
std::vector<uint32_t> nyopOpOutputSizes(nyopOp* op);
std::vector<nyrtShape> nyopOpInputShape(nyopOp* op);
std::vector<nyrtShape> nyopOpOutputShape(nyopOp* op);
// Makes the op upload its parameter records to fresh device memory (on
// every call; the caller frees the blocks) and gives their addresses.
// Uploads the op's records afresh and reads their addresses. With a stream
// id, "update_config_list" carries it (the op lends the blocks to that
// stream as one loan); else the record count, as any caller's upload.
std::vector<uint64_t> nyopOpConfigList(nyopOp* op, const uint32_t* streamId = nullptr);
// The token of the loan the op made at its last upload ("stream_block_token",
// handed out once); 0 when there is none.
uint64_t nyopLoanToken(nyopOp* op);

// ---- stream ops ----

// A new stream op for the op (the caller owns it), chosen by its op type:
// 1 graph input op, 2 run-model op (its model is the "model_addr" object when
// that is a live model, else none), 10 copy-memory op, any other type the
// generic op. Null for a null op.
IStreamOp* nyrtUtilsCreateStreamOp(nyopOp* op);

// ---- datasets ----

// Buffer addresses (buffer mode) or tensor data handles (tensor mode); empty
// for a null dataset or another mode.
std::vector<uint64_t> nyrtGetDatasetDataAddrs(nybaseDataset dataset);
// True when every buffer or tensor of the dataset lies in memory of `type`.
bool nyrtCheckDatasetMemoryType(nybaseDataset dataset, nybaseDeviceType type);
// A new dataset of the same mode sharing the same buffers or tensors (the
// caller destroys it with nybaseDestroyDataset); null on any failure.
nybaseDataset nyrtCloneDataset(nybaseDataset dataset);

// What a submission needs of a caller's dataset, read once: its mode and,
// per element (a data buffer or a tensor), the handle, the device address,
// the device and the byte size.
struct DatasetView {
    struct Element {
        void* handle = nullptr;
        uint64_t address = 0;
        nybaseDeviceInfo info{};
        uint64_t size = 0;
    };
    nybaseDatasetMode mode = nybaseDM_BUFFER;
    std::vector<Element> elements;
};
// Reads the dataset into *view: false, with nothing logged, when a
// base-runtime call fails or the mode is neither buffers nor tensors (the
// caller then takes the way that reads and logs each step).
bool nyrtReadDatasetView(nybaseDataset dataset, DatasetView* view);
// nyrtCloneDataset of a dataset read into `view`: the same new dataset, the
// same failures logged, without reading the dataset again.
nybaseDataset nyrtCloneDatasetView(const DatasetView& view);

// ---- other helpers ----

// Reads a regular file whole into a new array (one more byte, set to 0, when
// isTxt) that the caller releases with delete[]; the file's size, or 0 (and
// *buffer untouched) for a file that cannot be opened or read whole, is empty
// or is not a regular file. Memory that cannot be had for it throws
// std::bad_alloc: it is no missing file.
size_t nyrtUtilsReadFileChar(const char* fileName, char** buffer, bool isTxt);
// The same; on 0, *error (may be null) gets the errno of the open or read
// that failed, 0 when none did (an empty file, a null name, a file that
// ended before its size).
size_t nyrtUtilsReadFileChar(const char* fileName, char** buffer, bool isTxt, int* error);
// Why a file could not be opened or read: the text of `error` (an errno of
// nyrtUtilsReadFileChar), "not a regular file" for what it refuses unopened,
// empty for 0.
std::string nyrtFileErrorText(int error);
// Copies `size` bytes to new device stream memory (rounded up to 4 bytes) on
// `deviceId`; its address, which the caller frees, or 0.
uint64_t nyrtCopyDataToDevice(void* cfg, uint64_t deviceId, uint64_t size);
// The same into a block of `pool` (may be null) when it keeps one of the
// rounded size, else a new one from the card (logged at DEBUG only then);
// *blockSize gets the block's size (0 on failure).
uint64_t nyrtCopyDataToDevice(void* cfg, uint64_t deviceId, uint64_t size, DeviceBlockPool* pool,
                              uint64_t* blockSize);
bool nyrtUtilsIsLogLevelEnabled(nybaseLogLevel logLevl);
// Copies at most bufSize - 1 bytes of src and a terminating 0 into dst;
// bufSize 0 copies nothing.
void nyrtUtilsSafeCopyString(const char* src, uint32_t srcLen, char* dst, uint32_t bufSize);
// True when the environment variable `n` is set to "1" or "y" (either case);
// unset, empty or any other text (yes, 0, " 1") is false.
bool _nyrtIsEnvSet(const char* n);
// Least common multiple; 0 when either number is 0.
uint32_t nyrtCalculateLCM(uint32_t a, uint32_t b);
// The base runtime's text of a status code (at most 255 characters).
std::string nyrtErrorText(nybaseErr code);

}  // namespace nyrt
}  // namespace nyvex
