// tvm/runtime/object.h - reference-counted objects of the graph runtime.
//
// An ObjectRef holds a shared reference to an Object; the typed references
// (Module, Array, Map, Expr, Integer) name their node class as ContainerType
// and are checked against it when a packed value is converted to them.
#pragma once

#include <memory>
#include <type_traits>

#include "dmlc/logging.h"

namespace tvm {
namespace runtime {

class Object {
public:
    virtual ~Object() = default;
    virtual const char* type_key() const = 0;
};

using ObjectPtr = std::shared_ptr<Object>;

class ObjectRef {
public:
    using ContainerType = Object;

    ObjectRef() = default;
    explicit ObjectRef(ObjectPtr data) : data_(std::move(data)) {}

    bool defined() const { return data_ != nullptr; }
    const Object* get() const { return data_.get(); }
    const ObjectPtr& data() const { return data_; }
    // Same object (not equal contents).
    bool same_as(const ObjectRef& other) const { return data_ == other.data_; }

protected:
    ObjectPtr data_;
};

// Whether `node` can stand behind a reference of type T (null always can).
// Container references specialise it to check their elements as well.
template <typename T>
struct ObjectTypeChecker {
    static bool Check(const Object* node) {
        return node == nullptr || dynamic_cast<const typename T::ContainerType*>(node) != nullptr;
    }
};

// A reference of type T to the object behind `ref`; throws dmlc::Error when
// the object is of another kind.
template <typename T>
T Downcast(const ObjectRef& ref) {
    static_assert(std::is_base_of<ObjectRef, T>::value, "T must be an object reference");
    if (!ObjectTypeChecker<T>::Check(ref.get())) {
        throw dmlc::Error(std::string("cannot convert ") + ref.get()->type_key() + " to the requested type");
    }
    return T(ref.data());
}

}  // namespace runtime
}  // namespace tvm
