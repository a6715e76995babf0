// Graphs that no input can pass are refused by the build (the input op above
// an op of another input count; a run-model op whose runs cannot take what
// its parent gives), while the graphs that run keep building and running.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stream_test_support.h"

namespace {

using namespace nys_test;

constexpr const char* kBuildFailed = "Failed to build stream. \n";

std::string outputNumber(const std::string& child) {
    return "Fail to validate op graph because the output number of op nyopInputOp doesn't match with the input number "
           "of op " +
           child + ".\n";
}

class BuildRefusal : public StreamTest {
protected:
    using Logs = std::vector<std::string>;
    // The build's records refusing run-model op `rm`, which cannot take what
    // its parent gives per device run: the refusal's own record, the one
    // naming both ops, with `counts` as it words them, and the build's.
    static Logs runModelCounts(nyopOp* rm, nyopOp* parent, const std::string& counts) {
        return {"Failed to build run model argument because input count of run model op mismatch with output count "
                "of input op.\n",
                "Run model op " + nameOf(rm) + " (uid " + std::to_string(uidOf(rm)) + "), input op " +
                    nameOf(parent) + " (uid " + std::to_string(uidOf(parent)) + "): " + counts + ".\n",
                kBuildFailed};
    }
    // A loaded static model of `inputs` inputs of the fused op's output
    // shape at batch size `batch` (not loaded for 0), and its run-model op.
    nyopOp* runModelOp(uint32_t inputs, uint32_t batch, nyrtModel** modelOut = nullptr) {
        ModelSpec spec;
        for (uint32_t i = 0; i < inputs; ++i) {
            spec.inputs.push_back(
                {"in" + std::to_string(i), {1, 4, static_cast<int64_t>(kSide), static_cast<int64_t>(kSide)}, "uint8"});
        }
        spec.outputs = {{"score", {1, static_cast<int64_t>(kOutBytes)}, "uint8"}};
        nyrtModel* model = staticModel(spec, "r" + std::to_string(made_++));
        if (batch != 0) {
            EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
        }
        if (modelOut != nullptr) *modelOut = model;
        nyopOp* op = nullptr;
        EXPECT_EQ(nyrtCreateRunModelOp(model, &op), 0u);
        return keep(op);
    }
    nyopOp* inputOp(nyrtOpGraph* g, uint32_t count) {
        nyopOp* op = nullptr;
        EXPECT_EQ(nyrtCreateGraphInputOp(g, count, &op), 0u);
        return keep(op);
    }
    nyopOp* copyMemOp() {
        nyopOp* op = nullptr;
        EXPECT_EQ(nyopCreateOp(nyopOP_MEM_COPY_OP, &op), 0u);
        return keep(op);
    }
    // p's graph: the graph input op of one buffer above a fused op.
    void fusedUnderTheInputOp(Pipeline& p) {
        p.graph = graph();
        p.input = inputOp(p.graph, 1);
        p.fused = keep(fusedOp());
        ASSERT_EQ(nyrtConnectOps(p.input, p.fused), 0u);
    }
    // Builds a stream of p's graph, whose cache number must be `cache`, and
    // runs two batches through it: each of the run-model ops `leaves`
    // reports every input once (p.runModel first, whose outputs are the
    // caller's datasets).
    void buildAndRunTwoBatches(Pipeline& p, uint32_t cache, const std::vector<nyopOp*>& leaves) {
        ASSERT_EQ(nyrtCreateOpStream(p.graph, nyrtBM_ONCE, &p.stream), 0u);
        p.reports.leafOp = p.runModel;
        ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, Reports::callback, &p.reports), 0u);
        ASSERT_EQ(nyrtBuildStream(p.stream), 0u) << ::testing::PrintToString(rtLogs());
        uint32_t built = 0;
        ASSERT_EQ(nyrtGetStreamCacheNumber(p.stream, &built), 0u);
        EXPECT_EQ(built, cache);
        const std::vector<Input*> ins = inputs(p, 2 * cache);
        EXPECT_EQ(submit(p, ins, true), batchPattern(2 * cache, cache));
        EXPECT_EQ(syncStream(p.stream), 0u);
        for (nyopOp* leaf : leaves) expectEachReportedOnce(p.reports, leaf, ins);
        EXPECT_EQ(nyrtDestroyOpStream(p.stream), 0u);
    }

private:
    int made_ = 0;  // names of the models made here
};

TEST_F(BuildRefusal, AGraphNoInputCanPassIsRefusedByTheBuild) {
    const std::string fused = "nyopRgbCvtColorNormalizationTensor";
    const std::string runModel = "nyopRunModelOp";
    struct Row {
        const char* name;
        // Makes the graph's ops and connects them (checking the codes the
        // connections answer); answers the build's records.
        std::function<Logs(nyrtOpGraph*)> make;
    };
    std::vector<Row> rows = {
        {"input op of 2 above a one-input model, batch 1",
         [&](nyrtOpGraph* g) {
             EXPECT_EQ(nyrtConnectOps(inputOp(g, 2), runModelOp(1, 1)), 0u);
             return Logs{outputNumber(runModel), kBuildFailed};
         }},
        {"input op of 3 above a one-input model, batch 2",
         [&](nyrtOpGraph* g) {
             EXPECT_EQ(nyrtConnectOps(inputOp(g, 3), runModelOp(1, 2)), 0u);
             return Logs{outputNumber(runModel), kBuildFailed};
         }},
        {"input op of 2 above a one-input model, batch 2, copy-memory leaf",
         [&](nyrtOpGraph* g) {
             nyopOp* rm = runModelOp(1, 2);
             EXPECT_EQ(nyrtConnectOps(inputOp(g, 2), rm), 0u);
             EXPECT_EQ(nyrtConnectOps(rm, copyMemOp()), 0u);
             return Logs{outputNumber(runModel), kBuildFailed};
         }},
        {"input op of 1 above a two-input model",
         [&](nyrtOpGraph* g) {
             EXPECT_EQ(nyrtConnectOps(inputOp(g, 1), runModelOp(2, 1)), 0u);
             return Logs{outputNumber(runModel), kBuildFailed};
         }},
        {"input op of 0 above a one-input model",  // the connection finds no loop count
         [&](nyrtOpGraph* g) {
             EXPECT_EQ(nyrtConnectOps(inputOp(g, 0), runModelOp(1, 1)), 301013u);
             return Logs{outputNumber(runModel), kBuildFailed};
         }},
        {"input op of 2 above a fused op",
         [&](nyrtOpGraph* g) {
             EXPECT_EQ(nyrtConnectOps(inputOp(g, 2), keep(fusedOp())), 0u);
             return Logs{outputNumber(fused), kBuildFailed};
         }},
        {"input op of 2 above a fused op above a run-model op",  // refused one level down as well
         [&](nyrtOpGraph* g) {
             nyopOp* f = keep(fusedOp());
             EXPECT_EQ(nyrtConnectOps(inputOp(g, 2), f), 0u);
             EXPECT_EQ(nyrtConnectOps(f, runModelOp(1, 1)), 301013u);
             return Logs{outputNumber(fused), kBuildFailed};
         }},
        {"batch size 2 set after a refused connection",
         [&](nyrtOpGraph* g) {
             nyopOp* f = keep(fusedOp());
             EXPECT_EQ(nyrtConnectOps(inputOp(g, 1), f), 0u);
             nyrtModel* model = nullptr;
             nyopOp* rm = runModelOp(1, 0, &model);
             EXPECT_EQ(nyrtConnectOps(f, rm), 301013u);
             uint32_t batch = 2;
             EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
             return runModelCounts(rm, f,
                                   "per device run it takes batch size 2 x inputs 1 x loop count 1 = 2, "
                                   "its input op gives loop count 1 x outputs 1 = 1");
         }},
    };
    // Two run-model children of the fused op below an input op of 1, of
    // batch sizes `first` and `second`. Where the first needs the parent's
    // loop count above 1, the second connection is refused (a loop count
    // conflict) and so is the second child at the build; where the first
    // needs 1, that reads as not yet set: the second connects, sets the
    // parent's loop count, and the build refuses the first child.
    struct TwoChildren {
        const char* name;
        uint32_t first, second;
        bool conflict;   // the second connection refused
        uint32_t gives;  // the parent's buffers per device run at the build
    };
    const TwoChildren pairs[] = {
        {"two run-model children of batch 4 and 2", 4, 2, true, 4},
        {"two run-model children of batch 2 and 1", 2, 1, true, 2},
        {"two run-model children of batch 1 and 2", 1, 2, false, 2},
        {"two run-model children of batch 1 and 4", 1, 4, false, 4},
    };
    for (const TwoChildren& c : pairs) {
        rows.push_back({c.name, [&, c](nyrtOpGraph* g) {
                            nyopOp* f = keep(fusedOp());
                            EXPECT_EQ(nyrtConnectOps(inputOp(g, 1), f), 0u);
                            nyopOp* first = runModelOp(1, c.first);
                            nyopOp* second = runModelOp(1, c.second);
                            EXPECT_EQ(nyrtConnectOps(f, first), 0u);
                            nysim::clearLogs();
                            EXPECT_EQ(nyrtConnectOps(f, second), c.conflict ? 301013u : 0u);
                            const Logs conflict = {"Loop count conflict!", "Failed to set input op of child op. \n"};
                            EXPECT_EQ(rtLogs(), c.conflict ? conflict : Logs{});
                            nyopOp* refused = c.conflict ? second : first;
                            const uint32_t batch = c.conflict ? c.second : c.first;
                            const std::string counts =
                                "per device run it takes batch size " + std::to_string(batch) +
                                " x inputs 1 x loop count 1 = " + std::to_string(batch) +
                                ", its input op gives loop count " + std::to_string(c.gives) +
                                " x outputs 1 = " + std::to_string(c.gives);
                            return runModelCounts(refused, f, counts);
                        }});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nyrtOpGraph* g = graph();
        const Logs logs = row.make(g);
        const nysim::ZoneCounts baseline = nysim::liveBlocks();  // the loaded models' blocks among them
        nyrtStream* stream = nullptr;
        ASSERT_EQ(nyrtCreateOpStream(g, nyrtBM_ONCE, &stream), 0u);
        nysim::clearLogs();
        EXPECT_EQ(nyrtBuildStream(stream), 301031u);
        EXPECT_EQ(rtLogs(), logs);
        uint32_t cache = 0;
        EXPECT_EQ(nyrtGetStreamCacheNumber(stream, &cache), 301024u);  // not built
        nybaseDataset out = nullptr;
        EXPECT_EQ(nyrtRequestOutputDataset(stream, &out), 301024u);
        EXPECT_EQ(nyrtDestroyOpStream(stream), 0u);
        EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
    }
}

// A run-model op whose connection was refused for want of a batch size, set
// to 1 afterwards: its parent's one output per run is what one model run
// takes, so the stream builds and runs.
TEST_F(BuildRefusal, BatchSizeOneSetAfterARefusedConnectionRuns) {
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(fusedUnderTheInputOp(p));
    p.runModel = runModelOp(1, 0, &p.model);
    ASSERT_EQ(nyrtConnectOps(p.fused, p.runModel), 301013u);
    uint32_t batch = 1;
    ASSERT_EQ(nyrtSetModelBatchSize(p.model, &batch), 0u);
    buildAndRunTwoBatches(p, 1, {p.runModel});
}

// Two run-model children of one parent whose batch sizes need the same loop
// count both connect; the stream builds and every input is reported by each.
TEST_F(BuildRefusal, TwoRunModelChildrenOfEqualBatchSizesBothRun) {
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(fusedUnderTheInputOp(p));
    p.runModel = runModelOp(1, 2);
    nyopOp* second = runModelOp(1, 2);
    ASSERT_EQ(nyrtConnectOps(p.fused, p.runModel), 0u);
    ASSERT_EQ(nyrtConnectOps(p.fused, second), 0u);
    buildAndRunTwoBatches(p, 2, {p.runModel, second});
}

}  // namespace
