// Handles of the wrong kind: every call of both libraries that takes a
// handle, given a handle of each other kind (and a box neither library
// issued), answers its code with an ERROR and touches nothing; the pipeline
// whose handles were misused still runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nyop_customized.h"
#include "stream_test_support.h"

namespace {

using namespace nys_test;

class WrongHandles : public StreamTest {};

void dropWrongHandleReport(nyopOp*, nybaseDataset, nybaseDataset, nyrtCallbackStatus*, void*) {}

// Scans every log record kept so far and answers true on the first one at ERROR level or above
// whose text contains " is not a". The loop clears the logs before each call, so a true answer
// means that call itself logged the refusal.
bool loggedWrongHandle() {
    for (const nysim::LogRecord& rec : nysim::logRecords()) {
        if (rec.level >= nybaseLL_ERROR && rec.text.find(" is not a") != std::string::npos) return true;
    }
    return false;
}

// Each row is called once with the handle of every kind other than the one it takes. Registry rows
// are called with all five handles. Each call must return the row's code and log an error.
// Afterwards the same pipeline must still run.
TEST_F(WrongHandles, EveryCallRefusesEveryOtherKind) {
    Pipeline& p = pipeline(2);
    // The enumerators double as indexes into handles and names, so their order must match both
    // arrays; the loop below walks them as integers from op to stray.
    enum Kind { op, graph, model, stream, stray };
    // A non-null pointer to local memory that neither library issued: it points at itself, so a
    // call cannot refuse it merely for being null.
    void* strayBox[1] = {strayBox};
    void* const handles[] = {p.fused, p.graph, p.model, p.stream, strayBox};
    const char* const names[] = {"op", "graph", "model", "stream", "stray box"};

    // These out-parameters are shared by every row. Only made, madeStream and dataset are checked
    // afterwards, and they must still hold nullptr; the rest only give the calls somewhere to
    // write.
    uint32_t n = 0;
    uint64_t u = 0;
    int count = 0;
    char name[64] = {};
    nybaseShape shape{};
    nybaseDType type{};
    nybaseDataset dataset = nullptr;
    nyopOp* made = nullptr;
    nyrtStream* madeStream = nullptr;
    CustomizedOpCallback callback{};
    uint8_t config[4] = {};
    // A static_cast from void* hands the callee the same address under its expected handle type,
    // so each library sees an object of a foreign kind.
    auto asOp = [](void* h) { return static_cast<nyopOp*>(h); };
    auto asGraph = [](void* h) { return static_cast<nyrtOpGraph*>(h); };
    auto asModel = [](void* h) { return static_cast<nyrtModel*>(h); };
    auto asStream = [](void* h) { return static_cast<nyrtStream*>(h); };
    auto asInfo = [](void* h) { return static_cast<nyopCustomizedOpInfo*>(h); };
    // name labels failures, kind picks the handles to skip, code is the exact value the call must
    // return for a foreign handle, and call wraps the library call around the handle it is given.
    struct Row {
        const char* name;
        Kind kind;  // the kind the call takes
        uint32_t code;
        std::function<uint32_t(void*)> call;
    };
    const Row rows[] = {
        // runtime: streams
        {"nyrtDestroyOpStream", stream, 301035, [&](void* h) { return nyrtDestroyOpStream(asStream(h)); }},
        {"nyrtSubscribeStreamReport", stream, 301002,
         [&](void* h) { return nyrtSubscribeStreamReport(asStream(h), dropWrongHandleReport, nullptr); }},
        {"nyrtBuildStream", stream, 301002, [&](void* h) { return nyrtBuildStream(asStream(h)); }},
        {"nyrtRegisterGetOutput", stream, 301002,
         [&](void* h) { return nyrtRegisterGetOutput(asStream(h), p.fused); }},
        {"nyrtRegisterGetOutputs", stream, 301002,
         [&](void* h) { return nyrtRegisterGetOutputs(asStream(h), &p.fused, 1); }},
        {"nyrtRequestOutputDataset", stream, 301025,
         [&](void* h) { return nyrtRequestOutputDataset(asStream(h), &dataset); }},
        {"nyrtRunStream", stream, 301002, [&](void* h) { return nyrtRunStream(asStream(h), nullptr, nullptr, 10); }},
        {"nyrtRunStreamAsync", stream, 301002,
         [&](void* h) { return nyrtRunStreamAsync(asStream(h), nullptr, nullptr); }},
        {"nyrtSynchronizeStream", stream, 301002, [&](void* h) { return nyrtSynchronizeStream(asStream(h), 10); }},
        {"nyrtGetStreamCacheNumber", stream, 301002,
         [&](void* h) { return nyrtGetStreamCacheNumber(asStream(h), &n); }},
        // runtime: graphs
        {"nyrtDestroyOpGraph", graph, 301002, [&](void* h) { return nyrtDestroyOpGraph(asGraph(h)); }},
        {"nyrtCreateGraphInputOp", graph, 301002,
         [&](void* h) { return nyrtCreateGraphInputOp(asGraph(h), 1, &made); }},
        {"nyrtCreateOpStream", graph, 301002,
         [&](void* h) { return nyrtCreateOpStream(asGraph(h), nyrtBM_ONCE, &madeStream); }},
        // runtime: models
        {"nyrtCreateRunModelOp", model, 301002, [&](void* h) { return nyrtCreateRunModelOp(asModel(h), &made); }},
        {"nyrtSetDynamicModelInputShape", model, 301002,
         [&](void* h) { return nyrtSetDynamicModelInputShape(asModel(h), &shape, 1); }},
        {"nyrtDestroyModel", model, 301002, [&](void* h) { return nyrtDestroyModel(asModel(h)); }},
        {"nyrtSetModelBatchSize", model, 301002, [&](void* h) { return nyrtSetModelBatchSize(asModel(h), &n); }},
        {"nyrtGetModelBatchSize", model, 301002, [&](void* h) { return nyrtGetModelBatchSize(asModel(h), &n); }},
        {"nyrtGetModelMaxBatchSize", model, 301002,
         [&](void* h) { return nyrtGetModelMaxBatchSize(asModel(h), &n); }},
        {"nyrtGetDynamicModelMaxBatchSize", model, 301002,
         [&](void* h) { return nyrtGetDynamicModelMaxBatchSize(asModel(h), &shape, 1, &n); }},
        {"nyrtGetModelInputCount", model, 301002, [&](void* h) { return nyrtGetModelInputCount(asModel(h), &n); }},
        {"nyrtGetModelOutputCount", model, 301002, [&](void* h) { return nyrtGetModelOutputCount(asModel(h), &n); }},
        {"nyrtGetModelInputShapeByIndex", model, 301002,
         [&](void* h) { return nyrtGetModelInputShapeByIndex(asModel(h), 0, &shape); }},
        {"nyrtGetModelOutputShapeByIndex", model, 301002,
         [&](void* h) { return nyrtGetModelOutputShapeByIndex(asModel(h), 0, &shape); }},
        {"nyrtGetModelOutputDataTypeByIndex", model, 301002,
         [&](void* h) { return nyrtGetModelOutputDataTypeByIndex(asModel(h), 0, &type); }},
        {"nyrtGetModelOutputSizeByIndex", model, 301002,
         [&](void* h) { return nyrtGetModelOutputSizeByIndex(asModel(h), 0, &u); }},
        {"nyrtGetModelAddress", model, 301002, [&](void* h) { return nyrtGetModelAddress(asModel(h), &u); }},
        // runtime: ops (the op library answers for them)
        {"nyrtConnectOps, parent", op, 301002, [&](void* h) { return nyrtConnectOps(asOp(h), p.runModel); }},
        {"nyrtConnectOps, child", op, 301002, [&](void* h) { return nyrtConnectOps(p.fused, asOp(h)); }},
        // op library: ops
        {"nyopSetOpAttr", op, 200003,
         [&](void* h) { return nyopSetOpAttr(asOp(h), "device_id", nyopDT_UINT_32, nyopPARAM_ELEMENT, 0u); }},
        {"nyopGetOpAttr", op, 200003, [&](void* h) { return nyopGetOpAttr(asOp(h), "uid", nyopDT_UINT_32, &n); }},
        {"nyopGetOpAttrArray", op, 200003,
         [&](void* h) { return nyopGetOpAttrArray(asOp(h), "config_address", nyopDT_UINT_64, 0, &u); }},
        {"nyopExecuteOp", op, 200003, [&](void* h) { return nyopExecuteOp(asOp(h), nullptr, nullptr); }},
        {"nyopSetCustomizedOpCfgCallback", op, 200003,
         [&](void* h) { return nyopSetCustomizedOpCfgCallback(asOp(h), callback); }},
        {"nyopSetCustomizedOpConfig", op, 200003,
         [&](void* h) { return nyopSetCustomizedOpConfig(asOp(h), config, 4); }},
        {"nyopDestroyOp", op, 200003, [&](void* h) { return nyopDestroyOp(asOp(h)); }},
        // op library: customized-op registries (no handle here is one)
        {"nyopGetCustomizedOpCount", stray, 200003,
         [&](void* h) { return nyopGetCustomizedOpCount(asInfo(h), &count); }},
        {"nyopGetCustomizedOpName", stray, 200003,
         [&](void* h) { return nyopGetCustomizedOpName(asInfo(h), 0, name); }},
        {"nyopCreateCustomizedOp", stray, 200003,
         [&](void* h) { return nyopCreateCustomizedOp(asInfo(h), "op_add", &made); }},
        {"nyopUnloadCustomizedOps", stray, 200003, [&](void* h) { return nyopUnloadCustomizedOps(asInfo(h)); }},
        {"nyopDestroyCustomizedOpInfo", stray, 200003,
         [&](void* h) { return nyopDestroyCustomizedOpInfo(asInfo(h)); }},
    };
    // Destroy calls are among the rows, so a destroy that acted on the pipeline's real graph,
    // model, op or stream would show up in the run at the end.
    for (const Row& row : rows) {
        for (int k = op; k <= stray; ++k) {
            // A customized-op registry call takes no handle of the table.
            if (k == row.kind && row.kind != stray) continue;
            SCOPED_TRACE(std::string(row.name) + " given a " + names[k]);
            // Clearing before each call lets loggedWrongHandle credit the log line to this call
            // alone rather than to an earlier row.
            nysim::clearLogs();
            EXPECT_EQ(row.call(handles[k]), row.code);
            EXPECT_TRUE(loggedWrongHandle());
        }
    }
    // Still null after about two hundred refused calls: no call created an op or a stream, or
    // handed out a dataset, through its out-parameter.
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(madeStream, nullptr);
    EXPECT_EQ(dataset, nullptr);

    // Nothing was touched: the pipeline runs.
    const std::vector<Input*> ins = inputs(p, 2);
    // The pipeline whose handles were just misused, including by destroy calls, must still give
    // the expected result pattern for two inputs.
    EXPECT_EQ(submit(p, ins, true), batchPattern(2, 2));
    EXPECT_EQ(syncStream(p.stream), 0u);
    // Two reports for the run-model op, one for each submitted input.
    EXPECT_EQ(p.reports.of(p.runModel).size(), 2u);
}

}  // namespace
