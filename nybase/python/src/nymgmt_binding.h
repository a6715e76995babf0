// nymgmt_binding.h - what the four management binding groups share: the
// record wrappers and their conversions (nymgmt_records.h), the fixed list
// capacity, and the registration helpers for record classes and calls.
#pragma once

#include <algorithm>
#include <vector>

#include "conventions.h"
#include "nymgmt.h"
#include "nymgmt_records.h"

namespace nystream {

// Records per list call (cards, dies, processes).
constexpr uint32_t kNymgmtListCapacity = 64;

// ---- record classes ----

// A read-only result class with a constructor that yields zeros.
template <class T>
py::class_<T> nymgmtRecordClass(py::module_& m, const char* name) {
    return py::class_<T>(m, name).def(py::init<>());
}

// A list member read as a new Python list on every read.
template <class T, class V>
void nymgmtListProperty(py::class_<T>& cls, const char* name, std::vector<V> T::*member) {
    cls.def_property_readonly(name, [member](const T& self) { return self.*member; });
}

// ---- calls ----

// A call whose results are appended to a Python list (or a subclass) that
// the caller passes: `call(buffer, &count, capacity)` fills the zeroed buffer
// of kNymgmtListCapacity records; at most that many entries are appended,
// after whatever the list held, and only when the call succeeded.
template <class Rec, class Call>
py::list nymgmtAppend(py::list list, const char* text, Call&& call) {
    std::vector<Rec> buffer(kNymgmtListCapacity);
    uint32_t count = 0;
    check(static_cast<uint32_t>(call(buffer.data(), &count, kNymgmtListCapacity)), text);
    const uint32_t n = std::min(count, kNymgmtListCapacity);
    std::vector<py::object> items;
    items.reserve(n);
    for (uint32_t i = 0; i < n; ++i) items.push_back(py::cast(nymgmt_records::toPy(buffer[i])));
    for (py::object& item : items) list.append(item);
    return list;
}

// An append call of a card or die: `call(handle, buffer, &count, capacity)`;
// `names` names the handle and the list.
template <class Rec>
void nymgmtDefAppend(py::module_& m, const char* name,
                     nymgmtOpStatus_enum (*call)(uint64_t, Rec*, uint32_t*, uint32_t),
                     const Positional& names, const char* error, const char* doc) {
    m.def(
        name,
        [call, error](uint64_t handle, py::list list) {
            return nymgmtAppend<Rec>(
                list, error, [call, handle](Rec* buffer, uint32_t* count, uint32_t capacity) {
                    return call(handle, buffer, count, capacity);
                });
        },
        doc, names);
}

// Value calls: `call([arg,] &out)` with a zeroed out-value; a nonzero status
// raises `error`, otherwise the result is convert(out). `names` names the
// argument.
struct NymgmtAsIs {
    template <class T>
    T operator()(const T& v) const {
        return v;
    }
};

// The wrapper built from a library record (conversions of nymgmt_records.h).
struct NymgmtToPy {
    template <class Rec>
    auto operator()(const Rec& rec) const {
        return nymgmt_records::toPy(rec);
    }
};

template <class Out, class Convert = NymgmtAsIs>
void nymgmtDefValue(py::module_& m, const char* name, nymgmtOpStatus_enum (*call)(Out*),
                    const char* error, const char* doc, Convert convert = {}) {
    m.def(
        name, [call, error, convert]() { return convert(value<Out>(error, call)); }, doc);
}

template <class Out, class Arg, class Convert = NymgmtAsIs>
void nymgmtDefValue(py::module_& m, const char* name, nymgmtOpStatus_enum (*call)(Arg, Out*),
                    const Positional& names, const char* error, const char* doc,
                    Convert convert = {}) {
    m.def(
        name,
        [call, error, convert](Arg arg) {
            return convert(value<Out>(error, [call, arg](Out* out) { return call(arg, out); }));
        },
        doc, names);
}

}  // namespace nystream
