// nybase_dataset.cpp - datasets of data buffers or tensors.
#include "conventions.h"
#include "defines.h"

namespace nystream {

namespace {

// One cast from the opaque Python pointer to a dataset handle, shared by every binding below.
nybaseDataset dataset(void* p) { return asHandle<nybaseDataset>(p); }

}  // namespace

void defineNybaseDataset(py::module_& m) {
    // The mode chosen at createDataset says whether the dataset holds data buffers or tensors; no
    // binding here changes it afterwards, and the buffer and tensor calls below do not check it,
    // leaving a mismatch to the runtime.
    defineEnum<nybaseDatasetMode>(m, "datasetMode",
                                  {{"nybaseDM_BUFFER", nybaseDM_BUFFER}, {"nybaseDM_TENSOR", nybaseDM_TENSOR}});

    m.def(
        "createDataset",
        [](In<nybaseDatasetMode> mode) {
            return handleValue<nybaseDataset>("create dataset error, ret: %d.",
                                              [&](nybaseDataset* d) { return nybaseCreateDataset(*mode, d); });
        },
        "Create a dataset.", positional("mode"));
    m.def(
        "destroyDataset", [](void* d) { return nybaseDestroyDataset(dataset(d)); }, "Destroy a dataset.",
        positional("dataset"));
    // Returns the runtime's error code rather than a value; the buffer handle is passed as is,
    // with no check here against an earlier add of the same handle.
    m.def(
        "addDatasetBuffer",
        [](void* d, void* b) { return nybaseAddDatasetBuffer(dataset(d), asHandle<nybaseDataBuffer>(b)); },
        "Add a dataset buffer.", positional("dataset", "buffer"));
    m.def(
        "getDatasetBufferCount",
        [](void* d) {
            // The count comes back as an unsigned 32-bit value through value<>, which is handed
            // the runtime's return code for its %d message.
            return value<uint32_t>("get dataset buffer count error, ret: %d.",
                                   [&](uint32_t* n) { return nybaseGetDatasetBufferCount(dataset(d), n); });
        },
        "Get the data buffer count for a dataset.", positional("dataset"));
    m.def(
        "getDatasetBuffer",
        [](void* d, int32_t index) {
            return handleValue<nybaseDataBuffer>(
                "get dataset buffer error, ret: %d.",
                [&](nybaseDataBuffer* b) { return nybaseGetDatasetBuffer(dataset(d), index, b); });
        },
        "Get the data buffer by index for a dataset.", positional("dataset", "index"));
    m.def(
        "addDatasetTensor",
        [](void* d, void* t) { return nybaseAddDatasetTensor(dataset(d), asHandle<nybaseTensor>(t)); },
        "Add a tensor into a dataset.", positional("dataset", "tensor"));
    m.def(
        "getDatasetTensorCount",
        [](void* d) {
            return value<uint32_t>("get dataset tensor count error, ret: %d.",
                                   [&](uint32_t* n) { return nybaseGetDatasetTensorCount(dataset(d), n); });
        },
        "Get the tensor count for a dataset.", positional("dataset"));
    m.def(
        "getDatasetTensor",
        [](void* d, int32_t index) {
            return handleValue<nybaseTensor>("get dataset tensor error, ret: %d.", [&](nybaseTensor* t) {
                return nybaseGetDatasetTensor(dataset(d), index, t);
            });
        },
        "Get the tensor by index for a dataset.", positional("dataset", "index"));
    m.def(
        "getDatasetMode",
        [](void* d) {
            // The mode is read back as a datasetMode enum value, so Python can compare it with
            // nybaseDM_BUFFER or nybaseDM_TENSOR.
            return value<nybaseDatasetMode>("get dataset mode error, ret: %d.",
                                            [&](nybaseDatasetMode* mode) { return nybaseGetDatasetMode(dataset(d), mode); });
        },
        "Get the mode for a dataset.", positional("dataset"));
    m.def(
        "getDatasetUserCtx",
        [](void* d) {
            // The stored context comes back as an opaque pointer through handleValue<void*>, with
            // no conversion on either side here, so it is whatever setDatasetUserCtx was given.
            return handleValue<void*>("get dataset user ctx error, ret: %d.",
                                      [&](void** ctx) { return nybaseGetDatasetUserCtx(dataset(d), ctx); });
        },
        "Get the user context data for a dataset.", positional("dataset"));
    // Any pointer, None included, is stored as is; nothing in this binding keeps the Python object
    // behind it alive.
    m.def(
        "setDatasetUserCtx", [](void* d, void* ctx) { return nybaseSetDatasetUserCtx(dataset(d), ctx); },
        "Set the user context data for a dataset.", positional("dataset", "userCtx"));
    // Only the error code is returned; destroyDatasetAll, bound with the host functions, is the
    // call that also destroys what the dataset holds.
    m.def(
        "clearDataset", [](void* d) { return nybaseClearDataset(dataset(d)); }, "Clear a dataset.",
        positional("dataset"));
}

}  // namespace nystream
