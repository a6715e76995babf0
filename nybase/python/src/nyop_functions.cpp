// nyop_functions.cpp - op creation, execution and attribute functions.
#include "defines.h"
#include "nyop_attr.h"
#include "nyop_types.h"

namespace nystream {

namespace {

// Docstring shared by every attribute setter and getter bound below.
constexpr const char* kAttrDoc = "  preprocess op.";

// Turns the address Python holds back into the library's op handle.
nyopOp* asOp(void* op) { return asHandle<nyopOp*>(op); }

// Array form of getNyopOPAttr. readAttr does the same checks and raises with kGetArrayText: a null
// op, or a data type T cannot hold, raises 200003 before the library is called. The element index
// goes to nyopGetOpAttrArray unchecked, so an out-of-range index gets whatever status the library
// returns.
template <class T>
T getNyopOPAttrArray(void* op, const char* name, In<NyopDataType> dataType, int32_t index) {
    return readAttr<T>(kGetArrayText, op, dataType, [&](nyopOp* handle, nyopDataType type, uint64_t* out) {
        return nyopGetOpAttrArray(handle, name, type, index, out);
    });
}

// handleValue raises with this text when nyopCreateOp fails; otherwise it returns the new handle
// for Python to hold as an address.
void* createOp(In<NyopOpType> type) {
    return handleValue<nyopOp*>("create op error, ret: %d.",
                                [&](nyopOp** out) { return nyopCreateOp(toLibrary<nyopOpType>(type), out); });
}

// No null check here: a null op goes to the library, and its status is what Python gets back.
uint32_t destroyOp(void* op) { return nyopDestroyOp(asOp(op)); }

uint32_t executeOp(void* op, void* input, void* output) {
    // A null op answers 200003 without calling the library. The two dataset handles are passed
    // through unchecked.
    if (op == nullptr) return nyopER_INVALID_PARAM;
    return nyopExecuteOp(asOp(op), asHandle<nybaseDataset>(input), asHandle<nybaseDataset>(output));
}

}  // namespace

// Registers the op functions. The setters share their argument names, and so do the getters, so
// the two overloads of each name are called the same way.
void defineNyopOpFunctions(py::module_& m) {
    const auto set = positional("op", "attrName", "attrDType", "attrGType", "value");
    const auto setArray = positional("op", "attrName", "attrDType", "attrGType", "value", "index");
    const auto get = positional("op", "attrName", "attrDType");
    const auto getArray = positional("op", "attrName", "attrDType", "index");
    m.def("createOp", &createOp, "Create one nyvex preprocess op.", positional("opType"));
    m.def("destroyOp", &destroyOp, "Destroy nyvex preprocess op.", positional("op"));
    // The int overload first: an int (or numpy integer) never reaches the float one.
    m.def("setNyopOPAttr", &setNyopOPAttr<AttrInt>, kAttrDoc, set);
    // The float overload is registered second, so pybind11 tries it only after the AttrInt caster
    // has refused the value.
    m.def("setNyopOPAttr", &setNyopOPAttr<double>, kAttrDoc, set);
    // Same int-then-float order for the array setter, which also takes the element index.
    m.def("setNyopOPAttrArray", &setNyopOPAttrArray<AttrInt>, kAttrDoc, setArray);
    m.def("setNyopOPAttrArray", &setNyopOPAttrArray<double>, kAttrDoc, setArray);
    // One getter per C type. T sets the kind and width that getterReads checks. For example,
    // Uint16 accepts UINT_8 and UINT_16 but refuses UINT_32 with 200003.
    m.def("getNyopOPAttrInt", &getNyopOPAttr<int32_t>, kAttrDoc, get);
    m.def("getNyopOPAttrUint8", &getNyopOPAttr<uint8_t>, kAttrDoc, get);
    m.def("getNyopOPAttrUint16", &getNyopOPAttr<uint16_t>, kAttrDoc, get);
    m.def("getNyopOPAttrUint32", &getNyopOPAttr<uint32_t>, kAttrDoc, get);
    m.def("getNyopOPAttrUint64", &getNyopOPAttr<uint64_t>, kAttrDoc, get);
    m.def("getNyopOPAttrFloat", &getNyopOPAttr<float>, kAttrDoc, get);
    // Reads DOUBLE directly; a FLOAT is taken from the buffer's first 4 bytes and widened.
    m.def("getNyopOPAttrDouble", &getNyopOPAttr<double>, kAttrDoc, get);
    m.def("getNyopOPAttrArrayInt", &getNyopOPAttrArray<int32_t>, kAttrDoc, getArray);
    m.def("getNyopOPAttrArrayUint8", &getNyopOPAttrArray<uint8_t>, kAttrDoc, getArray);
    m.def("getNyopOPAttrArrayUint16", &getNyopOPAttrArray<uint16_t>, kAttrDoc, getArray);
    m.def("getNyopOPAttrArrayUint32", &getNyopOPAttrArray<uint32_t>, kAttrDoc, getArray);
    m.def("getNyopOPAttrArrayUint64", &getNyopOPAttrArray<uint64_t>, kAttrDoc, getArray);
    m.def("getNyopOPAttrArrayFloat", &getNyopOPAttrArray<float>, kAttrDoc, getArray);
    m.def("getNyopOPAttrArrayDouble", &getNyopOPAttrArray<double>, kAttrDoc, getArray);
    // Runs a configured op on an input and an output dataset.
    m.def("executeOp", &executeOp, " nyvex preprocess op.", positional("op", "input", "output"));
}

}  // namespace nystream
