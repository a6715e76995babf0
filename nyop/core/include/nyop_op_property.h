// nyop_op_property.h - typed property store of an op.
//
// One OpProperty<T> holds, for one value type T, the named scalar and indexed
// setters and getters of an op, remembers which names have had their setter
// called and which names must be set before the op may run. Accessors return
// 0 when they took (or gave) the value and 1 when they refused; the store
// answers -1 for a name it does not hold.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "nybase.h"

namespace nyvex {
namespace nyop {

// What configAccessor registers. Its type is int, so that any int converted
// to it is a value of it (configAccessor refuses those it does not know);
// without a fixed type only 0 and 1 would be.
enum EXPR_FLAG : int { setter = 0, getter = 1 };

template <typename T>
class OpProperty {
public:
    // Scalar accessor: a setter receives the store's copy of the value, a
    // getter writes the value into the caller's variable.
    using Accessor = std::function<int(T&)>;
    // Indexed accessor: (element index, value).
    using ArrayAccessor = std::function<int(int, T&)>;

    // Registers a scalar setter or getter; a later registration of the same
    // name and kind replaces the function. A required setter must be called
    // before the op runs.
    bool configAccessor(EXPR_FLAG flag, std::string propertyName, Accessor func, bool isRequired) {
        if (flag == setter) {
            setterMark_.try_emplace(propertyName, false);
            setter_[propertyName] = std::move(func);
        } else if (flag == getter) {
            getter_[propertyName] = std::move(func);
        } else {
            return false;
        }
        if (flag == setter && isRequired) {
            requiredProperties_.insert(propertyName);
            complete_ = false;
        }
        return true;
    }

    // Registers an indexed setter or getter; isRequired marks the name as
    // required whatever the flag.
    bool configAccessor(EXPR_FLAG flag, std::string propertyName, ArrayAccessor func, bool isRequired) {
        if (flag == setter) {
            setterMark_.try_emplace(propertyName, false);
            arraySetter_[propertyName] = std::move(func);
        } else if (flag == getter) {
            arrayGetter_[propertyName] = std::move(func);
        } else {
            return false;
        }
        if (isRequired) {
            requiredProperties_.insert(propertyName);
            complete_ = false;
        }
        return true;
    }

    // The refusal texts below say "porperty" (sic): established message texts,
    // kept on purpose.

    // Scalar set: the setter's result, or -1 when there is no setter of that
    // name. The name counts as set whether the setter took the value or not.
    int set(std::string_view propertyName, T value) {
        auto it = setter_.find(propertyName);
        if (it == setter_.end()) {
            nybaseLogMessage(nybaseLC_OP, nybaseLL_ERROR, "set", __FILE__, __LINE__,
                             "Failed to set value of property \"%s\": incorrect porperty name or value data type.\n",
                             std::string(propertyName).c_str());
            return -1;
        }
        int ret = it->second(value);
        mark(it->first);
        return ret;
    }

    // Scalar get: the getter's result, or -1 when there is no getter of that name.
    // The name is looked up as it stands, without a copy.
    int get(std::string_view propertyName, T& value) {
        auto it = getter_.find(propertyName);
        if (it == getter_.end()) {
            nybaseLogMessage(nybaseLC_OP, nybaseLL_ERROR, "get", __FILE__, __LINE__,
                             "Failed to get value of property \"%s\": incorrect porperty name or value data type.\n",
                             std::string(propertyName).c_str());
            return -1;
        }
        return it->second(value);
    }
    int get(const char* propertyName, T& value) { return get(std::string_view(propertyName), value); }

    // Indexed set: the setter's result; -1 when there is no indexed setter of
    // that name or the setter threw (then the name is not marked as set).
    int set(std::string_view propertyName, int index, T value) {
        auto it = arraySetter_.find(propertyName);
        if (it == arraySetter_.end()) {
            nybaseLogMessage(nybaseLC_OP, nybaseLL_ERROR, "set", __FILE__, __LINE__,
                             "Failed to set value of property \"%s\": incorrect porperty name or value data type.\n",
                             std::string(propertyName).c_str());
            return -1;
        }
        try {
            int ret = it->second(index, value);
            mark(it->first);
            return ret;
        } catch (const std::exception& e) {
            nybaseLogMessage(nybaseLC_OP, nybaseLL_ERROR, "set", __FILE__, __LINE__,
                             "Failed to set value of property \"%s\",error %s\n", it->first.c_str(), e.what());
            return -1;
        }
    }

    // Indexed get: the getter's result; -1 when there is no indexed getter of
    // that name or the getter threw.
    int get(std::string_view propertyName, int index, T& value) {
        auto it = arrayGetter_.find(propertyName);
        if (it == arrayGetter_.end()) {
            nybaseLogMessage(nybaseLC_OP, nybaseLL_ERROR, "get", __FILE__, __LINE__,
                             "Failed to get value of property \"%s\": incorrect porperty name or value data type.\n",
                             std::string(propertyName).c_str());
            return -1;
        }
        try {
            return it->second(index, value);
        } catch (const std::exception& e) {
            nybaseLogMessage(nybaseLC_OP, nybaseLL_ERROR, "get", __FILE__, __LINE__,
                             "Failed to get value of property \"%s\": error %s\n", it->first.c_str(), e.what());
            return -1;
        }
    }

    // True when every required scalar setter has run. Names only ever become
    // set, so a complete store stays complete until a required name is
    // registered; the answer is kept.
    bool complete() {
        if (!complete_) {
            std::unordered_set<std::string> missing;
            getUnconfiguredProperties(missing);
            complete_ = missing.empty();
        }
        return complete_;
    }

    // Adds every required name whose scalar setter has never run. Indexed
    // setters and getters are not looked at.
    void getUnconfiguredProperties(std::unordered_set<std::string>& properties) {
        for (const auto& entry : setter_) {
            if (requiredProperties_.count(entry.first) != 0 && !setterMark_.at(entry.first).load()) {
                properties.insert(entry.first);
            }
        }
    }

    // The registered names, read only (tools list an op's attributes from
    // them): scalar and indexed setters and getters, and the required names.
    using Scalars = std::map<std::string, Accessor, std::less<>>;
    using Arrays = std::map<std::string, ArrayAccessor, std::less<>>;
    const Scalars& setters() const { return setter_; }
    const Scalars& getters() const { return getter_; }
    const Arrays& arraySetters() const { return arraySetter_; }
    const Arrays& arrayGetters() const { return arrayGetter_; }
    const std::unordered_set<std::string>& requiredNames() const { return requiredProperties_; }

private:
    // Notes that the setter of this name ran. The flag was made with the
    // setter, so a set only stores to it: sets of an op's attributes from
    // several threads at once (the runtime hands blocks back to an op from
    // whichever thread frees a batch) never change the container.
    void mark(const std::string& name) {
        std::atomic<bool>& flag = setterMark_.at(name);
        if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
    }

    // Ordered by name; std::less<> lets a name be looked up without building
    // a std::string for it.
    Scalars setter_;
    Scalars getter_;
    Arrays arraySetter_;
    Arrays arrayGetter_;
    // One flag per setter name (scalar or indexed): whether it has run.
    std::map<std::string, std::atomic<bool>, std::less<>> setterMark_;
    std::unordered_set<std::string> requiredProperties_;
    bool complete_ = true;
};

}  // namespace nyop
}  // namespace nyvex
