// tvm/runtime/registry.h - global functions of the graph runtime by name.
#pragma once

#include <string>
#include <vector>

#include "tvm/runtime/packed_func.h"

namespace tvm {
namespace runtime {

class Registry {
public:
    Registry& set_body(PackedFunc f);
    Registry& set_body(PackedFunc::FType f) { return set_body(PackedFunc(std::move(f))); }

    // A new entry; a name already registered throws dmlc::Error unless
    // `override` is set.
    static Registry& Register(const std::string& name, bool override = false);
    // Takes the entry out; false when there was none. Functions obtained
    // from Get() before stay valid.
    static bool Remove(const std::string& name);
    // The function registered under `name`, or null.
    static const PackedFunc* Get(const std::string& name);
    static std::vector<std::string> ListNames();

    explicit Registry(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
    PackedFunc func_;
};

}  // namespace runtime
}  // namespace tvm

#define TVM_REGISTER_VAR_DEF_(line) static ::tvm::runtime::Registry& tvm_registry_entry_##line
#define TVM_REGISTER_VAR_DEF(line) TVM_REGISTER_VAR_DEF_(line)
// Registers a global function when the library loads:
//   TVM_REGISTER_GLOBAL("name").set_body(...);
#define TVM_REGISTER_GLOBAL(OpName) \
    TVM_REGISTER_VAR_DEF(__LINE__) __attribute__((unused)) = ::tvm::runtime::Registry::Register(OpName)
