// tvm_test_support.h - a fixture with the simulated card and graph runtime,
// model files in a temporary folder, and the binding's create calls.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "graphrt/graphrt_control.h"
#include "nys_runtime_support.h"
#include "nys_test_support.h"
#include "tvm/expr.h"
#include "tvm/ir.h"
#include "tvm/node/container.h"
#include "tvm/runtime/module.h"
#include "tvm/runtime/registry.h"
#include "tvm_model_runtime/tvm_model_runtime_api.h"
#include "tvm_model_runtime/tvm_model_runtime_creator.h"

namespace nys_test {

using tvm::Array;
using tvm::Expr;
using tvm::Integer;
using tvm::Map;
using tvm::ir::StringImm;
using tvm::runtime::Module;
using tvm::runtime::Registry;
using Creator = nyvex::nyrt::TvmModelRuntimeCreator;
using Api = nyvex::nyrt::TvmModelRuntimeApi;

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Inputs data (1x3x4x4 float32) and mask (1x8 uint8), parameters w (2x2
// float32) and b (3 int8), outputs scores (1x10 float16) and boxes (1x5x4
// int32).
inline ModelSpec twoInputModel() {
    ModelSpec spec;
    spec.inputs = {{"data", {1, 3, 4, 4}, "float32"}, {"mask", {1, 8}, "uint8"}};
    spec.params = {{"w", {2, 2}, "float32"}, {"b", {3}, "int8"}};
    spec.outputs = {{"scores", {1, 10}, "float16"}, {"boxes", {1, 5, 4}, "int32"}};
    return spec;
}

// The graph-runtime call of that name made last (an empty call when none).
inline graphrt::Call lastCall(const std::string& function) {
    graphrt::Call found;
    for (const graphrt::Call& c : graphrt::journal()) {
        if (c.function == function) found = c;
    }
    return found;
}

class GraphRuntimeTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        graphrt::reset();
        Creator::initTvmRuntime();
    }
    void TearDown() override {
        for (void* m : modules_) Api::freeTvmModule(m);
        graphrt::reset();
        CardTest::TearDown();
    }

    // A static model from the files; the status, the module in *module (freed
    // with the fixture).
    int createStatic(const ModelDir::Files& files, void** module, const char* hwJson = nullptr,
                     const std::string& id = "0123456789abcdef0123456789abcdef") {
        const std::string graph = readAll(files.graph);
        const std::string params = readAll(files.params);
        const int status = Creator::createTvmModelRuntime(id.c_str(), files.lib.c_str(), graph, params.data(),
                                                          params.size(), 0, id, hwJson, module);
        if (status == 0) modules_.push_back(*module);
        return status;
    }
    void* staticModel(const ModelSpec& spec) {
        void* module = nullptr;
        EXPECT_EQ(createStatic(dir.writeModel("m" + std::to_string(counter_++), spec), &module), 0);
        return module;
    }

    int createDynamic(const std::vector<ModelDir::Files>& files, void** module, const char* hwJson = nullptr,
                      const std::string& id = "fedcba9876543210fedcba9876543210") {
        std::vector<std::string> graphs, params;
        for (const ModelDir::Files& f : files) {
            graphs.push_back(readAll(f.graph));
            params.push_back(readAll(f.params));
        }
        Creator::ModelFileSuiteCollection suites;
        for (size_t i = 0; i < files.size(); ++i) {
            suites.emplace_back(files[i].lib, graphs[i].c_str(), params[i].data(), params[i].size());
        }
        const int status = Creator::createDynamicTvmModelRuntime(id.c_str(), "[[1,3,4,4],[1,3,8,8]]", "shared",
                                                                 suites, 0, id, hwJson, module);
        if (status == 0) modules_.push_back(*module);
        return status;
    }
    void* dynamicModel(const ModelSpec& spec) {
        void* module = nullptr;
        EXPECT_EQ(createDynamic({dir.writeModel("d" + std::to_string(counter_++), spec)}, &module), 0);
        return module;
    }

    // Frees a module made by this fixture now.
    void release(void* module) {
        for (auto it = modules_.begin(); it != modules_.end(); ++it) {
            if (*it == module) {
                Api::freeTvmModule(module);
                modules_.erase(it);
                return;
            }
        }
        ADD_FAILURE() << "not a module of this test";
    }

    ModelDir dir;

private:
    std::vector<void*> modules_;
    int counter_ = 0;
};

}  // namespace nys_test
