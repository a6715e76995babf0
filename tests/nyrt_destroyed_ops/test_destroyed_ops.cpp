// An op destroyed while its graph lives: a build over the graph is refused
// naming the op, a stream built before refuses its next input, and a new op
// that the allocator places at the destroyed op's address (on purpose, see
// box_reuse.h) is a fresh op, never taken for the old one.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "box_reuse.h"
#include "nyop_api_impl.h"
#include "op_manager.h"
#include "stream_test_support.h"

namespace {

using namespace nys_test;

// Models of the pipelines made through trackedPipeline are kept here so releaseWithModels can
// destroy them after the pipelines are gone.
class DestroyedOps : public StreamTest {
protected:
    // Destroys `op`, then makes a new op with `make`, which gets the
    // destroyed op's box: the new handle is the old one's address.
    static nyopOp* destroyAndRemake(nyopOp* op, const std::function<nyopOp*()>& make) {
        // The address is taken before the destroy, after which `op` must not be read.
        const auto address = reinterpret_cast<uintptr_t>(op);
        // Armed before the destroy, so the free of the op's box keeps it; kept() then checks that
        // exactly this box was freed.
        box_reuse::keepWhenFreed(op);
        EXPECT_EQ(nyopDestroyOp(op), 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(box_reuse::kept()), address);
        // Only the next allocation of sizeof(nyopOp) bytes gets the kept box, so the new handle
        // lands on the old address.
        EXPECT_TRUE(box_reuse::handOutTo(sizeof(nyopOp)));
        nyopOp* made = make();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(made), address) << "the new op did not get the destroyed op's box";
        return made;
    }
    // Everything of the test's pipelines goes, their models too.
    void releaseWithModels() {
        // The models are destroyed only after releaseAll, so no pipeline still uses one; the list
        // is cleared for the next row.
        std::vector<nyrtModel*> models = pipelineModels;
        releaseAll();
        for (nyrtModel* model : models) destroy(model);
        pipelineModels.clear();
    }
    // Each pipeline's model is recorded so releaseWithModels can destroy it.
    Pipeline& trackedPipeline(uint32_t batch, bool build) {
        Pipeline& p = pipeline(batch, false, false, build);
        pipelineModels.push_back(p.model);
        return p;
    }

    std::vector<nyrtModel*> pipelineModels;
};

TEST_F(DestroyedOps, ABuildOverADestroyedOpIsRefusedNamingIt) {
    enum class Which { input, fused, runModel };
    const struct {
        const char* name;
        Which destroyed;
        bool runModel;  // the graph ends in a run-model op (else the fused op is its leaf)
    } rows[] = {
        {"run-model op", Which::runModel, true},
        {"input op", Which::input, true},
        {"leaf fused op", Which::fused, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const nysim::ZoneCounts baseline = nysim::liveBlocks();
        nyrtOpGraph* graph = nullptr;
        // The order input, fused, run-model matches Which, which the cast below relies on to pick
        // the victim.
        nyopOp* ops[3] = {nullptr, nullptr, nullptr};  // input, fused, run-model
        nyrtStream* stream = nullptr;
        Pipeline* p = nullptr;
        if (row.runModel) {
            p = &trackedPipeline(1, false);
            graph = p->graph;
            stream = p->stream;
            ops[0] = p->input;
            ops[1] = p->fused;
            ops[2] = p->runModel;
        } else {
            // Without a run-model op: a graph input feeding the fused op, which is the graph's
            // leaf.
            ASSERT_EQ(nyrtCreateOpGraph(&graph), 0u);
            ASSERT_EQ(nyrtCreateGraphInputOp(graph, 1, &ops[0]), 0u);
            ops[1] = fusedOp();
            ASSERT_EQ(nyrtConnectOps(ops[0], ops[1]), 0u);
            ASSERT_EQ(nyrtCreateOpStream(graph, nyrtBM_ONCE, &stream), 0u);
        }
        nyopOp*& victim = ops[static_cast<int>(row.destroyed)];
        // Uid and name are read before the destroy, while the handle is still valid; the refusal
        // log must name them.
        const uint32_t uid = uidOf(victim);
        const std::string name = nameOf(victim);
        ASSERT_EQ(nyopDestroyOp(victim), 0u);
        // `victim` refers into `ops`, so the array holds null for it; the clean-up loop then
        // passes null for it and expects 0.
        victim = nullptr;
        // The pipeline's fields take the nulled slot, so releaseWithModels does not destroy the op
        // a second time.
        if (p != nullptr) {
            p->input = ops[0];
            p->fused = ops[1];
            p->runModel = ops[2];
        }
        nysim::clearLogs();
        // The build fails with code 301031 and logs an error naming the stream's id and the op's
        // name and uid.
        EXPECT_EQ(nyrtBuildStream(stream), 301031u);
        const uint32_t id = stream->ptr_->id();
        EXPECT_TRUE(loggedAt(destroyedOpRefusal("build", id, name, uid), nybaseLL_ERROR))
            << ::testing::PrintToString(rtLogs());

        if (p != nullptr) {
            releaseWithModels();
        } else {
            EXPECT_EQ(nyrtDestroyOpStream(stream), 0u);
            EXPECT_EQ(nyrtDestroyOpGraph(graph), 0u);
            for (nyopOp* op : ops) EXPECT_EQ(nyopDestroyOp(op), 0u);
        }
        // Each row frees every block it made.
        EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
    }
}

// A new op at a destroyed op's address joins a graph only as a new op: connected as a child it
// joins the second graph, not the graph the old op was in; as a parent it is in no graph, so the
// connect is refused with 301011.
TEST_F(DestroyedOps, ANewOpAtADestroyedOpsAddressIsAFreshOp) {
    const struct {
        const char* name;
        bool asParent;  // the new op is connected as a parent (else as a child of another graph's input op)
        nyrtErr code;
    } rows[] = {
        {"as a child", false, 0},
        {"as a parent", true, 301011},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const nysim::ZoneCounts baseline = nysim::liveBlocks();
        nyrtOpGraph* first = nullptr;
        nyrtOpGraph* second = nullptr;
        nyopOp *firstInput = nullptr, *secondInput = nullptr;
        ASSERT_EQ(nyrtCreateOpGraph(&first), 0u);
        ASSERT_EQ(nyrtCreateOpGraph(&second), 0u);
        ASSERT_EQ(nyrtCreateGraphInputOp(first, 1, &firstInput), 0u);
        ASSERT_EQ(nyrtCreateGraphInputOp(second, 1, &secondInput), 0u);
        nyopOp* old = fusedOp();
        // The old op joins the first graph before it is destroyed, so that graph once held this
        // address.
        ASSERT_EQ(nyrtConnectOps(firstInput, old), 0u);
        nyopOp* fresh = destroyAndRemake(old, [] { return fusedOp(); });
        nyopOp* other = fusedOp();

        nysim::clearLogs();
        if (row.asParent) {
            EXPECT_EQ(nyrtConnectOps(fresh, other), row.code);
            EXPECT_TRUE(loggedAt("Parent op must already be added in a graph. \n", nybaseLL_ERROR));
            EXPECT_EQ(nyvex::nyrt::Singleton<nyvex::nyrt::OpManager>::getInstance()->findGraph(other), nullptr);
        } else {
            EXPECT_EQ(nyrtConnectOps(secondInput, fresh), row.code) << ::testing::PrintToString(rtLogs());
            EXPECT_EQ(nyvex::nyrt::Singleton<nyvex::nyrt::OpManager>::getInstance()->findGraph(fresh), second->ptr_);
        }

        // The graphs go before the ops; the old op is not in the list because it was destroyed
        // already.
        for (nyrtOpGraph* graph : {first, second}) EXPECT_EQ(nyrtDestroyOpGraph(graph), 0u);
        for (nyopOp* op : {firstInput, secondInput, fresh, other}) EXPECT_EQ(nyopDestroyOp(op), 0u);
        EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
    }
}

// A stream built before its fused op was destroyed refuses its next input and an output dataset,
// and an op remade at the same address does not satisfy it.
TEST_F(DestroyedOps, AStreamBuiltBeforeTheDestroyRefusesItsNextInput) {
    const struct {
        const char* name;
        bool remade;  // a new op of the same settings takes the destroyed op's address
    } rows[] = {
        {"op destroyed", false},
        {"a new op at its address", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const nysim::ZoneCounts baseline = nysim::liveBlocks();
        Pipeline& p = trackedPipeline(1, true);
        const std::vector<Input*> ins = inputs(p, 2);
        // The first input, submitted before the destroy, is taken.
        EXPECT_EQ(submit(p, {ins[0]}, false), std::vector<nyrtErr>{0});
        const uint32_t uid = uidOf(p.fused);
        const std::string name = nameOf(p.fused);
        if (row.remade) {
            p.fused = destroyAndRemake(p.fused, [] { return fusedOp(); });
        } else {
            ASSERT_EQ(nyopDestroyOp(p.fused), 0u);
            p.fused = nullptr;
        }
        nysim::clearLogs();
        // Both forms of submission are refused with 301034, and the log names the destroyed op's
        // name and uid.
        EXPECT_EQ(submit(p, {ins[1]}, false), std::vector<nyrtErr>{301034});
        EXPECT_EQ(submit(p, {ins[1]}, true), std::vector<nyrtErr>{301034});
        EXPECT_TRUE(loggedAt(destroyedOpRefusal("run", p.id(), name, uid), nybaseLL_ERROR))
            << ::testing::PrintToString(rtLogs());
        nybaseDataset more = nullptr;
        // Requesting an output dataset is refused with 301002 and leaves `more` null.
        EXPECT_EQ(nyrtRequestOutputDataset(p.stream, &more), 301002u);
        EXPECT_TRUE(loggedAt(destroyedOpRefusal("request an output dataset of", p.id(), name, uid), nybaseLL_ERROR));
        EXPECT_EQ(more, nullptr);
        releaseWithModels();
        EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
    }
}

}  // namespace
