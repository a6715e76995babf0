// nyop_attr.cpp - variadic values of nyopSetOpAttr built from Python ints
// and floats; the data types of the typed getters.
#include "nyop_attr.h"

#include <cmath>
#include <limits>
#include <string>

namespace nystream {

int32_t truncToInt32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (x <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

int64_t truncToInt64(double x) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isnan(x)) return 0;
    if (x >= kTwo63) return std::numeric_limits<int64_t>::max();
    if (x < -kTwo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

uint64_t truncToUInt64(double x) {
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    if (std::isnan(x)) return 0;
    if (x < 0) return static_cast<uint64_t>(truncToInt64(x));  // wraps as an int would
    if (x < kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(x));
    if (x < kTwo64) return static_cast<uint64_t>(static_cast<int64_t>(x - kTwo63)) | (uint64_t{1} << 63);
    return std::numeric_limits<uint64_t>::max();
}

namespace {

// One Python value in every form a data type can ask for.
struct Forms {
    int32_t i;     // INT; its low 8 or 16 bits for UINT_8 and UINT_16
    uint32_t u;    // UINT_32
    uint64_t u64;  // UINT_64
    double f;      // FLOAT, FLOAT_16
    double d;      // DOUBLE
};

bool pick(int32_t dataType, const Forms& forms, AttrValue* out) {
    AttrValue a;
    switch (dataType) {
        case nyopDT_INT:
            a.i = forms.i;
            break;
        case nyopDT_UINT_8:
            a.i = forms.i & 0xFF;
            break;
        case nyopDT_UINT_16:
            a.i = forms.i & 0xFFFF;
            break;
        case nyopDT_UINT_32:
            a.kind = AttrValue::Kind::Unsigned;
            a.u = forms.u;
            break;
        case nyopDT_UINT_64:
            a.kind = AttrValue::Kind::UInt64;
            a.u64 = forms.u64;
            break;
        case nyopDT_FLOAT:
        case nyopDT_FLOAT_16:
            a.kind = AttrValue::Kind::Double;
            a.d = forms.f;
            break;
        case nyopDT_DOUBLE:
            a.kind = AttrValue::Kind::Double;
            a.d = forms.d;
            break;
        default:
            return false;
    }
    *out = a;
    return true;
}

// The library's setter with the value of its kind, then the index if any.
template <class... Index>
nyopErr callSetter(SetOpAttrFn call, nyopOp* op, const char* name, int32_t dataType, int32_t paramType,
                   const AttrValue& value, Index... index) {
    // Enumeration values are made at the call only: the library's types may
    // have no member for a shape the caller passed.
    const auto type = [dataType] { return static_cast<nyopDataType>(dataType); };
    const auto shape = [paramType] { return static_cast<nyopParamType>(paramType); };
    switch (value.kind) {
        case AttrValue::Kind::Int:
            return call(op, name, type(), shape(), value.i, index...);
        case AttrValue::Kind::Unsigned:
            return call(op, name, type(), shape(), value.u, index...);
        case AttrValue::Kind::UInt64:
            return call(op, name, type(), shape(), value.u64, index...);
        case AttrValue::Kind::Double:
            break;
    }
    return call(op, name, type(), shape(), value.d, index...);
}

// A Python int in the forms the ranges of the data types are checked in.
struct IntForms {
    bool fits64 = false;  // within -2^63 .. 2^64 - 1
    bool negative = false;
    uint64_t bits = 0;        // then its low 64 bits, two's complement
    bool fitsDouble = false;  // a finite double holds it (rounded to nearest)
    double d = 0.0;
};

// The double is made for the floating types only.
IntForms intForms(py::handle number, bool floating) {
    IntForms f;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
        f.fits64 = true;
        f.negative = v < 0;
        f.bits = static_cast<uint64_t>(v);
    } else if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(number.ptr());
        f.fits64 = !(u == static_cast<unsigned long long>(-1) && PyErr_Occurred());
        f.bits = u;
    }
    PyErr_Clear();
    if (floating) {
        f.d = PyLong_AsDouble(number.ptr());
        f.fitsDouble = !(f.d == -1.0 && PyErr_Occurred());
        PyErr_Clear();
    }
    return f;
}

// What the setters and getters need of each data type: its name, its kind
// and width (the getters), and for the integer types the ints its C argument
// takes, [min, max] of 64-bit integers (a floating type takes those a finite
// double holds).
struct DataTypeInfo {
    const char* name;
    bool floating;
    size_t width;
    int64_t min;
    uint64_t max;

    bool holds(const IntForms& f) const {
        if (floating) return f.fitsDouble;
        if (!f.fits64) return false;
        return f.negative ? static_cast<int64_t>(f.bits) >= min : f.bits <= max;
    }

    std::string rangeText() const {
        if (floating) return "-1.7976931348623157e+308 to 1.7976931348623157e+308";
        return std::to_string(min) + " to " + std::to_string(max);
    }
};

// Indexed by data type - 1.
constexpr DataTypeInfo kDataTypes[] = {
    {"nyopDT_INT", false, 4, INT32_MIN, INT32_MAX},
    {"nyopDT_UINT_8", false, 1, INT32_MIN, INT32_MAX},
    {"nyopDT_UINT_16", false, 2, INT32_MIN, INT32_MAX},
    {"nyopDT_UINT_32", false, 4, INT32_MIN, UINT32_MAX},
    {"nyopDT_UINT_64", false, 8, INT64_MIN, UINT64_MAX},
    {"nyopDT_FLOAT", true, 4, 0, 0},
    {"nyopDT_FLOAT_16", true, 2, 0, 0},
    {"nyopDT_DOUBLE", true, 8, 0, 0},
};

// Null for a number outside 1..8.
const DataTypeInfo* dataTypeInfo(int32_t dataType) {
    if (dataType < nyopDT_INT || dataType > nyopDT_DOUBLE) return nullptr;
    return &kDataTypes[dataType - nyopDT_INT];
}

[[noreturn]] void raiseDoesNotFit(const char* function, const DataTypeInfo& type, py::handle number) {
    std::string text;
    try {
        text = py::str(number);
    } catch (const py::error_already_set&) {
        // More decimal digits than the interpreter converts: in hexadecimal.
        const auto hex = py::reinterpret_steal<py::object>(PyNumber_ToBase(number.ptr(), 16));
        if (!hex) throw py::error_already_set();
        text = py::str(hex);
    }
    throw py::type_error(std::string(function) + "(): value " + text + " does not fit " + type.name + " (" +
                         type.rangeText() + ")");
}

}  // namespace

bool attrValue(const char* function, int32_t dataType, const AttrInt& v, AttrValue* out) {
    const DataTypeInfo* type = dataTypeInfo(dataType);
    if (type == nullptr) return false;
    const IntForms f = intForms(v.number, type->floating);
    if (!type->holds(f)) raiseDoesNotFit(function, *type, v.number);
    // INT, UINT_8 and UINT_16 take the int32, UINT_32 its low 32 bits.
    const Forms forms{static_cast<int32_t>(f.bits), static_cast<uint32_t>(f.bits), f.bits,
                      static_cast<double>(static_cast<float>(f.d)), f.d};
    return pick(dataType, forms, out);
}

bool attrValue(const char*, int32_t dataType, double x, AttrValue* out) {
    // Every data type but DOUBLE takes the float as a float32 first.
    const float f = static_cast<float>(x);
    const Forms forms{truncToInt32(f), static_cast<uint32_t>(static_cast<uint64_t>(truncToInt64(f))),
                      truncToUInt64(f), static_cast<double>(f), x};
    return pick(dataType, forms, out);
}

nyopErr setAttr(SetOpAttrFn call, nyopOp* op, const char* name, int32_t dataType, int32_t paramType,
                const AttrValue& value) {
    return callSetter(call, op, name, dataType, paramType, value);
}

nyopErr setAttrArray(SetOpAttrFn call, nyopOp* op, const char* name, int32_t dataType, int32_t paramType,
                     const AttrValue& value, int32_t index) {
    return callSetter(call, op, name, dataType, paramType, value, index);
}

bool getterReads(int32_t dataType, bool floating, size_t width) {
    const DataTypeInfo* type = dataTypeInfo(dataType);
    return type == nullptr || (type->floating == floating && type->width <= width);
}

}  // namespace nystream

namespace pybind11 {
namespace detail {

namespace {

// Whether `src` is a numpy bool. Until numpy is imported no object can be
// one, and its type is looked up only then (once, under the interpreter lock).
bool isNumpyBool(handle src) {
    static PyObject* type = nullptr;  // numpy.bool_, kept for the process
    if (type == nullptr) {
        const auto numpy = reinterpret_steal<object>(PyImport_GetModule(str("numpy").ptr()));
        if (!numpy) {
            PyErr_Clear();
            return false;
        }
        object found = getattr(numpy, "bool_", none());
        if (!PyType_Check(found.ptr())) return false;
        type = found.release().ptr();
    }
    return PyObject_TypeCheck(src.ptr(), reinterpret_cast<PyTypeObject*>(type)) != 0;
}

}  // namespace

bool type_caster<nystream::AttrInt>::load(handle src, bool) {
    if (PyLong_Check(src.ptr())) {  // True and False among them
        value.number = reinterpret_borrow<object>(src);
        return true;
    }
    // A numpy bool is the int 0 or 1, not read through its __index__, which
    // numpy warns against (DeprecationWarning) and will refuse.
    if (isNumpyBool(src)) {
        const int truth = PyObject_IsTrue(src.ptr());
        if (truth < 0) {
            PyErr_Clear();
            return false;
        }
        value.number = int_(truth);
        return true;
    }
    if (PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr())) return false;
    object number = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!number) {
        PyErr_Clear();
        return false;
    }
    value.number = std::move(number);
    return true;
}

}  // namespace detail
}  // namespace pybind11
