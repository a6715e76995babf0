// tvm/runtime/module.h - modules of the graph runtime.
//
// A module answers named functions. A library module stands for a compiled
// model library; a graph-runtime module (made by "tvm.graph_runtime.create"
// or "tvm.graph_runtime.dynamic_create2") answers the model functions.
#pragma once

#include <string>
#include <vector>

#include "tvm/runtime/object.h"
#include "tvm/runtime/packed_func.h"

namespace tvm {
namespace runtime {

class Module;

class ModuleNode : public Object {
public:
    // The function of that name, or a null function. `self` is the node's
    // own reference, for functions that keep the module alive.
    virtual PackedFunc GetFunction(const std::string& name, const ObjectPtr& self) = 0;

    void Import(const Module& other);
    const std::vector<Module>& imports() const { return imports_; }

private:
    std::vector<Module> imports_;
};

class Module : public ObjectRef {
public:
    using ContainerType = ModuleNode;

    Module() = default;
    explicit Module(ObjectPtr node) : ObjectRef(std::move(node)) {}

    // The module's own function `name`; with query_imports also those of the
    // modules it imported. A null function when none answers.
    PackedFunc GetFunction(const std::string& name, bool query_imports = false);
    void Import(const Module& other);

    // A library module for a readable regular file (the format is chosen by
    // file name when empty). Throws dmlc::Error for anything else.
    static Module LoadFromFile(const std::string& file_name, const std::string& format = "");

    ModuleNode* operator->() const { return static_cast<ModuleNode*>(data_.get()); }
};

}  // namespace runtime
}  // namespace tvm
