// tvm/runtime/packed_func.h - type-erased functions of the graph runtime.
//
// A PackedFunc takes its arguments by position, each packed into a tagged
// value (integer, float, handle, string, object), and returns one such value.
// Converting a value to a C++ type checks its tag: a value of another kind
// throws dmlc::Error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tvm/runtime/object.h"

namespace tvm {
namespace runtime {

// Tags of a packed value.
enum TVMTypeCode {
    kDLInt = 0,
    kDLUInt = 1,
    kDLFloat = 2,
    kHandle = 3,
    kNull = 4,
    kObjectHandle = 8,
    kStr = 11,
};

const char* TypeCode2Str(int type_code);

// One packed value; owns what it holds.
class TVMRetValue {
public:
    TVMRetValue() = default;

    int type_code() const { return type_code_; }

    // ---- packing ----
    template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    TVMRetValue& operator=(T value) {
        reset(kDLInt);
        v_int64_ = static_cast<int64_t>(value);
        return *this;
    }
    template <typename T, typename std::enable_if<std::is_floating_point<T>::value, int>::type = 0>
    TVMRetValue& operator=(T value) {
        reset(kDLFloat);
        v_float64_ = static_cast<double>(value);
        return *this;
    }
    template <typename T, typename std::enable_if<!std::is_same<typename std::remove_cv<T>::type, char>::value,
                                                  int>::type = 0>
    TVMRetValue& operator=(T* handle) {
        reset(kHandle);
        v_handle_ = const_cast<void*>(static_cast<const void*>(handle));
        return *this;
    }
    TVMRetValue& operator=(std::nullptr_t) {
        reset(kNull);
        return *this;
    }
    TVMRetValue& operator=(const char* text) {
        reset(kStr);
        v_str_ = text;
        return *this;
    }
    TVMRetValue& operator=(std::string text) {
        reset(kStr);
        v_str_ = std::move(text);
        return *this;
    }
    // A null reference packs as a null value.
    TVMRetValue& operator=(const ObjectRef& ref) {
        reset(ref.defined() ? kObjectHandle : kNull);
        v_obj_ = ref;
        return *this;
    }

    // ---- unpacking (dmlc::Error on another kind) ----
    operator int64_t() const;
    operator int() const;
    operator double() const;
    operator void*() const;
    operator std::string() const;
    template <typename TObjectRef,
              typename = typename std::enable_if<std::is_base_of<ObjectRef, TObjectRef>::value>::type>
    operator TObjectRef() const {
        return AsObjectRef<TObjectRef>();
    }
    // A null value gives an undefined reference.
    template <typename TObjectRef>
    TObjectRef AsObjectRef() const {
        if (type_code_ == kNull) return TObjectRef(ObjectPtr());
        CheckTypeCode(kObjectHandle);
        return Downcast<TObjectRef>(v_obj_);
    }

private:
    void reset(int type_code);
    void CheckTypeCode(int expected) const;

    int type_code_ = kNull;
    int64_t v_int64_ = 0;
    double v_float64_ = 0.0;
    void* v_handle_ = nullptr;
    std::string v_str_;
    ObjectRef v_obj_;
};

// Arguments are packed the same way as return values.
using TVMArgValue = TVMRetValue;

class TVMArgs {
public:
    TVMArgs(const TVMArgValue* values, int num_args) : values_(values), num_args_(num_args) {}
    int size() const { return num_args_; }
    // Throws dmlc::Error for an index past the arguments.
    const TVMArgValue& operator[](int i) const;

private:
    const TVMArgValue* values_;
    int num_args_;
};

class PackedFunc {
public:
    using FType = std::function<void(TVMArgs args, TVMRetValue* rv)>;

    PackedFunc() = default;
    PackedFunc(std::nullptr_t) {}  // NOLINT: a null function, as in `return nullptr;`
    explicit PackedFunc(FType body) : body_(std::move(body)) {}

    // Packs the arguments in order and calls the body. A null function throws.
    template <typename... Args>
    TVMRetValue operator()(Args&&... args) const {
        std::vector<TVMArgValue> values(sizeof...(Args));
        size_t i = 0;
        using expand = int[];
        (void)expand{0, ((void)(values[i++] = std::forward<Args>(args)), 0)...};
        TVMRetValue rv;
        CallPacked(TVMArgs(values.data(), static_cast<int>(values.size())), &rv);
        return rv;
    }
    void CallPacked(TVMArgs args, TVMRetValue* rv) const;

    bool operator==(std::nullptr_t) const { return body_ == nullptr; }
    bool operator!=(std::nullptr_t) const { return body_ != nullptr; }

private:
    FType body_;
};

}  // namespace runtime
}  // namespace tvm
