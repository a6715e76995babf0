// nyop_functions.cpp - op creation, execution and attribute functions.
#include <cstring>

#include "defines.h"
#include "nyop_attr.h"
#include "nyop_types.h"

namespace nystream {

namespace {

constexpr const char* kAttrDoc = "  preprocess op.";

nyopOp* asOp(void* op) { return asHandle<nyopOp*>(op); }

// The getters read into a zeroed 8-byte buffer, wide enough for any data
// type the library writes, and answer the getter's own type from its first
// bytes.
template <class T>
T fromBuffer(const uint64_t& buffer) {
    static_assert(sizeof(T) <= sizeof(uint64_t), "getter types are at most 8 bytes");
    T v;
    std::memcpy(&v, &buffer, sizeof v);
    return v;
}

constexpr const char* kGetArrayText = "get op attr array error, ret: %d.";

template <class T>
T getNyopOPAttrArray(void* op, const char* name, In<NyopDataType> dataType, int32_t index) {
    const int32_t type = asInt(dataType);
    if (op == nullptr) raiseStatus(kGetArrayText, nyopER_INVALID_PARAM);
    const uint64_t buffer = value<uint64_t>(kGetArrayText, [&](uint64_t* out) {
        return nyopGetOpAttrArray(asOp(op), name, static_cast<nyopDataType>(type), index, out);
    });
    return fromBuffer<T>(buffer);
}

void* createOp(In<NyopOpType> type) {
    return handleValue<nyopOp*>("create op error, ret: %d.",
                                [&](nyopOp** out) { return nyopCreateOp(toLibrary<nyopOpType>(type), out); });
}

uint32_t destroyOp(void* op) { return nyopDestroyOp(asOp(op)); }

uint32_t executeOp(void* op, void* input, void* output) {
    if (op == nullptr) return nyopER_INVALID_PARAM;
    return nyopExecuteOp(asOp(op), asHandle<nybaseDataset>(input), asHandle<nybaseDataset>(output));
}

}  // namespace

void defineNyopOpFunctions(py::module_& m) {
    const auto set = positional("op", "attrName", "attrDType", "attrGType", "value");
    const auto setArray = positional("op", "attrName", "attrDType", "attrGType", "value", "index");
    const auto get = positional("op", "attrName", "attrDType");
    const auto getArray = positional("op", "attrName", "attrDType", "index");
    m.def("createOp", &createOp, "Create one nyvex preprocess op.", positional("opType"));
    m.def("destroyOp", &destroyOp, "Destroy nyvex preprocess op.", positional("op"));
    m.def("setNyopOPAttr", &setNyopOPAttr<int32_t>, kAttrDoc, set);
    m.def("setNyopOPAttr", &setNyopOPAttr<float>, kAttrDoc, set);
    m.def("setNyopOPAttrArray", &setNyopOPAttrArray<int32_t>, kAttrDoc, setArray);
    m.def("setNyopOPAttrArray", &setNyopOPAttrArray<float>, kAttrDoc, setArray);
    m.def("getNyopOPAttrInt", &getNyopOPAttr<int32_t>, kAttrDoc, get);
    m.def("getNyopOPAttrUint8", &getNyopOPAttr<uint8_t>, kAttrDoc, get);
    m.def("getNyopOPAttrUint16", &getNyopOPAttr<uint16_t>, kAttrDoc, get);
    m.def("getNyopOPAttrUint32", &getNyopOPAttr<uint32_t>, kAttrDoc, get);
    m.def("getNyopOPAttrUint64", &getNyopOPAttr<uint64_t>, kAttrDoc, get);
    m.def("getNyopOPAttrFloat", &getNyopOPAttr<float>, kAttrDoc, get);
    m.def("getNyopOPAttrDouble", &getNyopOPAttr<double>, kAttrDoc, get);
    m.def("getNyopOPAttrArrayInt", &getNyopOPAttrArray<int32_t>, kAttrDoc, getArray);
    m.def("getNyopOPAttrArrayUint8", &getNyopOPAttrArray<uint8_t>, kAttrDoc, getArray);
    m.def("getNyopOPAttrArrayUint16", &getNyopOPAttrArray<uint16_t>, kAttrDoc, getArray);
    m.def("getNyopOPAttrArrayUint32", &getNyopOPAttrArray<uint32_t>, kAttrDoc, getArray);
    m.def("getNyopOPAttrArrayUint64", &getNyopOPAttrArray<uint64_t>, kAttrDoc, getArray);
    m.def("getNyopOPAttrArrayFloat", &getNyopOPAttrArray<float>, kAttrDoc, getArray);
    m.def("getNyopOPAttrArrayDouble", &getNyopOPAttrArray<double>, kAttrDoc, getArray);
    m.def("executeOp", &executeOp, " nyvex preprocess op.", positional("op", "input", "output"));
}

}  // namespace nystream
