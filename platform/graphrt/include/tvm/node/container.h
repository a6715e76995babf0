// tvm/node/container.h - Array and Map of the graph runtime.
//
// Both are references to shared nodes and copy the node before a change when
// it is shared (copy on write). A default-constructed container is empty; an
// undefined one (from a null packed value) behaves as empty too.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tvm/runtime/object.h"

namespace tvm {

using runtime::Object;
using runtime::ObjectPtr;
using runtime::ObjectRef;

// The node behind `data`, made or copied first unless `data` is its only
// holder (copy on write).
template <typename Node>
Node* CopyOnWrite(ObjectPtr& data) {
    if (data == nullptr) {
        data = std::make_shared<Node>();
    } else if (data.use_count() > 1) {
        data = std::make_shared<Node>(*static_cast<const Node*>(data.get()));
    }
    return static_cast<Node*>(data.get());
}

class ArrayNode : public Object {
public:
    const char* type_key() const override { return "Array"; }
    std::vector<ObjectRef> data;
};

template <typename T>
class Array : public ObjectRef {
public:
    using ContainerType = ArrayNode;

    Array() : ObjectRef(std::make_shared<ArrayNode>()) {}
    explicit Array(ObjectPtr node) : ObjectRef(std::move(node)) {}
    Array(std::initializer_list<T> items) : Array() {
        for (const T& item : items) push_back(item);
    }
    explicit Array(const std::vector<T>& items) : Array() {
        for (const T& item : items) push_back(item);
    }

    size_t size() const { return defined() ? node()->data.size() : 0; }
    bool empty() const { return size() == 0; }
    // Throws dmlc::Error past the end.
    T operator[](size_t i) const {
        if (i >= size()) throw dmlc::Error("Array index out of range");
        return T(node()->data[i].data());
    }
    void push_back(const T& item) { writable()->data.push_back(item); }

    class iterator {
    public:
        iterator(const Array* array, size_t i) : array_(array), i_(i) {}
        T operator*() const { return (*array_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const iterator& other) const { return i_ != other.i_; }

    private:
        const Array* array_;
        size_t i_;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, size()); }

private:
    const ArrayNode* node() const { return static_cast<const ArrayNode*>(get()); }
    ArrayNode* writable() { return CopyOnWrite<ArrayNode>(data_); }
};

class StrMapNode : public Object {
public:
    const char* type_key() const override { return "StrMap"; }
    std::map<std::string, ObjectRef> data;
};

// Maps with string keys (the only kind the graph runtime takes).
template <typename K, typename V>
class Map : public ObjectRef {
    static_assert(std::is_same<K, std::string>::value, "Map keys are strings");

public:
    using ContainerType = StrMapNode;

    Map() : ObjectRef(std::make_shared<StrMapNode>()) {}
    explicit Map(ObjectPtr node) : ObjectRef(std::move(node)) {}

    size_t size() const { return defined() ? node()->data.size() : 0; }
    size_t count(const std::string& key) const { return defined() ? node()->data.count(key) : 0; }
    // Throws dmlc::Error for a missing key.
    V at(const std::string& key) const {
        if (count(key) == 0) throw dmlc::Error("Map has no key " + key);
        return V(node()->data.at(key).data());
    }
    V operator[](const std::string& key) const { return at(key); }
    void Set(const std::string& key, const V& value) { writable()->data[key] = value; }

    // Keys in sorted order.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        if (defined()) {
            for (const auto& kv : node()->data) out.push_back(kv.first);
        }
        return out;
    }

private:
    const StrMapNode* node() const { return static_cast<const StrMapNode*>(get()); }
    StrMapNode* writable() { return CopyOnWrite<StrMapNode>(data_); }
};

namespace runtime {

// Containers check their elements too.
template <typename T>
struct ObjectTypeChecker<Array<T>> {
    static bool Check(const Object* node) {
        if (node == nullptr) return true;
        const auto* array = dynamic_cast<const ArrayNode*>(node);
        if (array == nullptr) return false;
        for (const ObjectRef& item : array->data) {
            if (item.get() == nullptr || !ObjectTypeChecker<T>::Check(item.get())) return false;
        }
        return true;
    }
};

template <typename K, typename V>
struct ObjectTypeChecker<Map<K, V>> {
    static bool Check(const Object* node) {
        if (node == nullptr) return true;
        const auto* map = dynamic_cast<const StrMapNode*>(node);
        if (map == nullptr) return false;
        for (const auto& kv : map->data) {
            if (kv.second.get() == nullptr || !ObjectTypeChecker<V>::Check(kv.second.get())) return false;
        }
        return true;
    }
};

}  // namespace runtime
}  // namespace tvm
