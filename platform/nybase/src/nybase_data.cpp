// Data buffers, datasets and tensors.
#include <algorithm>

#include "nybase_internal.h"

namespace nybase_impl {
namespace {

nybaseErr checkInfo(const nybaseDeviceInfo& info) {
    // The raw value is compared, so a device type outside the enum falls to the default and gives
    // INVALID_PARAM. A CPU entry accepts any devIdx; only the accelerator's index is checked.
    switch (raw(info.dev)) {
        case nybaseDE_CPU:
            return nybaseER_SUCCESS;
        case nybaseDE_NYDEV:
            return checkDevice(info.devIdx);
        default:
            return nybaseER_INVALID_PARAM;
    }
}

// Byte size of a tensor of this shape and type, overflow checked.
nybaseErr tensorBytes(const nybaseShape& shape, int64_t type, uint64_t* bytes) {
    // The type is checked before the shape, so an unsupported type is reported even when the shape
    // is also bad.
    const uint32_t elem = typeSize(type);
    if (elem == 0) return nybaseER_UNSUPPORTED_TYPE;
    // A shape must have 1 to NYBASE_MAX_DIMS dimensions, each of them positive; zero or negative
    // extents are rejected.
    if (shape.ndims < 1 || shape.ndims > NYBASE_MAX_DIMS) return nybaseER_INVALID_PARAM;
    uint64_t total = elem;
    for (uint32_t i = 0; i < shape.ndims; ++i) {
        const int64_t d = shape.shapes[i];
        if (d <= 0) return nybaseER_INVALID_PARAM;
        // The overflow test runs before each multiply. For example, with an element size of 4 and
        // shape {2, 3, 4}, total goes 4, 8, 24, 96.
        if (total > UINT64_MAX / static_cast<uint64_t>(d)) return nybaseER_INVALID_PARAM;
        total *= static_cast<uint64_t>(d);
    }
    *bytes = total;
    return nybaseER_SUCCESS;
}

// Frees memory a tensor owns (host memory from the host allocator, device
// memory from nybaseMalloc, nybaseMallocModelInOut or a tensor).
nybaseErr freeTensorData(nybaseDeviceType dev, nybaseDataHandle data) {
    // Every type other than CPU is taken as device memory.
    return dev == nybaseDE_CPU ? hostFree(data) : deviceFree(data);
}

// A tensor record taken off its registry, to be freed with what it owns.
struct Released {
    // freeData is set only when the tensor owns its memory and the pointer is non-null.
    nybaseTensorRec* rec = nullptr;
    bool freeData = false;
};
// Takes a tensor off its registry (false: it was not live).
bool releaseTensor(nybaseTensorRec* t, Released* r) {
    // Taking the record off the registry is kept apart from freeing it. nybaseDestroyDatasetAll
    // can then unregister every element before freeing any. A handle that is already gone gives
    // false, so nothing is freed twice.
    if (!removeLive(t)) return false;
    *r = Released{t, t->ownsData && t->data != nullptr};
    return true;
}

nybaseErr finishRelease(const Released& r) {
    // The record is deleted even when freeing its data fails; that failure is the result.
    nybaseErr rc = nybaseER_SUCCESS;
    if (r.freeData) rc = freeTensorData(r.rec->info.dev, r.rec->data);
    delete r.rec;
    return rc;
}

template <class F>
nybaseErr withDataset(nybaseDataset ds, F&& f) {
    // This and the two wrappers below only fix the handle type passed to withRecord.
    return withRecord(ds, std::forward<F>(f));
}

template <class F>
nybaseErr withBuffer(nybaseDataBuffer b, F&& f) {
    return withRecord(b, std::forward<F>(f));
}

template <class F>
nybaseErr withTensor(nybaseTensor t, F&& f) {
    return withRecord(t, std::forward<F>(f));
}

nybaseErr newBuffer(nybaseDeviceInfo info, nybaseDataHandle addr, uint64_t size, nybaseDataBuffer* buffer) {
    // The out-pointer is checked before the device. The address and size are stored as given and
    // never checked, since a buffer does not own the memory it wraps.
    if (buffer == nullptr) return nybaseER_INVALID_PARAM;
    nybaseErr rc = checkInfo(info);
    if (rc != nybaseER_SUCCESS) return rc;
    auto* rec = new nybaseDataBufferRec;
    rec->info = info;
    rec->addr = addr;
    rec->size = size;
    // The record must be registered before the handle is returned, or every later call on it would
    // give INVALID_HANDLE.
    addLive(rec);
    *buffer = rec;
    return nybaseER_SUCCESS;
}

nybaseErr newTensor(nybaseDeviceInfo info, const nybaseShape& shape, nybaseDType type, nybaseDataHandle data, bool owns,
                    nybaseTensor* tensor) {
    // No null check on tensor here; every caller checks it first. owns decides whether destroying
    // the tensor frees data.
    auto* rec = new nybaseTensorRec;
    rec->info = info;
    rec->shape = shape;
    rec->type = type;
    rec->data = data;
    rec->ownsData = owns;
    addLive(rec);
    *tensor = rec;
    return nybaseER_SUCCESS;
}

// A dataset holds either data buffers or tensors; the two lists are reached
// the same way.
template <class Rec>
struct DatasetList;

template <>
struct DatasetList<nybaseDataBufferRec> {
    // Each specialisation ties a record type to the dataset mode that accepts it and to the list
    // it goes in. The add, count and get templates then serve both buffers and tensors.
    static constexpr nybaseDatasetMode kMode = nybaseDM_BUFFER;
    static std::vector<nybaseDataBuffer>& of(nybaseDatasetRec& ds) { return ds.buffers; }
    static const std::vector<nybaseDataBuffer>& of(const nybaseDatasetRec& ds) { return ds.buffers; }
};

template <>
struct DatasetList<nybaseTensorRec> {
    static constexpr nybaseDatasetMode kMode = nybaseDM_TENSOR;
    static std::vector<nybaseTensor>& of(nybaseDatasetRec& ds) { return ds.tensors; }
    static const std::vector<nybaseTensor>& of(const nybaseDatasetRec& ds) { return ds.tensors; }
};

template <class Rec>
nybaseErr addElement(const char* name, nybaseDataset dataset, Rec* element) {
    using List = DatasetList<Rec>;
    return guarded(
        name,
        [&]() -> nybaseErr {
            // The element is checked first, under its own stripe's lock: an
            // element destroyed once it is in the list is the caller's fault,
            // as it always was.
            const bool elementLive = isLive(element);
            return withDataset(dataset, [&](nybaseDatasetRec& ds) -> nybaseErr {
                // The mode is checked before liveness, so a wrong-mode dataset is reported even
                // for a dead element.
                if (ds.mode != List::kMode) return nybaseER_WRONG_DATASET_MODE;
                if (!elementLive) return nybaseER_INVALID_HANDLE;
                auto& list = List::of(ds);
                // The list is capped at INT32_MAX entries so every element stays reachable by the
                // int32_t index of getElement. The same element may be added more than once.
                if (list.size() >= static_cast<size_t>(INT32_MAX)) return nybaseER_INDEX_OUT_OF_RANGE;
                list.push_back(element);
                return nybaseER_SUCCESS;
            });
        },
        dataset, element);
}

template <class Rec>
nybaseErr countElements(const char* name, nybaseDataset dataset, uint32_t* count) {
    using List = DatasetList<Rec>;
    return guarded(
        name,
        [&]() -> nybaseErr {
            // A null out-pointer is reported before the dataset handle is checked.
            if (count == nullptr) return nybaseER_INVALID_PARAM;
            return withDataset(dataset, [&](const nybaseDatasetRec& ds) -> nybaseErr {
                if (ds.mode != List::kMode) return nybaseER_WRONG_DATASET_MODE;
                *count = static_cast<uint32_t>(List::of(ds).size());
                return nybaseER_SUCCESS;
            });
        },
        dataset, count);
}

template <class Rec>
nybaseErr getElement(const char* name, nybaseDataset dataset, int32_t index, Rec** element) {
    using List = DatasetList<Rec>;
    return guarded(
        name,
        [&]() -> nybaseErr {
            if (element == nullptr) return nybaseER_INVALID_PARAM;
            return withDataset(dataset, [&](const nybaseDatasetRec& ds) -> nybaseErr {
                if (ds.mode != List::kMode) return nybaseER_WRONG_DATASET_MODE;
                const auto& list = List::of(ds);
                // A negative index is rejected as well. For example, with 3 entries, index 3 gives
                // INDEX_OUT_OF_RANGE. The stored handle is returned as is, even if its record has
                // since been destroyed.
                if (index < 0 || static_cast<size_t>(index) >= list.size()) return nybaseER_INDEX_OUT_OF_RANGE;
                *element = list[static_cast<size_t>(index)];
                return nybaseER_SUCCESS;
            });
        },
        dataset, index, element);
}


}  // namespace
}  // namespace nybase_impl

using namespace nybase_impl;

extern "C" {

// ---- data buffers ----

nybaseErr nybaseCreateDataBuffer(nybaseDeviceInfo info, nybaseDataHandle addr, uint64_t size,
                                 nybaseDataBuffer* buffer) {
    // guarded is given the call's name, its body and its arguments, and every public call here
    // goes through it.
    return guarded(
        "nybaseCreateDataBuffer", [&]() -> nybaseErr { return newBuffer(info, addr, size, buffer); }, info.dev,
        info.devIdx, addr, size, buffer);
}

nybaseErr nybaseCreateDataBufferFromContext(nybaseDeviceType type, nybaseDataHandle addr, uint64_t size,
                                            nybaseDataBuffer* buffer) {
    return guarded(
        "nybaseCreateDataBufferFromContext",
        [&]() -> nybaseErr {
            const int64_t dev = raw(type);
            // The type is validated here because the device index comes from contextDevice()
            // rather than from the caller. For a CPU buffer that index is stored but never
            // checked.
            if (dev != nybaseDE_CPU && dev != nybaseDE_NYDEV) return nybaseER_INVALID_PARAM;
            nybaseDeviceInfo info{static_cast<nybaseDeviceType>(dev), contextDevice()};
            return newBuffer(info, addr, size, buffer);
        },
        type, addr, size, buffer);
}

nybaseErr nybaseDestroyDataBuffer(nybaseDataBuffer buffer) {
    return guarded(
        "nybaseDestroyDataBuffer",
        [&]() -> nybaseErr {
            // A second destroy of the same handle fails here with INVALID_HANDLE. Datasets still
            // listing the buffer keep its handle; nybaseDestroyDatasetAll skips it because it is
            // no longer live.
            if (!removeLive(buffer)) return nybaseER_INVALID_HANDLE;
            delete buffer;  // the wrapped memory stays the caller's
            return nybaseER_SUCCESS;
        },
        buffer);
}

nybaseErr nybaseGetDataBufferAddr(nybaseDataBuffer buffer, nybaseDataHandle* addr) {
    return guarded(
        "nybaseGetDataBufferAddr",
        [&]() -> nybaseErr {
            if (addr == nullptr) return nybaseER_INVALID_PARAM;
            return withBuffer(buffer, [&](const nybaseDataBufferRec& b) -> nybaseErr {
                *addr = b.addr;
                return nybaseER_SUCCESS;
            });
        },
        buffer, addr);
}

nybaseErr nybaseGetDataBufferSize(nybaseDataBuffer buffer, uint64_t* size) {
    return guarded(
        "nybaseGetDataBufferSize",
        [&]() -> nybaseErr {
            if (size == nullptr) return nybaseER_INVALID_PARAM;
            return withBuffer(buffer, [&](const nybaseDataBufferRec& b) -> nybaseErr {
                *size = b.size;
                return nybaseER_SUCCESS;
            });
        },
        buffer, size);
}

nybaseErr nybaseGetDataBufferDeviceInfo(nybaseDataBuffer buffer, nybaseDeviceInfo* info) {
    return guarded(
        "nybaseGetDataBufferDeviceInfo",
        [&]() -> nybaseErr {
            if (info == nullptr) return nybaseER_INVALID_PARAM;
            return withBuffer(buffer, [&](const nybaseDataBufferRec& b) -> nybaseErr {
                *info = b.info;
                return nybaseER_SUCCESS;
            });
        },
        buffer, info);
}

nybaseErr nybaseUpdateDataBuffer(nybaseDataBuffer buffer, nybaseDeviceInfo info, nybaseDataHandle addr, uint64_t size) {
    return guarded(
        "nybaseUpdateDataBuffer",
        [&]() -> nybaseErr {
            // The new device info is checked before the buffer is looked up. On a bad info, an
            // unknown buffer still takes precedence in the result.
            nybaseErr rc = checkInfo(info);
            if (rc != nybaseER_SUCCESS) {
                // An unknown buffer is the first fault to report.
                return isLive(buffer) ? rc : static_cast<nybaseErr>(nybaseER_INVALID_HANDLE);
            }
            // The old address is simply replaced, since a buffer never frees what it wraps.
            return withBuffer(buffer, [&](nybaseDataBufferRec& b) -> nybaseErr {
                b.info = info;
                b.addr = addr;
                b.size = size;
                return nybaseER_SUCCESS;
            });
        },
        buffer, info.dev, info.devIdx, addr, size);
}

// ---- datasets ----

nybaseErr nybaseCreateDataset(nybaseDatasetMode mode, nybaseDataset* dataset) {
    return guarded(
        "nybaseCreateDataset",
        [&]() -> nybaseErr {
            if (dataset == nullptr) return nybaseER_INVALID_PARAM;
            // The raw value is read so that a mode outside the enum is rejected.
            const int64_t m = raw(mode);
            if (m != nybaseDM_BUFFER && m != nybaseDM_TENSOR) return nybaseER_INVALID_PARAM;
            auto* rec = new nybaseDatasetRec;
            rec->mode = static_cast<nybaseDatasetMode>(m);
            addLive(rec);
            *dataset = rec;
            return nybaseER_SUCCESS;
        },
        mode, dataset);
}

nybaseErr nybaseDestroyDataset(nybaseDataset dataset) {
    return guarded(
        "nybaseDestroyDataset",
        [&]() -> nybaseErr {
            // Only the dataset record goes; its buffers and tensors stay registered and usable.
            if (!removeLive(dataset)) return nybaseER_INVALID_HANDLE;
            delete dataset;
            return nybaseER_SUCCESS;
        },
        dataset);
}

nybaseErr nybaseDestroyDatasetAll(nybaseDataset dataset) {
    return guarded(
        "nybaseDestroyDatasetAll",
        [&]() -> nybaseErr {
            std::vector<nybaseDataBufferRec*> deadBuffers;
            std::vector<Released> deadTensors;
            // Once off its registry the dataset is this call's alone; its
            // elements go one by one. An element may sit in the dataset twice
            // or be gone already.
            if (!removeLive(dataset)) return nybaseER_INVALID_HANDLE;
            // Every element is taken off its registry before any is freed. A duplicate entry fails
            // its second removeLive, so each record is deleted once.
            for (nybaseDataBuffer b : dataset->buffers) {
                if (removeLive(b)) deadBuffers.push_back(b);
            }
            for (nybaseTensor t : dataset->tensors) {
                Released r;
                if (releaseTensor(t, &r)) deadTensors.push_back(r);
            }
            nybaseErr rc = nybaseER_SUCCESS;
            for (nybaseDataBufferRec* b : deadBuffers) delete b;
            // Every tensor is finished even after a failure; the first failure is the one
            // returned.
            for (const Released& r : deadTensors) {
                nybaseErr one = finishRelease(r);
                if (rc == nybaseER_SUCCESS) rc = one;
            }
            // The dataset record is deleted last, after its lists have been walked.
            delete dataset;
            return rc;
        },
        dataset);
}

nybaseErr nybaseClearDataset(nybaseDataset dataset) {
    return guarded(
        "nybaseClearDataset",
        [&]() -> nybaseErr {
            // Both lists are emptied whatever the mode. The element records are not destroyed and
            // stay valid.
            return withDataset(dataset, [](nybaseDatasetRec& ds) -> nybaseErr {
                ds.buffers.clear();
                ds.tensors.clear();
                return nybaseER_SUCCESS;
            });
        },
        dataset);
}

nybaseErr nybaseAddDatasetBuffer(nybaseDataset dataset, nybaseDataBuffer buffer) {
    return addElement("nybaseAddDatasetBuffer", dataset, buffer);
}

nybaseErr nybaseGetDatasetBufferCount(nybaseDataset dataset, uint32_t* count) {
    return countElements<nybaseDataBufferRec>("nybaseGetDatasetBufferCount", dataset, count);
}

nybaseErr nybaseGetDatasetBuffer(nybaseDataset dataset, int32_t index, nybaseDataBuffer* buffer) {
    return getElement("nybaseGetDatasetBuffer", dataset, index, buffer);
}

nybaseErr nybaseAddDatasetTensor(nybaseDataset dataset, nybaseTensor tensor) {
    return addElement("nybaseAddDatasetTensor", dataset, tensor);
}

nybaseErr nybaseGetDatasetTensorCount(nybaseDataset dataset, uint32_t* count) {
    return countElements<nybaseTensorRec>("nybaseGetDatasetTensorCount", dataset, count);
}

nybaseErr nybaseGetDatasetTensor(nybaseDataset dataset, int32_t index, nybaseTensor* tensor) {
    return getElement("nybaseGetDatasetTensor", dataset, index, tensor);
}

nybaseErr nybaseGetDatasetMode(nybaseDataset dataset, nybaseDatasetMode* mode) {
    return guarded(
        "nybaseGetDatasetMode",
        [&]() -> nybaseErr {
            if (mode == nullptr) return nybaseER_INVALID_PARAM;
            return withDataset(dataset, [&](const nybaseDatasetRec& ds) -> nybaseErr {
                *mode = ds.mode;
                return nybaseER_SUCCESS;
            });
        },
        dataset, mode);
}

nybaseErr nybaseGetDatasetUserCtx(nybaseDataset dataset, void** userCtx) {
    return guarded(
        "nybaseGetDatasetUserCtx",
        [&]() -> nybaseErr {
            if (userCtx == nullptr) return nybaseER_INVALID_PARAM;
            return withDataset(dataset, [&](const nybaseDatasetRec& ds) -> nybaseErr {
                *userCtx = ds.userCtx;
                return nybaseER_SUCCESS;
            });
        },
        dataset, userCtx);
}

nybaseErr nybaseSetDatasetUserCtx(nybaseDataset dataset, void* userCtx) {
    return guarded(
        "nybaseSetDatasetUserCtx",
        [&]() -> nybaseErr {
            return withDataset(dataset, [&](nybaseDatasetRec& ds) -> nybaseErr {
                ds.userCtx = userCtx;
                return nybaseER_SUCCESS;
            });
        },
        dataset, userCtx);
}

// ---- tensors ----

nybaseErr nybaseCreateTensor(nybaseDeviceInfo info, nybaseShape shape, nybaseDType type, nybaseTensor* tensor) {
    return guarded(
        "nybaseCreateTensor",
        [&]() -> nybaseErr {
            if (tensor == nullptr) return nybaseER_INVALID_PARAM;
            nybaseErr rc = checkInfo(info);
            if (rc != nybaseER_SUCCESS) return rc;
            uint64_t bytes = 0;
            // The type goes through raw(), so a value outside the enum gets typeSize's check. The
            // byte count sizes the allocation.
            rc = tensorBytes(shape, raw(type), &bytes);
            if (rc != nybaseER_SUCCESS) return rc;
            nybaseDataHandle data = nullptr;
            if (info.dev == nybaseDE_CPU) {
                rc = hostAlloc(bytes, &data);
            } else {
                uint64_t addr = 0;
                // The device allocator's result is mapped to a base status by normalize. The
                // device address it returns becomes the tensor's data handle through hostPtr.
                rc = normalize(static_cast<uint32_t>(nydevrt_malloc_ddr_share(info.devIdx, 0, bytes, &addr)));
                data = hostPtr(addr);
            }
            if (rc != nybaseER_SUCCESS) return rc;
            // If creating the record throws, the fresh allocation is freed before the exception
            // goes on to guarded.
            try {
                return newTensor(info, shape, static_cast<nybaseDType>(raw(type)), data, true, tensor);
            } catch (...) {
                freeTensorData(info.dev, data);
                throw;
            }
        },
        info.dev, info.devIdx, shape.ndims, type, tensor);
}

nybaseErr nybaseCreateTensorWithDataHandle(nybaseDeviceInfo info, nybaseShape shape, nybaseDType type,
                                           nybaseDataHandle data, nybaseBool autoFree, nybaseTensor* tensor) {
    return guarded(
        "nybaseCreateTensorWithDataHandle",
        [&]() -> nybaseErr {
            // A null data handle is rejected. The byte count below only validates shape and type;
            // the wrapped memory's size is never compared with it.
            if (tensor == nullptr || data == nullptr) return nybaseER_INVALID_PARAM;
            nybaseErr rc = checkInfo(info);
            if (rc != nybaseER_SUCCESS) return rc;
            uint64_t bytes = 0;
            rc = tensorBytes(shape, raw(type), &bytes);
            if (rc != nybaseER_SUCCESS) return rc;
            // Any nonzero autoFree counts as true.
            return newTensor(info, shape, static_cast<nybaseDType>(raw(type)), data, autoFree != nybaseFALSE, tensor);
        },
        info.dev, info.devIdx, shape.ndims, type, data, autoFree, tensor);
}

nybaseErr nybaseDestroyTensor(nybaseTensor tensor) {
    return guarded(
        "nybaseDestroyTensor",
        [&]() -> nybaseErr {
            Released r;
            // An unknown or already destroyed tensor frees nothing.
            if (!releaseTensor(tensor, &r)) return nybaseER_INVALID_HANDLE;
            return finishRelease(r);
        },
        tensor);
}

nybaseErr nybaseGetTensorDataHandle(nybaseTensor tensor, nybaseDataHandle* data) {
    return guarded(
        "nybaseGetTensorDataHandle",
        [&]() -> nybaseErr {
            if (data == nullptr) return nybaseER_INVALID_PARAM;
            return withTensor(tensor, [&](const nybaseTensorRec& t) -> nybaseErr {
                *data = t.data;
                return nybaseER_SUCCESS;
            });
        },
        tensor, data);
}

nybaseErr nybaseSetTensorDataHandle(nybaseTensor tensor, nybaseDataHandle data, nybaseBool autoFree) {
    return guarded(
        "nybaseSetTensorDataHandle",
        [&]() -> nybaseErr {
            if (data == nullptr) return nybaseER_INVALID_PARAM;
            nybaseDataHandle old = nullptr;
            nybaseDeviceType dev = nybaseDE_CPU;
            nybaseErr rc = withTensor(tensor, [&](nybaseTensorRec& t) -> nybaseErr {
                // Memory the tensor owned and no longer holds is released.
                if (t.ownsData && t.data != data) old = t.data;
                dev = t.info.dev;
                t.data = data;
                t.ownsData = autoFree != nybaseFALSE;
                return nybaseER_SUCCESS;
            });
            // The old memory is freed after withTensor returns. A free error is returned with the
            // new handle already in place.
            if (rc == nybaseER_SUCCESS && old != nullptr) rc = freeTensorData(dev, old);
            return rc;
        },
        tensor, data, autoFree);
}

nybaseErr nybaseGetTensorDeviceInfo(nybaseTensor tensor, nybaseDeviceInfo* info) {
    return guarded(
        "nybaseGetTensorDeviceInfo",
        [&]() -> nybaseErr {
            if (info == nullptr) return nybaseER_INVALID_PARAM;
            return withTensor(tensor, [&](const nybaseTensorRec& t) -> nybaseErr {
                *info = t.info;
                return nybaseER_SUCCESS;
            });
        },
        tensor, info);
}

nybaseErr nybaseGetTensorShape(nybaseTensor tensor, nybaseShape* shape) {
    return guarded(
        "nybaseGetTensorShape",
        [&]() -> nybaseErr {
            if (shape == nullptr) return nybaseER_INVALID_PARAM;
            return withTensor(tensor, [&](const nybaseTensorRec& t) -> nybaseErr {
                *shape = t.shape;
                return nybaseER_SUCCESS;
            });
        },
        tensor, shape);
}

nybaseErr nybaseSetTensorShape(nybaseTensor tensor, const nybaseShape* shape) {
    return guarded(
        "nybaseSetTensorShape",
        [&]() -> nybaseErr {
            if (shape == nullptr) return nybaseER_INVALID_PARAM;
            return withTensor(tensor, [&](nybaseTensorRec& t) -> nybaseErr {
                uint64_t bytes = 0;
                // The new shape is validated against the current type, and a failing shape leaves
                // the tensor unchanged. The data is not resized to match.
                nybaseErr rc = tensorBytes(*shape, t.type, &bytes);
                if (rc != nybaseER_SUCCESS) return rc;
                t.shape = *shape;
                return nybaseER_SUCCESS;
            });
        },
        tensor, shape);
}

nybaseErr nybaseGetTensorDataType(nybaseTensor tensor, nybaseDType* type) {
    return guarded(
        "nybaseGetTensorDataType",
        [&]() -> nybaseErr {
            if (type == nullptr) return nybaseER_INVALID_PARAM;
            return withTensor(tensor, [&](const nybaseTensorRec& t) -> nybaseErr {
                *type = t.type;
                return nybaseER_SUCCESS;
            });
        },
        tensor, type);
}

nybaseErr nybaseSetTensorDataType(nybaseTensor tensor, nybaseDType type) {
    return guarded(
        "nybaseSetTensorDataType",
        [&]() -> nybaseErr {
            return withTensor(tensor, [&](nybaseTensorRec& t) -> nybaseErr {
                uint64_t bytes = 0;
                // The new type is validated against the current shape before it is stored. A
                // failing type leaves the tensor unchanged.
                nybaseErr rc = tensorBytes(t.shape, raw(type), &bytes);
                if (rc != nybaseER_SUCCESS) return rc;
                t.type = static_cast<nybaseDType>(raw(type));
                return nybaseER_SUCCESS;
            });
        },
        tensor, type);
}

nybaseErr nybaseGetTensorSize(nybaseTensor tensor, uint64_t* size) {
    return guarded(
        "nybaseGetTensorSize",
        [&]() -> nybaseErr {
            if (size == nullptr) return nybaseER_INVALID_PARAM;
            // The size is recomputed from the current shape and type on every call; *size is
            // written only on success.
            return withTensor(tensor,
                              [&](const nybaseTensorRec& t) -> nybaseErr { return tensorBytes(t.shape, t.type, size); });
        },
        tensor, size);
}

}  // extern "C"
