// The copy-memory stream op over a model double: what it takes from its
// run-model parent, the configuration it derives and uploads, its dumps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "copymem_test_support.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nys_runtime_support.h"
#include "nys_test_support.h"
#include "stream_op/stream_op.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

class StreamCopyMem : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        // The raw op created here from key 2 is the one wrapped as the run-model parent below; its
        // wrapper reads the fixture's `model`, so each test steers what the parent reports by
        // editing `model`.
        runModelOp_ = create(2);
        copyOp_ = create(nyopOP_MEM_COPY_OP);
        resizeOp_ = create(nyopOP_RESIZE);
        runModel = std::make_unique<rt::StreamRunModelOp>(runModelOp_);
        runModel->setModel(&model);
        copy = std::make_unique<rt::StreamCopyMemOp>(copyOp_);
    }
    void TearDown() override {
        // Both wrappers go before the raw ops they were built over are destroyed on the next
        // lines, so neither outlives its handle.
        copy.reset();
        runModel.reset();
        for (nyopOp* op : {runModelOp_, copyOp_, resizeOp_}) nyopDestroyOp(op);
        CardTest::TearDown();
    }
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value; on
    // failure the test is marked failed and whatever the call left in `op` (nullptr if it wrote
    // none) is returned.
    static nyopOp* create(int key) {
        nyopOp* op = nullptr;
        EXPECT_EQ(nyopCreateOp(static_cast<nyopOpType>(key), &op), 0u);
        return op;
    }
    // The bytes of one uploaded configuration.
    static std::vector<uint8_t> uploaded(uint64_t address, uint64_t size) {
        // The vector starts zero-filled, so a failed read compares as zeros and the EXPECT below
        // reports the failure.
        std::vector<uint8_t> bytes(size);
        EXPECT_TRUE(nysim::readDevice(0, address, bytes.data(), size));
        return bytes;
    }

    FakeModel model;
    std::unique_ptr<rt::StreamRunModelOp> runModel;
    std::unique_ptr<rt::StreamCopyMemOp> copy;
    // Kept protected because one test wraps this op itself as a parent that is not a run-model op;
    // the other two raw ops are reached only through their wrappers.
    nyopOp* resizeOp_ = nullptr;

private:
    nyopOp* runModelOp_ = nullptr;
    nyopOp* copyOp_ = nullptr;
};

// A float32 output of real shape 1x1000 split over two 1x512 core shapes, 1000 * 4 = 4000 bytes in
// all.
const OutputAnswer k1x1000{kFloat32, {1, 1000}, {{1, 512}, {1, 512}}, 4000};
// Its expected entry: piece 0 keeps a zero real shape, piece 1 holds the last 1000 - 512 = 488
// elements at byte offset 512 * 4 = 2048, and the output side is the whole 1000.
const tensor_copy_cfg_info_t k1x1000Entry =
    entry(1, 3, 0b11, 4, {piece({0, 0, 0, 0}, {1, 1, 1, 512}, 0), piece({1, 1, 1, 488}, {1, 1, 1, 512}, 2048)},
          piece({1, 1, 1, 1000}, {1, 1, 1, 1000}, 0));

// Counts, byte sizes, batch and model all come from the run-model parent's model; input and output
// sizes match output for output, and one configuration is built for both outputs.
TEST_F(StreamCopyMem, TakesItsFactsFromTheRunModelParent) {
    model.outputs = {k1x1000, {kFloat32, {1, 10, 30}, {{1, 10, 30}}, 1200}};
    model.batch = 4;
    ASSERT_TRUE(copy->setInputOp(runModel.get()));
    EXPECT_TRUE(copy->isValidInOp());
    EXPECT_EQ(copy->inputCount(), 2u);
    EXPECT_EQ(copy->outputCount(), 2u);
    EXPECT_EQ(copy->inputSizes(), (std::vector<uint32_t>{4000, 1200}));
    EXPECT_EQ(copy->outputSizes(), (std::vector<uint32_t>{4000, 1200}));
    EXPECT_EQ(copy->batchSize(), 4u);
    EXPECT_EQ(copy->getModel(), &model);
    EXPECT_EQ(copy->configCount(), 1u);
    EXPECT_EQ(copy->typeId(), 1200);
    EXPECT_EQ(copy->loopCount(), 1u);
    EXPECT_TRUE(copy->getBufferAddresses().empty());
}

// With no parent, and with a parent that is not a run-model op, every fact is empty or zero and no
// query writes a log.
TEST_F(StreamCopyMem, WithoutARunModelParentItHasNothing) {
    model.outputs = {k1x1000};
    rt::StreamOp resize(resizeOp_);
    for (rt::IStreamOp* parent : {static_cast<rt::IStreamOp*>(nullptr), static_cast<rt::IStreamOp*>(&resize)}) {
        SCOPED_TRACE(parent == nullptr ? "no parent" : "resize parent");
        // A fresh wrapper over the same raw op, so no parent set by the fixture or an earlier row
        // is left behind.
        copy = std::make_unique<rt::StreamCopyMemOp>(copy->getOp());
        if (parent != nullptr) {
            ASSERT_TRUE(copy->setInputOp(parent));
        }
        nysim::clearLogs();
        EXPECT_FALSE(copy->isValidInOp());
        EXPECT_EQ(copy->inputCount(), 0u);
        EXPECT_EQ(copy->outputCount(), 0u);
        EXPECT_TRUE(copy->inputSizes().empty());
        EXPECT_EQ(copy->batchSize(), 0u);
        EXPECT_EQ(copy->getModel(), nullptr);
        EXPECT_TRUE(copy->getConfigAddressList().empty());
        EXPECT_TRUE(rtLogs().empty());
    }
    // The empty address list allocated no stream memory in either row.
    EXPECT_EQ(nysim::liveBlocks().stream, 0u);
}

// Outputs after the first one that cannot be copied are dropped too: in the first row the third
// output, copyable on its own, has no entry.
TEST_F(StreamCopyMem, ConfigurationStopsAtTheFirstOutputItCannotCopy) {
    ASSERT_TRUE(copy->setInputOp(runModel.get()));
    const OutputAnswer axb{kFloat32, {2, 500}, {{2, 250}, {2, 250}}, 4000};
    struct Row {
        const char* name;
        std::vector<OutputAnswer> outputs;
        std::vector<tensor_copy_cfg_info_t> expected;
        std::vector<std::string> logs;
    };
    const Row rows[] = {
        {"a x b second output", {k1x1000, axb, k1x1000}, {k1x1000Entry}, {"Not support axb yet.\n"}},
        {"a x b first output", {axb, k1x1000}, {}, {"Not support axb yet.\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        model.outputs = row.outputs;
        copy = std::make_unique<rt::StreamCopyMemOp>(copy->getOp());
        ASSERT_TRUE(copy->setInputOp(runModel.get()));
        nysim::clearLogs();
        const std::vector<uint64_t> addresses = copy->getConfigAddressList();
        // A configuration is still uploaded when it holds no entry, as in the second row.
        ASSERT_EQ(addresses.size(), 1u);
        const std::vector<uint8_t> expected = cfgBytes(row.expected);
        EXPECT_EQ(uploaded(addresses[0], expected.size()), expected);
        EXPECT_EQ(rtLogs(), row.logs);
    }
}

TEST_F(StreamCopyMem, AnOutputItsModelCannotDescribeGivesNoConfiguration) {
    // Output 1 of two cannot be read now (memory its model could not have):
    // a configuration of output 0 alone would run and leave output 1
    // unwritten; there is none, and the argument build fails.
    struct Forgetful : FakeModel {
        bool getOutputCoreShapes(int32_t index, std::vector<std::vector<int64_t>>& coreShapes) const override {
            return index != 1 && FakeModel::getOutputCoreShapes(index, coreShapes);
        }
    } forgetful;
    forgetful.outputs = {k1x1000, k1x1000};
    // The parent now answers from the local model; the last line puts `model` back so the wrapper
    // never points at it after the test returns.
    runModel->setModel(&forgetful);
    ASSERT_TRUE(copy->setInputOp(runModel.get()));
    nysim::clearLogs();
    EXPECT_TRUE(copy->getConfigAddressList().empty());
    EXPECT_EQ(rtLogs(), std::vector<std::string>{
                            "Op nyopCopyMem: output 1 of its model cannot be read; no tensor copy configuration.\n"});
    // The refused build leaves no stream memory allocated.
    EXPECT_EQ(nysim::liveBlocks().stream, 0u);
    runModel->setModel(&model);
}

// `model.outputs` is left as the fixture made it; an empty output list and a refused output count
// both give the same log.
TEST_F(StreamCopyMem, ModelWithoutOutputsGivesNoConfiguration) {
    ASSERT_TRUE(copy->setInputOp(runModel.get()));
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "output count refused" : "no outputs");
        model.failOutputCount = fail;
        nysim::clearLogs();
        EXPECT_TRUE(copy->getConfigAddressList().empty());
        EXPECT_EQ(rtLogs(), std::vector<std::string>{"No output for the model.\n"});
    }
    EXPECT_EQ(nysim::liveBlocks().stream, 0u);
}

// A static model's configuration is built once and uploaded again as it was, so the second call
// still carries the 1x1000 entry; a dynamic one is rebuilt from the current outputs.
TEST_F(StreamCopyMem, StaticConfigurationIsKeptDynamicOneRebuilt) {
    ASSERT_TRUE(copy->setInputOp(runModel.get()));
    const OutputAnswer threeD{kFloat32, {1, 10, 30}, {{1, 10, 30}}, 1200};
    const tensor_copy_cfg_info_t threeDEntry =
        entry(1, 3, 0b1, 4, {piece({1, 1, 1, 300}, {1, 1, 1, 300}, 0)}, piece({1, 1, 1, 300}, {1, 1, 1, 300}, 0));
    for (bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic ? "dynamic" : "static");
        // A fresh wrapper per row, so a configuration kept in the static row does not reach the
        // dynamic one.
        copy = std::make_unique<rt::StreamCopyMemOp>(copy->getOp());
        ASSERT_TRUE(copy->setInputOp(runModel.get()));
        model.dynamic = dynamic;
        model.outputs = {k1x1000};
        const std::vector<uint64_t> first = copy->getConfigAddressList();
        model.outputs = {threeD};
        const std::vector<uint64_t> second = copy->getConfigAddressList();
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_NE(first[0], second[0]);  // every call uploads a copy of its own
        // 384 bytes is an 8-byte header plus one 376-byte entry, the entry size that
        // makeTensorCopyCfg's 760 bytes for two entries implies.
        EXPECT_EQ(uploaded(first[0], 384), cfgBytes({k1x1000Entry}));
        EXPECT_EQ(uploaded(second[0], 384), cfgBytes({dynamic ? threeDEntry : k1x1000Entry}));
    }
}

// The failed allocation gives a one-element list holding 0 and leaves no block live; the next call
// allocates again and gets a real address, so the failure is not kept.
TEST_F(StreamCopyMem, FailedUploadGivesAZeroAddress) {
    model.outputs = {k1x1000};
    ASSERT_TRUE(copy->setInputOp(runModel.get()));
    nysim::failCall("nydevrt_malloc_stream", 1, 7);
    EXPECT_EQ(copy->getConfigAddressList(), std::vector<uint64_t>{0});
    EXPECT_EQ(nysim::liveBlocks().stream, 0u);
    EXPECT_EQ(copy->getConfigAddressList().size(), 1u);
    EXPECT_NE(copy->getConfigAddressList()[0], 0u);
}

TEST_F(StreamCopyMem, ConfigurationIsDumpedAtTrace) {
    model.outputs = {{kFloat32, {1, 10, 30}, {{1, 10, 30}}, 1200}};
    ASSERT_TRUE(copy->setInputOp(runModel.get()));
    auto traces = [] {
        std::vector<std::string> texts;
        for (const nysim::LogRecord& rec : nysim::logRecords()) {
            if (rec.channel == nybaseLC_MR && rec.level == nybaseLL_TRACE) texts.push_back(rec.text);
        }
        return texts;
    };
    // At debug level a build writes no trace record at all.
    nysim::setLogLevel(nybaseLL_DEBUG);
    copy->getConfigAddressList();
    EXPECT_TRUE(traces().empty());

    nysim::setLogLevel(nybaseLL_TRACE);
    nysim::clearLogs();
    copy->getConfigAddressList();
    const std::vector<std::string> texts = traces();
    // At trace level two records come: the described configuration, then its hex dump.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].rfind("CopyMem Op Configuration: \n  In/Out shape count: 1\n  In/Out shape index: 0\n", 0), 0u);
    EXPECT_EQ(texts[0].substr(texts[0].size() - 4), "0\n\n\n");  // "max: 0\n", the entry's and the record's ends
    EXPECT_EQ(texts[1].rfind("CopyMem Op Configuration dump: 384 bytes\n01 00 00 00 00 00 00 00 - 01 00 00 00 01 00 00 00", 0), 0u);
    // 384 bytes make 24 rows of 16; each row is 16 * 3 characters, the 2-character separator and a
    // newline, with one character more after them.
    EXPECT_EQ(texts[1].size(), std::string("CopyMem Op Configuration dump: 384 bytes\n").size() + 24 * (16 * 3 + 2 + 1) + 1);
}

}  // namespace
