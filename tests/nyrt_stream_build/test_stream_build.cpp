// Building a stream from its graph: validation and its refusals, stream
// order, IRs, leaves, output flags, end op, stream and device ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nyop_op_instruction.h"
#include "nys_runtime_support.h"
#include "stream/op_stream.h"
#include "stream_test_support.h"

namespace {

using namespace nys_test;
using Edges = std::vector<std::pair<std::string, std::string>>;

// Each test case gets a fresh fake graph from graph(), and the name-to-op map lets rows and edges
// address ops by the names they list.
class StreamBuild : public CardTest {
protected:
    // A graph: the input op (one input) and one stand-in op per other name,
    // joined by `edges` in order.
    FakeGraph& graph(const std::vector<std::string>& names, const Edges& edges) {
        // The map is emptied before the old graph is replaced: its pointers belong to that graph,
        // and names from an earlier row must not survive into the next one.
        ops_.clear();
        fg_.reset(new FakeGraph);
        // The input op is keyed "input" so that edges and rows can name it like any other op.
        ops_["input"] = fg_->add(fakeInputOp(1));
        for (const std::string& name : names) ops_[name] = fg_->add(new FakeOp(name));
        // at() throws std::out_of_range for a name missing from `names`, so a mistyped edge fails
        // the test instead of connecting a null op.
        for (const auto& edge : edges) fg_->connect(ops_.at(edge.first), ops_.at(edge.second));
        return *fg_;
    }
    FakeOp* op(const std::string& name) { return ops_.at(name); }

    // Reduces IRs to their op names so that stream order and leaves compare directly against the
    // string vectors in the rows.
    static std::vector<std::string> names(const std::vector<rt::OpIRInstruction*>& irs) {
        std::vector<std::string> out;
        for (const rt::OpIRInstruction* ir : irs) out.push_back(ir->opName);
        return out;
    }

    // Owns the current graph; graph() replaces it, so ops from one case never reach the next.
    std::unique_ptr<FakeGraph> fg_;
    // Points into the graph held by fg_ and is rebuilt together with it.
    std::map<std::string, FakeOp*> ops_;
};

TEST_F(StreamBuild, OrderLeavesFlagsAndEndOp) {
    struct Row {
        const char* name;
        std::vector<std::string> ops;
        Edges edges;
        std::vector<std::string> order, leaves;
        uint32_t leafOutputs;
        // A is registered in "branches" although it has children, so it gets GET_OUTPUT_FLAG
        // without being a leaf.
        std::string registered;  // marked for output before the build ("": none)
        std::string runModel;    // made a run-model op ("": none)
    };
    // The expected orders put the input op's last-connected child and its subtree first (B, C2
    // before A, C1), and place the join D only after both of its parents.
    const Row rows[] = {
        {"branches", {"A", "B", "C1", "C2"}, {{"input", "A"}, {"input", "B"}, {"A", "C1"}, {"B", "C2"}},
         {"input", "B", "C2", "A", "C1"}, {"C2", "C1"}, 3, "A", ""},
        {"diamond", {"A", "B", "D"}, {{"input", "A"}, {"input", "B"}, {"A", "D"}, {"B", "D"}},
         {"input", "B", "A", "D"}, {"D"}, 1, "", ""},
        {"input op above a run-model op", {"M"}, {{"input", "M"}}, {"input", "M"}, {"M"}, 1, "", "M"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeGraph& g = graph(row.ops, row.edges);
        // Compared by content, because `row.name` is a char pointer.
        if (row.name == std::string("branches")) op("C2")->outs = {64, 64};
        if (!row.registered.empty()) op(row.registered)->markGetOutputFlag();
        if (!row.runModel.empty()) {
            op(row.runModel)->type = 2;
            op(row.runModel)->ins = {48};
        }
        rt::OpStream stream(0, nyrtBM_ONCE, &g.graph);
        // On failure, the runtime's log records are printed to show why the build refused.
        ASSERT_TRUE(stream.build()) << ::testing::PrintToString(rtLogs());
        EXPECT_TRUE(stream.isBuilt());
        EXPECT_EQ(names(stream.irStream()), row.order);
        EXPECT_EQ(names(stream.leafNodeIRs()), row.leaves);
        EXPECT_EQ(stream.streamLeafNodeOutputCount(), row.leafOutputs);
        // The end op is the last op in stream order, for example C1 in "branches".
        EXPECT_EQ(stream.endOpUid(), op(row.order.back())->uid());
        // The input op took the input sizes of the op on its first edge.
        EXPECT_EQ(op("input")->outs, g.node(op("input"))->getEdges().front()->getTargetNode()->getStreamOp()->inputSizes());
        for (const rt::OpIRInstruction* ir : stream.irStream()) {
            SCOPED_TRACE(ir->opName);
            const bool leaf = std::find(row.leaves.begin(), row.leaves.end(), ir->opName) != row.leaves.end();
            // An op gets the output flag if it is a leaf or was marked before the build; every IR
            // keeps COMMON_FLAG.
            const bool reported = leaf || ir->opName == row.registered;
            EXPECT_EQ(ir->isLeafNode, leaf);
            EXPECT_EQ(stream.isLeafNode(ir->uid), leaf);
            EXPECT_EQ(ir->opFlag, nyvex::nyop::COMMON_FLAG | (reported ? nyvex::nyop::GET_OUTPUT_FLAG : 0u));
            EXPECT_EQ(ir->streamId, stream.id());  // set before the IRs were made
            // Every IR built here carries sequence id 0.
            EXPECT_EQ(ir->sequenceId, 0u);
            EXPECT_EQ(op(ir->opName)->stream, stream.id());
        }
    }
}

// Graphs the validation refuses, and graphs next to them that build.
TEST_F(StreamBuild, RefusedGraphs) {
    const std::string noOp = "no stream op";
    struct Row {
        const char* name;
        std::vector<std::string> ops;
        Edges edges;
        // Runs after the graph is made and before the stream is constructed, to alter sizes, types
        // or edges of the named ops.
        std::function<void()> prepare;
        // The exact runtime records expected from build(); empty where a build passes, and also
        // for the one refusal that logs nothing.
        std::vector<std::string> logs;
        // Defaults to refusal, so only the rows that must build set it.
        bool builds = false;
    };
    const Row rows[] = {
        {"only the input op", {}, {}, [] {}, {"The DR graph has no valid node.\n"}},
        {"cycle", {"A", "B"}, {{"input", "A"}, {"A", "B"}, {"B", "A"}}, [] {}, {"The DR graph has a loop.\n"}},
        {"child expects more inputs", {"A", "B"}, {{"input", "A"}, {"A", "B"}}, [this] { op("B")->ins = {64, 64}; },
         {"Fail to validate op graph because the output number of op A doesn't match with the input number of op "
          "B.\n"}},
        {"sizes differ", {"A", "B"}, {{"input", "A"}, {"A", "B"}}, [this] { op("B")->ins = {32}; },
         {"Fail to validate op graph because the output size of op A doesn't match with the input size of op B.\n",
          "Output 0 of op A is 64 bytes; input 0 of op B takes 32 bytes.\n"}},
        {"second sizes differ", {"A", "B"}, {{"input", "A"}, {"A", "B"}},
         [this] {
             op("A")->outs = {64, 16};
             // The first pair matches (64 = 64), so the record names index 1, where 16 meets 8.
             op("B")->ins = {64, 8};
         },
         {"Fail to validate op graph because the output size of op A doesn't match with the input size of op B.\n",
          "Output 1 of op A is 16 bytes; input 1 of op B takes 8 bytes.\n"}},
        {"input op refuses its sizes", {"A"}, {{"input", "A"}}, [this] { op("input")->refuseSizes = true; },
         {"faile to set input op output sizes!", "checkInputOp faile.\n"}},
        {"input op above a run-model op refuses its sizes", {"M"}, {{"input", "M"}},
         [this] {
             op("M")->type = 2;
             // With a type-2 child, refused input sizes still refuse the build but leave no
             // record, unlike the plain row above.
             op("input")->refuseSizes = true;
         },
         {}},
        {"node without a stream op", {"A"}, {{"input", "A"}},
         [this] { fg_->connect(fg_->node(op("A")), fg_->addEmpty()); }, {"checkInputOp faile.\n"}},
        {"input op of 2 above an op of 1 input", {"A"}, {{"input", "A"}}, [this] { op("input")->ins = {0, 0}; },
         {"Fail to validate op graph because the output number of op input doesn't match with the input number of op "
          "A.\n"}},
        {"input op of 1 above a run-model op of 2 inputs", {"M"}, {{"input", "M"}},
         [this] {
             op("M")->type = 2;
             op("M")->ins = {48, 48};
         },
         {"Fail to validate op graph because the output number of op input doesn't match with the input number of op "
          "M.\n"}},
        {"input op of 2 above a customized op and an op of 1 input", {"A", "B"}, {{"input", "A"}, {"input", "B"}},
         [this] {
             // Two outputs above A (type 20, passes) and B (one input, fails), so the record names
             // B.
             op("input")->ins = {0, 0};
             op("A")->type = 20;  // a customized op: its count is the caller's, checked at each input
         },
         {"Fail to validate op graph because the output number of op input doesn't match with the input number of op "
          "B.\n"}},
        {"run-model op's runs take more than its parent gives", {"A", "M"}, {{"input", "A"}, {"A", "M"}},
         [this] {
             op("M")->type = 2;
             op("M")->batch = 2;
             op("A")->id = 6;  // uids the record names
             // M needs 2 (batch) × 1 input × 1 loop = 2 per device run, while A gives 1 loop × 1
             // output = 1; the ids make the uids in the record predictable.
             op("M")->id = 7;
         },
         {"Failed to build run model argument because input count of run model op mismatch with output count of "
          "input op.\n",
          "Run model op M (uid 7), input op A (uid 6): per device run it takes batch size 2 x inputs 1 x loop count 1 "
          "= 2, its input op gives loop count 1 x outputs 1 = 1.\n"}},
        // Counts the inputs can pass (a customized op's is checked at each input).
        {"input op of 2 above a customized op of 1 input", {"A"}, {{"input", "A"}},
         [this] {
             op("input")->ins = {0, 0};
             op("A")->type = 20;
         },
         {}, true},
        {"input op of 2 above a run-model op of 2 inputs", {"M"}, {{"input", "M"}},
         [this] {
             op("input")->ins = {0, 0};
             op("M")->type = 2;
             op("M")->ins = {48, 48};
         },
         {}, true},
        {"parent runs twice, run-model op at batch 2", {"A", "M"}, {{"input", "A"}, {"A", "M"}},
         [this] {
             // A running twice gives 2 × 1 = 2, matching M's batch 2 × 1 input × 1 loop, so the
             // build passes.
             op("A")->loops = 2;
             op("M")->type = 2;
             op("M")->batch = 2;
         },
         {}, true},
        {"parent of 2 outputs above a run-model op of 2 inputs", {"A", "M"}, {{"input", "A"}, {"A", "M"}},
         [this] {
             // Two outputs meet two inputs of matching 64-byte sizes, so both the count and the
             // size checks pass.
             op("A")->outs = {64, 64};
             op("M")->type = 2;
             op("M")->ins = {64, 64};
         },
         {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeGraph& g = graph(row.ops, row.edges);
        row.prepare();
        rt::OpStream stream(0, nyrtBM_ONCE, &g.graph);
        // Cleared after construction so that only records from build() are compared.
        nysim::clearLogs();
        EXPECT_EQ(stream.build(), row.builds);
        EXPECT_EQ(rtLogs(), row.logs);
        EXPECT_EQ(stream.isBuilt(), row.builds);
        // A refused build leaves no IR stream.
        EXPECT_EQ(stream.irStream().empty(), !row.builds);
    }
}

TEST_F(StreamBuild, SecondBuildIsRefused) {
    FakeGraph& g = graph({"A"}, {{"input", "A"}});
    rt::OpStream stream(0, nyrtBM_ONCE, &g.graph);
    ASSERT_TRUE(stream.build());
    // A copy of the pointers, used to show that the refused second build leaves the very same IRs.
    const std::vector<rt::OpIRInstruction*> irs = stream.irStream();
    nysim::clearLogs();
    EXPECT_FALSE(stream.build());
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"Failed to build stream " + std::to_string(stream.id()) +
                                                 ", it has been built before.\n"});
    EXPECT_EQ(stream.irStream(), irs);
    EXPECT_TRUE(stream.isBuilt());
}

TEST_F(StreamBuild, RefusedDeviceIdStopsTheDeviceIdsNotTheBuild) {
    // Two devices are needed so that device id 1 given to the stream is accepted.
    ASSERT_TRUE(nysim::setDeviceCount(2));
    FakeGraph& g = graph({"A", "B"}, {{"input", "A"}, {"A", "B"}});
    op("A")->refuseDevice = true;
    rt::OpStream stream(1, nyrtBM_ONCE, &g.graph);
    EXPECT_TRUE(stream.build());
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"Failed to set device id for op [A].\n"});
    // The input op, placed before A in stream order, already has device 1; B, after the refusing
    // A, keeps 0, yet still gets the stream id and the build succeeds.
    EXPECT_EQ(op("input")->device, 1u);
    EXPECT_EQ(op("B")->device, 0u);
    EXPECT_EQ(op("B")->stream, stream.id());
}

TEST_F(StreamBuild, StreamIdsAndEvent) {
    FakeGraph& g = graph({"A"}, {{"input", "A"}});
    rt::OpStream first(0, nyrtBM_ONCE, &g.graph);
    rt::OpStream second(0, nyrtBM_ONCE, &g.graph);
    // Each construction takes the next stream id.
    EXPECT_EQ(second.id(), first.id() + 1);
    EXPECT_EQ(first.bindingGraph(), &g.graph);
    EXPECT_FALSE(first.isBuilt());

    // Makes the first event creation fail, which the constructor turns into std::logic_error.
    nysim::failCall("nybaseCreateEvent", 1, nybaseER_INVALID_PARAM);
    try {
        rt::OpStream refused(0, nyrtBM_ONCE, &g.graph);
        // Reached only if the constructor returned without throwing.
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "can't create nybase event in OpStream constructor");
    }
}

}  // namespace
