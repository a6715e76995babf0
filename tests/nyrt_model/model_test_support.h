// model_test_support.h - a fixture with the simulated card and graph runtime,
// model files in a temporary folder and the models made from them through
// the C API (destroyed with the fixture).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphrt/graphrt_control.h"
#include "md5.h"
#include "model.h"
#include "model_mgr.h"
#include "nyrt_api.h"
#include "nyrt_api_impl.h"
#include "nyrt_api_undoc.h"
#include "nys_runtime_support.h"
#include "nys_test_support.h"
#include "tvm_test_support.h"

namespace nys_test {

// A shape of `dims` (at most six kept) and the dimensions of a shape.
inline nybaseShape shapeOf(std::vector<int64_t> dims) {
    nybaseShape s{};
    s.ndims = static_cast<uint32_t>(dims.size());
    for (size_t i = 0; i < dims.size() && i < 6; ++i) s.shapes[i] = dims[i];
    return s;
}

inline std::vector<int64_t> dimsOf(const nybaseShape& s) { return std::vector<int64_t>(s.shapes, s.shapes + s.ndims); }

class ModelTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        graphrt::reset();
    }
    void TearDown() override {
        for (uint64_t a : buffers_) EXPECT_EQ(nydevrt_free_ddr_share(0, a), 0);
        // Destroyed, not freed: the runtime keeps the boxes it issued.
        for (nyrtOpGraph* g : graphs_) EXPECT_EQ(nyrtDestroyOpGraph(g), 0u);
        for (nyopOp* op : ops_) nyopDestroyOp(op);
        for (nyrtModel* m : models_) EXPECT_EQ(nyrtDestroyModel(m), 0u);
        EXPECT_EQ(nysim::badFrees(), 0u);
        graphrt::reset();
        CardTest::TearDown();
    }

    // The identity of a static model's files.
    static std::string staticId(const ModelDir::Files& f, const std::string& hw = "") {
        return md5::digestString(readAll(f.lib) + readAll(f.graph) + readAll(f.params) + hw);
    }

    nyrtErr create(const ModelDir::Files& f, nyrtModel** model, const char* hw = nullptr) {
        const nyrtErr ret = nyrtCreateModel(f.lib.c_str(), f.graph.c_str(), f.params.c_str(), hw, model);
        if (ret == 0) models_.push_back(*model);
        return ret;
    }
    nyrtErr createDynamic(const std::string& suite, nyrtModel** model, const char* hw = nullptr) {
        const nyrtErr ret = nyrtCreateDynamicModel(suite.c_str(), hw, model);
        if (ret == 0) models_.push_back(*model);
        return ret;
    }
    // A static model of `spec` (files "<prefix>.*"), not loaded.
    nyrtModel* staticModel(const ModelSpec& spec, const std::string& prefix = "m") {
        nyrtModel* model = nullptr;
        EXPECT_EQ(create(dir.writeModel(prefix, spec), &model), 0u);
        return model;
    }
    nyrtModel* dynamicModel(const ModelSpec& spec, const std::string& prefix = "d") {
        const std::string suite = dir.writeSuite(prefix + ".suite.json", prefix, {dir.writeModel(prefix, spec)});
        nyrtModel* model = nullptr;
        EXPECT_EQ(createDynamic(suite, &model), 0u);
        return model;
    }
    // Destroys a model of this fixture now.
    void destroy(nyrtModel* model) {
        for (auto it = models_.begin(); it != models_.end(); ++it) {
            if (*it == model) {
                models_.erase(it);
                EXPECT_EQ(nyrtDestroyModel(model), 0u);
                return;
            }
        }
        ADD_FAILURE() << "not a model of this test";
    }

    static nyvex::nyrt::IModel* object(nyrtModel* model) { return model->ptr_; }

    // A new op graph, destroyed with the fixture (before its ops and models).
    nyrtOpGraph* graph() {
        nyrtOpGraph* g = nullptr;
        EXPECT_EQ(nyrtCreateOpGraph(&g), 0u);
        graphs_.push_back(g);
        return g;
    }
    // Destroys the op with the fixture (after the graphs); a null op is left.
    nyopOp* keep(nyopOp* op) {
        if (op != nullptr) ops_.push_back(op);
        return op;
    }

    // Shared device memory of `size` bytes, each byte `fill`; freed with the
    // fixture (before its graphs).
    uint64_t shared(uint64_t size, uint8_t fill = 0) {
        uint64_t address = 0;
        EXPECT_EQ(nydevrt_malloc_ddr_share(0, 0, size, &address), 0);
        std::vector<uint8_t> bytes(size, fill);
        EXPECT_TRUE(nysim::writeDevice(0, address, bytes.data(), size));
        buffers_.push_back(address);
        return address;
    }

    // True when one captured runtime record at ERROR equals `text`.
    static bool logged(const std::string& text) {
        for (const std::string& t : rtLogs()) {
            if (t == text) return true;
        }
        return false;
    }

    ModelDir dir;

private:
    std::vector<uint64_t> buffers_;
    std::vector<nyrtOpGraph*> graphs_;
    std::vector<nyopOp*> ops_;
    std::vector<nyrtModel*> models_;
};

}  // namespace nys_test
