// nybase_tensor.cpp - the shape record and tensors.
#include "conventions.h"
#include "defines.h"

namespace nystream {

namespace {

// One cast from the opaque Python pointer to a tensor handle, shared by every binding below.
nybaseTensor tensor(void* p) { return asHandle<nybaseTensor>(p); }

}  // namespace

void defineNybaseTensor(py::module_& m) {
    // The runtime never sees this Python-side record: each call copies it into an nybaseShape, or
    // back out of one, through copyNybaseShapeFromPy and copyNybaseShapeToPy.
    py::class_<nybaseShapePy>(m, "shape")
        .def(py::init<>())
        .def_readwrite("ndims", &nybaseShapePy::ndims)
        .def_readwrite("shapes", &nybaseShapePy::shapes);

    m.def(
        "createTensor",
        [](In<nybaseDeviceInfo> info, In<nybaseShapePy> shape, In<nybaseDType> type) {
            nybaseShape record;
            // record is left uninitialised and filled entirely by the copy before the runtime
            // reads it.
            copyNybaseShapeFromPy(*shape, &record);
            return handleValue<nybaseTensor>("create tensor error, ret: %d.", [&](nybaseTensor* t) {
                // The new tensor handle is written through t, and createTensor allocates nothing
                // from Python.
                return nybaseCreateTensor(*info, record, *type, t);
            });
        },
        "Create a tensor for a device with specific shapes and data type.", positional("info", "shape", "type"));
    m.def(
        "createTensorWithDataHandle",
        [](In<nybaseDeviceInfo> info, In<nybaseShapePy> shape, In<nybaseDType> type, void* data, bool autoFree) {
            nybaseShape record;
            copyNybaseShapeFromPy(*shape, &record);
            return handleValue<nybaseTensor>("create tensor with data handle error, ret: %d.", [&](nybaseTensor* t) {
                // autoFree becomes nybaseTRUE or nybaseFALSE; data is a raw handle whose size is
                // not checked here against the shape and type.
                return nybaseCreateTensorWithDataHandle(*info, record, *type, data, autoFree ? nybaseTRUE : nybaseFALSE,
                                                        t);
            });
        },
        "Create a tensor with data handle for a device with specific shapes and data type.",
        positional("info", "shape", "type", "data", "autoFree"));
    // Returns the runtime's error code, as do the setters and getTensorDeviceInfo below.
    m.def(
        "destroyTensor", [](void* t) { return nybaseDestroyTensor(tensor(t)); }, "Destroy a tensor.",
        positional("tensor"));
    m.def(
        "getTensorDataHandle",
        [](void* t) {
            return handleValue<nybaseDataHandle>("get tensor data handle error, ret: %d.",
                                                 [&](nybaseDataHandle* d) { return nybaseGetTensorDataHandle(tensor(t), d); });
        },
        "Get the data handle of a tensor.", positional("tensor"));
    m.def(
        "setTensorDataHandle",
        [](void* t, void* data, bool autoFree) {
            // Same bool-to-flag conversion as createTensorWithDataHandle; data is passed without
            // any size check.
            return nybaseSetTensorDataHandle(tensor(t), data, autoFree ? nybaseTRUE : nybaseFALSE);
        },
        "Set the data handle for a tensor.", positional("tensor", "data", "autoFree"));
    m.def(
        "getTensorDeviceInfo", [](void* t, nybaseDeviceInfo* info) { return nybaseGetTensorDeviceInfo(tensor(t), info); },
        "Get the device information of a tensor.", positional("tensor", "info"));
    m.def(
        "getTensorShape",
        [](void* t, nybaseShapePy* shape) {
            // None passes a null record; the object is filled only on success.
            nybaseShape record{};
            // record starts zeroed, and a None shape sends null to the runtime instead of its
            // address.
            const nybaseErr rc = nybaseGetTensorShape(tensor(t), shape != nullptr ? &record : nullptr);
            // On failure shape keeps its old fields, so a caller must check rc before reading it.
            if (rc == nybaseER_SUCCESS && shape != nullptr) copyNybaseShapeToPy(record, shape);
            return rc;
        },
        "Get the data shape of a tensor.", positional("tensor", "shape"));
    m.def(
        "setTensorShape",
        [](void* t, In<nybaseShapePy> shape) {
            nybaseShape record;
            copyNybaseShapeFromPy(*shape, &record);
            // Unlike createTensor, which takes the record itself, nybaseSetTensorShape is given
            // its address; the record lives only for this call.
            return nybaseSetTensorShape(tensor(t), &record);
        },
        "Set the data shape of a tensor.", positional("tensor", "shape"));
    m.def(
        "getTensorDataType",
        [](void* t) {
            // The type comes back as a dType enum value through value<>, ready to compare with the
            // nybaseDT_ names.
            return value<nybaseDType>("get tensor data type error, ret: %d.",
                                      [&](nybaseDType* type) { return nybaseGetTensorDataType(tensor(t), type); });
        },
        "Get the data type of a tensor.", positional("tensor"));
    m.def(
        "setTensorDataType", [](void* t, In<nybaseDType> type) { return nybaseSetTensorDataType(tensor(t), *type); },
        "Set the data type of a tensor.", positional("tensor", "type"));
    m.def(
        "getTensorSize",
        [](void* t) {
            // The size comes back as an unsigned 64-bit integer through value<>.
            return value<uint64_t>("get tensor size error, ret: %d.",
                                   [&](uint64_t* size) { return nybaseGetTensorSize(tensor(t), size); });
        },
        "Get the size of a tensor.", positional("tensor"));
}

}  // namespace nystream
