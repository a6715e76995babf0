// utils.cpp - op attribute access, dataset helpers and small helpers.
#include "utils/utils.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "file_io.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nyrt_log.h"

namespace nyvex {
namespace nyrt {

namespace {

// A null op (one destroyed, IStreamOp::liveOp()) answers nothing, and the op
// library is not asked: the readers below give 0 or empty lists for it.
template <typename T>
T readAttr(nyopOp* op, const char* name, nyopDataType type) {
    T value{};
    // `answered` throws on nyopER_OPERATION_FAILED, so only other non-success codes or a null op
    // reach the default value here, e.g. 0 for a missing "op_type".
    if (op == nullptr || !answered(nyopGetOpAttr(op, name, type, &value), name)) return T{};
    return value;
}

// Elements 0 .. count - 1 of an indexed attribute; empty at the first refusal.
template <typename T, typename Convert>
auto readList(nyopOp* op, const char* name, nyopDataType type, uint32_t count, Convert convert)
    -> std::vector<decltype(convert(T{}))> {
    std::vector<decltype(convert(T{}))> out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        T value{};
        // A single refused index throws away the elements read so far. For a null op the counts
        // passed in are 0 (see `readAttr`), so the loop never calls the library with it.
        if (!answered(nyopGetOpAttrArray(op, name, type, static_cast<int>(i), &value), name)) return {};
        out.push_back(convert(value));
    }
    return out;
}

// Identity converters, so `readList` returns the raw 32- or 64-bit values.
uint32_t same(uint32_t v) { return v; }
uint64_t same64(uint64_t v) { return v; }
nyrtShape shapeAt(uint64_t address) {
    // The attribute holds the address of a `nybaseShape`; 0 gives a default shape, and any other
    // value is copied into an `nyrtShape`.
    const auto* shape = reinterpret_cast<const nybaseShape*>(static_cast<uintptr_t>(address));
    return shape != nullptr ? nyrtShape(*shape) : nyrtShape();
}

std::string errText(nybaseErr code) { return nyrtErrorText(code); }

}  // namespace

bool answered(nyopErr rc, const char* name) {
    // There are three outcomes: success returns true, nyopER_OPERATION_FAILED throws `Unanswered`
    // naming the attribute, and any other code returns false for the caller to turn into 0 or an
    // empty result.
    if (rc == nyopER_OPERATION_FAILED) {
        throw Unanswered(std::string("the op library could not answer for attribute \"") + name + "\" of an op");
    }
    return rc == nyopER_SUCCESS;
}

// Logs a failed base-runtime call with the text of its code.
#define NYRT_BASE_FAILED(format, code) NYRT_LOG_ERROR(format, errText(code).c_str())

// ---- op attributes ----

uint32_t nyopOpUid(nyopOp* op) { return readAttr<uint32_t>(op, "uid", nyopDT_UINT_32); }
int nyopOpTypeId(nyopOp* op) { return readAttr<int>(op, "type_id", nyopDT_INT); }
// A null op or a refused read gives 0, and `nyrtUtilsCreateStreamOp` then takes its default
// branch.
uint32_t getNyopOpType(nyopOp* op) { return readAttr<uint32_t>(op, "op_type", nyopDT_UINT_32); }
uint32_t nyopOpDeviceId(nyopOp* op) { return readAttr<uint32_t>(op, "device_id", nyopDT_UINT_32); }
// A null op returns false without calling the library; a failed set can throw through `answered`.
bool setNyopOpDeviceId(nyopOp* op, uint32_t id) {
    return op != nullptr &&
           answered(nyopSetOpAttr(op, "device_id", nyopDT_UINT_32, nyopPARAM_ELEMENT, static_cast<unsigned>(id)),
                    "device_id");
}
uint32_t nyopOpConfigCount(nyopOp* op) { return readAttr<uint32_t>(op, "config_count", nyopDT_UINT_32); }
uint32_t nyopOpBufferCount(nyopOp* op) { return readAttr<uint32_t>(op, "buffer_count", nyopDT_UINT_32); }

std::string nyopOpName(nyopOp* op) {
    // The attribute is the 64-bit address of a zero-terminated string. It is copied here, so the
    // result does not depend on how long the op keeps that text; address 0 gives an empty name.
    const auto address = readAttr<uint64_t>(op, "name", nyopDT_UINT_64);
    const char* name = reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
    return name != nullptr ? std::string(name) : std::string();
}

uint32_t nyopOpInputCount(nyopOp* op) { return readAttr<uint32_t>(op, "input_count", nyopDT_UINT_32); }
uint32_t nyopOpOutputCount(nyopOp* op) { return readAttr<uint32_t>(op, "output_count", nyopDT_UINT_32); }
// Any nonzero byte counts as true.
bool isRunmodelInput(nyopOp* op) { return readAttr<uint8_t>(op, "is_runmodel_input", nyopDT_UINT_8) != 0; }
bool isAllPropertiesConfigured(nyopOp* op) {
    return readAttr<uint8_t>(op, "is_all_properties_configured", nyopDT_UINT_8) != 0;
}

uint64_t nyopBufferAddr(nyopOp* op) {
    uint64_t address = 0;
    // Only element 0 of the indexed "buffer_address" attribute is read.
    if (op == nullptr || !answered(nyopGetOpAttrArray(op, "buffer_address", nyopDT_UINT_64, 0, &address), "buffer_address")) {
        return 0;
    }
    return address;
}

std::vector<uint32_t> nyopOpInputSizes(nyopOp* op) {
    // The length comes from a separate read of the count attribute, so a refused count gives an
    // empty list without asking for any element.
    return readList<uint32_t>(op, "input_size", nyopDT_UINT_32, nyopOpInputCount(op), same);
}
std::vector<uint32_t> nyopOpOutputSizes(nyopOp* op) {
    return readList<uint32_t>(op, "output_size", nyopDT_UINT_32, nyopOpOutputCount(op), same);
}
std::vector<nyrtShape> nyopOpInputShape(nyopOp* op) {
    // Each element is an address that `shapeAt` turns into a copied shape.
    return readList<uint64_t>(op, "input_shape", nyopDT_UINT_64, nyopOpInputCount(op), shapeAt);
}
std::vector<nyrtShape> nyopOpOutputShape(nyopOp* op) {
    return readList<uint64_t>(op, "output_shape", nyopDT_UINT_64, nyopOpOutputCount(op), shapeAt);
}

std::vector<uint64_t> nyopOpConfigList(nyopOp* op, const uint32_t* streamId) {
    const uint32_t count = nyopOpConfigCount(op);
    // A null op or a count of 0 returns before the set below, so the library is never written to
    // in that case.
    if (count == 0) return {};
    // Without a stream id the count itself is written. E.g. config_count 3 and a null `streamId`
    // write 3, then read config_address 0..2.
    const unsigned value = streamId != nullptr ? *streamId : count;
    // The set comes first; if it is refused, no addresses are read and the list is empty.
    if (!answered(nyopSetOpAttr(op, "update_config_list", nyopDT_UINT_32, nyopPARAM_ELEMENT, value),
                  "update_config_list")) {
        return {};
    }
    return readList<uint64_t>(op, "config_address", nyopDT_UINT_64, count, same64);
}

uint64_t nyopLoanToken(nyopOp* op) {
    uint64_t token = 0;
    // A null op or a refused read gives token 0.
    if (op == nullptr || !answered(nyopGetOpAttr(op, "stream_block_token", nyopDT_UINT_64, &token), "stream_block_token")) {
        return 0;
    }
    return token;
}

// ---- datasets ----

namespace {

// The dataset's mode, logged when it cannot be read.
bool datasetMode(nybaseDataset dataset, nybaseDatasetMode* mode) {
    const nybaseErr ret = nybaseGetDatasetMode(dataset, mode);
    if (ret != nybaseER_SUCCESS) {
        NYRT_BASE_FAILED("Failed to call nybaseGetDatasetMode(dt, &mode) : %s\n", ret);
        return false;
    }
    return true;
}

// The element count of a buffer- or tensor-mode dataset, logged when it
// cannot be read.
bool elementCount(nybaseDataset dataset, nybaseDatasetMode mode, uint32_t* count) {
    *count = 0;
    if (mode == nybaseDM_BUFFER) {
        const nybaseErr ret = nybaseGetDatasetBufferCount(dataset, count);
        if (ret != nybaseER_SUCCESS) NYRT_BASE_FAILED("Failed to call nybaseGetDatasetBufferCount(dt, &count) : %s\n", ret);
        return ret == nybaseER_SUCCESS;
    }
    const nybaseErr ret = nybaseGetDatasetTensorCount(dataset, count);
    if (ret != nybaseER_SUCCESS) NYRT_BASE_FAILED("Failed to call nybaseGetDatasetTensorCount(dt, &count) : %s\n", ret);
    return ret == nybaseER_SUCCESS;
}

// Element `i` (a buffer or a tensor handle), logged when it cannot be read.
bool elementAt(nybaseDataset dataset, nybaseDatasetMode mode, uint32_t i, void** element) {
    *element = nullptr;
    // The base API indexes with a signed 32-bit value.
    const int32_t index = static_cast<int32_t>(i);
    if (mode == nybaseDM_BUFFER) {
        nybaseDataBuffer buffer = nullptr;
        const nybaseErr ret = nybaseGetDatasetBuffer(dataset, index, &buffer);
        if (ret != nybaseER_SUCCESS) NYRT_BASE_FAILED("Failed to call nybaseGetDatasetBuffer(dt, i, &buffer) : %s\n", ret);
        *element = buffer;
        return ret == nybaseER_SUCCESS;
    }
    nybaseTensor tensor = nullptr;
    const nybaseErr ret = nybaseGetDatasetTensor(dataset, index, &tensor);
    if (ret != nybaseER_SUCCESS) NYRT_BASE_FAILED("Failed to call nybaseGetDatasetTensor(dt, i, &tensor) : %s\n", ret);
    *element = tensor;
    return ret == nybaseER_SUCCESS;
}

bool supportedMode(nybaseDatasetMode mode) {
    // Only buffer and tensor datasets are handled; any other mode is logged and refused.
    if (mode == nybaseDM_BUFFER || mode == nybaseDM_TENSOR) return true;
    NYRT_LOG_ERROR("Find unsupported dataset mode: %d", static_cast<int>(mode));
    return false;
}

}  // namespace

// Nothing here is logged. The result has one entry per counted element in index order: the
// element's data address cast to an integer. The count starts at 0, so an empty dataset gives an
// empty list.
std::vector<uint64_t> nyrtGetDatasetDataAddrs(nybaseDataset dataset) {
    std::vector<uint64_t> out;
    if (dataset == nullptr) return out;
    nybaseDatasetMode mode = nybaseDM_BUFFER;
    if (nybaseGetDatasetMode(dataset, &mode) != nybaseER_SUCCESS) return out;
    if (mode != nybaseDM_BUFFER && mode != nybaseDM_TENSOR) return out;
    const bool buffers = mode == nybaseDM_BUFFER;
    uint32_t count = 0;
    if (buffers) {
        nybaseGetDatasetBufferCount(dataset, &count);
    } else {
        nybaseGetDatasetTensorCount(dataset, &count);
    }
    for (uint32_t i = 0; i < count; ++i) {
        nybaseDataHandle addr = nullptr;
        if (buffers) {
            nybaseDataBuffer buffer = nullptr;
            nybaseGetDatasetBuffer(dataset, static_cast<int32_t>(i), &buffer);
            nybaseGetDataBufferAddr(buffer, &addr);
        } else {
            nybaseTensor tensor = nullptr;
            nybaseGetDatasetTensor(dataset, static_cast<int32_t>(i), &tensor);
            nybaseGetTensorDataHandle(tensor, &addr);
        }
        out.push_back(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(addr)));
    }
    return out;
}

// Every element must sit in memory of `type`. The first failed call or mismatch returns false, and
// a dataset with zero elements passes.
bool nyrtCheckDatasetMemoryType(nybaseDataset dataset, nybaseDeviceType type) {
    if (dataset == nullptr) return false;
    nybaseDatasetMode mode = nybaseDM_BUFFER;
    if (!datasetMode(dataset, &mode) || !supportedMode(mode)) return false;
    uint32_t count = 0;
    if (!elementCount(dataset, mode, &count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        void* element = nullptr;
        if (!elementAt(dataset, mode, i, &element)) return false;
        nybaseDeviceInfo info{};
        if (mode == nybaseDM_BUFFER) {
            const nybaseErr ret = nybaseGetDataBufferDeviceInfo(static_cast<nybaseDataBuffer>(element), &info);
            if (ret != nybaseER_SUCCESS) {
                NYRT_BASE_FAILED("Failed to call nybaseGetDataBufferDeviceInfo(buffer, &devInfo) : %s\n", ret);
                return false;
            }
        } else {
            const nybaseErr ret = nybaseGetTensorDeviceInfo(static_cast<nybaseTensor>(element), &info);
            if (ret != nybaseER_SUCCESS) {
                NYRT_BASE_FAILED("Failed to call nybaseGetTensorDeviceInfo(tensor, &devInfo) : %s\n", ret);
                return false;
            }
        }
        if (info.dev != type) {
            // The message names CPU for any `type` other than nybaseDE_NYDEV.
            NYRT_LOG_ERROR("Find non %s memory dataset.", type == nybaseDE_NYDEV ? "nybaseDE_NYDEV" : "nybaseDE_CPU");
            return false;
        }
    }
    return true;
}

namespace {

// A new dataset of `mode` listing `count` elements, element i as `elementOf`
// gives it (false: it cannot be read, logged there); null, logged, on any
// failure, with the new record destroyed.
template <typename ElementOf>
nybaseDataset cloneElements(nybaseDatasetMode mode, uint32_t count, ElementOf elementOf) {
    nybaseDataset clone = nullptr;
    // The new dataset lists the same element handles and copies no data.
    nybaseErr ret = nybaseCreateDataset(mode, &clone);
    if (ret != nybaseER_SUCCESS) {
        NYRT_BASE_FAILED("Failed to call nybaseCreateDataset(mode, &dataset) : %s\n", ret);
        return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
        void* element = nullptr;
        bool added = elementOf(i, &element);
        // Any mode other than buffer is added as a tensor; callers pass only the two supported
        // modes.
        if (added && mode == nybaseDM_BUFFER) {
            ret = nybaseAddDatasetBuffer(clone, static_cast<nybaseDataBuffer>(element));
            if (ret != nybaseER_SUCCESS) NYRT_BASE_FAILED("Failed to call nybaseAddDatasetBuffer(dataset, buffer) : %s\n", ret);
            added = ret == nybaseER_SUCCESS;
        } else if (added) {
            ret = nybaseAddDatasetTensor(clone, static_cast<nybaseTensor>(element));
            if (ret != nybaseER_SUCCESS) NYRT_BASE_FAILED("Failed to call nybaseAddDatasetTensor(dataset, tensor) : %s\n", ret);
            added = ret == nybaseER_SUCCESS;
        }
        // Either a failed lookup or a failed add ends the clone. With `count` 0 the result is an
        // empty dataset of `mode`.
        if (!added) {
            nybaseDestroyDataset(clone);  // the record only: the shared buffers stay the caller's
            return nullptr;
        }
    }
    return clone;
}

}  // namespace

nybaseDataset nyrtCloneDataset(nybaseDataset dataset) {
    if (dataset == nullptr) return nullptr;
    nybaseDatasetMode mode = nybaseDM_BUFFER;
    if (!datasetMode(dataset, &mode) || !supportedMode(mode)) return nullptr;
    uint32_t count = 0;
    if (!elementCount(dataset, mode, &count)) return nullptr;
    // The clone shares element handles with the source, so both datasets then list the same
    // buffers or tensors.
    return cloneElements(mode, count,
                         [&](uint32_t i, void** element) { return elementAt(dataset, mode, i, element); });
}

namespace {

// Element `i` of the dataset (a data buffer or a tensor, by the accessors
// given) read into *e; false when a call fails.
template <typename Handle>
bool readViewElement(nybaseDataset dataset, uint32_t i, DatasetView::Element* e,
                     nybaseErr (*getElement)(nybaseDataset, int32_t, Handle*),
                     nybaseErr (*getAddress)(Handle, nybaseDataHandle*),
                     nybaseErr (*getInfo)(Handle, nybaseDeviceInfo*), nybaseErr (*getSize)(Handle, uint64_t*)) {
    Handle handle = nullptr;
    nybaseDataHandle address = nullptr;
    // All four calls must succeed. `info` and `size` are written straight into the element, so
    // after a failure they may hold partial values.
    if (getElement(dataset, static_cast<int32_t>(i), &handle) != nybaseER_SUCCESS ||
        getAddress(handle, &address) != nybaseER_SUCCESS || getInfo(handle, &e->info) != nybaseER_SUCCESS ||
        getSize(handle, &e->size) != nybaseER_SUCCESS) {
        return false;
    }
    // The handle and address are stored only once every call has succeeded.
    e->handle = handle;
    e->address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
    return true;
}

}  // namespace

bool nyrtReadDatasetView(nybaseDataset dataset, DatasetView* view) {
    // The view is emptied first, so no elements from an earlier read survive. The mode is written
    // straight into the view by the base call.
    view->elements.clear();
    if (dataset == nullptr || nybaseGetDatasetMode(dataset, &view->mode) != nybaseER_SUCCESS) return false;
    const bool buffers = view->mode == nybaseDM_BUFFER;
    if (!buffers && view->mode != nybaseDM_TENSOR) return false;
    uint32_t count = 0;
    if ((buffers ? nybaseGetDatasetBufferCount(dataset, &count) : nybaseGetDatasetTensorCount(dataset, &count)) !=
        nybaseER_SUCCESS) {
        return false;
    }
    // The entries are sized up front. After a false return, the entries from the failing index on
    // are not filled in.
    view->elements.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        DatasetView::Element* e = &view->elements[i];
        const bool ok = buffers ? readViewElement(dataset, i, e, nybaseGetDatasetBuffer, nybaseGetDataBufferAddr,
                                                  nybaseGetDataBufferDeviceInfo, nybaseGetDataBufferSize)
                                : readViewElement(dataset, i, e, nybaseGetDatasetTensor, nybaseGetTensorDataHandle,
                                                  nybaseGetTensorDeviceInfo, nybaseGetTensorSize);
        if (!ok) return false;
    }
    return true;
}

// No base reads happen here: the handles and mode stored in the view are added as they stand, and
// only a failed create or add gives null.
nybaseDataset nyrtCloneDatasetView(const DatasetView& view) {
    return cloneElements(view.mode, static_cast<uint32_t>(view.elements.size()), [&](uint32_t i, void** element) {
        *element = view.elements[i].handle;
        return true;
    });
}

// ---- other helpers ----

size_t nyrtUtilsReadFileChar(const char* fileName, char** buffer, bool isTxt) {
    // This overload does not report the error code.
    return nyrtUtilsReadFileChar(fileName, buffer, isTxt, nullptr);
}

size_t nyrtUtilsReadFileChar(const char* fileName, char** buffer, bool isTxt, int* error) {
    int ignored = 0;
    // A null `error` is pointed at a local, so the code below can always write through it.
    if (error == nullptr) error = &ignored;
    *error = 0;
    // A regular file only, looked at before it is opened: a FIFO or a device
    // would block the open or the read for ever, and opening a FIFO just to
    // refuse it would let its waiting writer through into a closed pipe.
    uint64_t fileSize = 0;
    nyvex::fileio::Fd file;
    // A null name skips the open, leaving `file` empty, and is reported without touching `*error`.
    if (fileName != nullptr) file = nyvex::fileio::openRegular(fileName, &fileSize);
    if (!file) {
        if (fileName == nullptr) {
            NYRT_LOG_ERROR("failed to open %s \n", "(null)");
            return 0;
        }
        *error = errno;
        // Lack of memory during the open becomes std::bad_alloc instead of a zero return.
        if (*error == ENOMEM) throw std::bad_alloc();
        // The reason after the usual text: a file that is there may still
        // not open (no descriptor free, no permission).
        NYRT_LOG_ERROR("failed to open %s : %s\n", fileName, nyrtFileErrorText(*error).c_str());
        return 0;
    }
    // An empty file returns 0 with `*error` still 0 and `*buffer` untouched. The upper bound keeps
    // `size + 1` below from overflowing.
    if (fileSize == 0 || fileSize > SIZE_MAX - 1) return 0;
    const size_t size = static_cast<size_t>(fileSize);
    // Text mode allocates one extra byte for the terminator.
    std::unique_ptr<char[]> data(new char[isTxt ? size + 1 : size]);
    const nyvex::fileio::Moved got = nyvex::fileio::readFull(file.get(), data.get(), size);
    // On a short read the `unique_ptr` frees the data, and the cause is taken from `readFull`.
    if (got.count != size) {
        *error = got.error;
        return 0;
    }
    if (isTxt) data[size] = '\0';
    *buffer = data.release();
    return size;
}

std::string nyrtFileErrorText(int error) {
    // 0 means no error and gives an empty text; any other code except EINVAL uses the C library
    // text.
    if (error == 0) return std::string();
    // What openRegular answers for a FIFO, a device or a socket, which it
    // does not open.
    if (error == EINVAL) return "not a regular file";
    return std::strerror(error);
}

uint64_t nyrtCopyDataToDevice(void* cfg, uint64_t deviceId, uint64_t size) {
    uint64_t blockSize = 0;
    // The block size is discarded, and no pool is used.
    return nyrtCopyDataToDevice(cfg, deviceId, size, nullptr, &blockSize);
}

uint64_t nyrtCopyDataToDevice(void* cfg, uint64_t deviceId, uint64_t size, DeviceBlockPool* pool,
                              uint64_t* blockSize) {
    *blockSize = 0;
    // The size is rounded up to a multiple of 4: 10 gives 12, 12 stays 12, and 0 stays 0. Only
    // `size` bytes are copied into the rounded block.
    const uint64_t memSize = (size + 3) / 4 * 4;
    const auto dev = static_cast<uint32_t>(deviceId);
    uint64_t addr = 0;
    bool fromCard = false;
    uint64_t epoch = 0;
    // `fromCard` tells a fresh device allocation from a pooled block, and `epoch` records when the
    // block was taken, for `heldSince` below.
    int ret = acquireDeviceBlock(pool, DeviceMemory::stream, dev, memSize, &addr, &fromCard, &epoch);
    if (ret != 0) {
        NYRT_LOG_ERROR("[nyrt]: failed to malloc stream memory for input configure in DDR. Error code is [%d].\n ", ret);
        return 0;
    }
    // Only a fresh allocation from the card is logged.
    if (fromCard) {
        NYRT_LOG_DEBUG("[nyrt]: Malloc stream memory for input configure in DDR. Address = %p, size = %d.\n ",
                       reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), static_cast<int>(memSize));
    }
    ret = nydevrt_memcpy(dev, cfg, size, addr, kHost2Ddr);
    if (ret != 0) {
        NYRT_LOG_ERROR("Failed to copy input config from host to device. Error code is [%d].\n ", ret);
        // Not when a reset released it meanwhile: the address may be
        // another owner's by now.
        if (heldSince(dev, epoch)) nydevrt_free_stream(dev, addr);
        return 0;
    }
    *blockSize = memSize;
    return addr;
}

bool nyrtUtilsIsLogLevelEnabled(nybaseLogLevel logLevl) {
    nybaseBool enabled = nybaseFALSE;
    // True only if the query succeeds and reports enabled; a failed query counts as disabled.
    return nybaseLogLevelEnabled(nybaseLC_MR, logLevl, &enabled) == nybaseER_SUCCESS && enabled == nybaseTRUE;
}

void nyrtUtilsSafeCopyString(const char* src, uint32_t srcLen, char* dst, uint32_t bufSize) {
    if (bufSize == 0) return;
    // At most `bufSize - 1` bytes are copied. E.g. `srcLen` 10 with `bufSize` 4 copies 3 bytes and
    // a terminator, while `srcLen` 3 with `bufSize` 4 copies all 3.
    const uint32_t n = bufSize > srcLen ? srcLen : bufSize - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool _nyrtIsEnvSet(const char* n) {
    if (n == nullptr) return false;
    const char* value = std::getenv(n);
    if (value == nullptr || value[0] == '\0') return false;
    // Only "1", "y" or "Y" enable a variable, so values such as "yes" or "true" do not.
    return strcasecmp(value, "1") == 0 || strcasecmp(value, "y") == 0;
}

uint32_t nyrtCalculateLCM(uint32_t a, uint32_t b) {
    if (a == 0 || b == 0) return 0;
    // Counting up in 64 bits: the multiple may not fit 32 (the result is then cut).
    for (uint64_t n = std::max(a, b);; n += std::max(a, b)) {
        if (n % a == 0 && n % b == 0) return static_cast<uint32_t>(n);
    }
}

std::string nyrtErrorText(nybaseErr code) {
    char text[256] = {0};
    nybaseGetErrDesc(code, text, sizeof(text));
    // The last byte is forced to zero, so the text is terminated even if the description fills the
    // buffer.
    text[sizeof(text) - 1] = '\0';
    return text;
}

}  // namespace nyrt
}  // namespace nyvex
