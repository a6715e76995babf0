// stream_test_support.h - stand-in stream ops whose every fact a test sets,
// graphs made of them, and readers of the card's records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nydevrt.h"
#include "nys_test_support.h"
#include "op_directed_graph.h"
#include "stream_op/stream_op_interface.h"

namespace nys_test {

namespace rt = nyvex::nyrt;

// A stream op with public facts. Its parameter upload puts `records` fresh
// 16-byte blocks into stream memory (only `uploaded` of them when set) and
// `buffers` fresh 64-byte intermediate buffers into shared memory, as an op
// of the op library does.
class FakeOp : public rt::IStreamOp {
public:
    FakeOp(const std::string& name, uint32_t type = 21) : opName(name), type(type), kernel(static_cast<int>(type)) {
        static uint32_t next = 5000;
        id = ++next;
        if (type == 2) kernel = NYDEVRT_KERNEL_RUN_MODEL;
    }

    int typeId() override { return kernel; }
    uint32_t opType() override { return type; }
    uint32_t deviceId() override { return device; }
    bool setDeviceId(uint32_t deviceId) override {
        if (refuseDevice) return false;
        device = deviceId;
        return true;
    }
    uint32_t uid() override { return id; }
    uint32_t configCount() override { return records; }
    uint32_t bufferCount() override { return buffers; }
    rt::IModel* getModel() override { return model; }
    bool setModel(rt::IModel* m) override {
        model = m;
        return true;
    }
    bool modelLive() override { return true; }
    std::vector<uint64_t> getConfigAddressList() override {
        std::vector<uint64_t> addresses;
        const uint32_t count = uploaded >= 0 ? static_cast<uint32_t>(uploaded) : records;
        for (uint32_t i = 0; i < count; ++i) addresses.push_back(block(nydevrt_malloc_stream, 16));
        lastBuffers.clear();
        for (uint32_t i = 0; i < buffers; ++i) lastBuffers.push_back(block(nydevrt_malloc_ddr_share, 64));
        return addresses;
    }
    std::vector<uint64_t> getBufferAddresses() override { return lastBuffers; }
    std::string name() override { return opName; }
    uint32_t streamId() override { return stream; }
    void setStreamId(uint32_t streamId) override { stream = streamId; }
    uint32_t inputCount() override { return static_cast<uint32_t>(ins.size()); }
    // The graph input op's outputs are its inputs.
    uint32_t outputCount() override { return static_cast<uint32_t>(type == 1 ? ins.size() : outs.size()); }
    std::vector<uint32_t> inputSizes() override { return ins; }
    std::vector<uint32_t> outputSizes() override { return outs; }
    bool setOutputSizes(std::vector<uint32_t>& sizes) override {
        if (refuseSizes) return false;
        outs = sizes;
        return true;
    }
    bool isRunmodelInput() override { return runmodelInput; }
    bool isAllPropertiesConfigured() override { return true; }
    uint64_t bufferAddr() override { return 0; }
    nyopOp* getOp() override { return nullptr; }
    bool setInputOp(rt::IStreamOp* op) override {
        inOp = op;
        return true;
    }
    uint32_t loopCount() override { return loops; }
    void setLoopCount(uint32_t count) override { loops = count; }
    rt::IStreamOp* getInputOp() override { return inOp; }
    bool setPreOpArg() override { return true; }
    uint32_t batchSize() override { return batch; }
    void markGetOutputFlag() override { outputFlag = true; }
    bool getOutputFlag() override { return outputFlag; }
    bool isLeafNode() override { return leaf; }
    void markAsLeafNode() override { leaf = true; }
    std::vector<rt::nyrtShape> getInputShapes() override { return {}; }
    std::vector<rt::nyrtShape> getOutputShapes() override { return {}; }

    std::string opName;
    uint32_t type;
    int kernel;
    uint32_t id = 0;
    uint32_t device = 0;
    uint32_t stream = 0;
    uint32_t records = 0;
    int uploaded = -1;  // records an upload really gives; -1: all
    uint32_t buffers = 0;
    std::vector<uint32_t> ins{64};
    std::vector<uint32_t> outs{64};
    bool runmodelInput = false;
    bool refuseDevice = false;
    bool refuseSizes = false;
    rt::IModel* model = nullptr;
    rt::IStreamOp* inOp = nullptr;
    uint32_t loops = 1;
    uint32_t batch = 1;
    bool outputFlag = false;
    bool leaf = false;
    std::vector<uint64_t> lastBuffers;

private:
    static uint64_t block(int (*malloc)(uint32_t, uint32_t, uint64_t, uint64_t*), uint64_t size) {
        uint64_t address = 0;
        EXPECT_EQ(malloc(0, 0, size, &address), 0);
        return address;
    }
};

// The graph input op: `count` inputs, which are also its outputs.
inline FakeOp* fakeInputOp(uint32_t count) {
    auto* op = new FakeOp("input", 1);
    op->kernel = 0;
    op->ins.assign(count, 0);
    op->outs.clear();
    return op;
}

// A graph of stand-in ops (the graph owns them, their nodes and edges).
class FakeGraph {
public:
    FakeOp* add(FakeOp* op) {
        auto* node = new rt::OpDGNode(op);
        EXPECT_EQ(graph.addNode(*node), 0u);
        nodes[op] = node;
        return op;
    }
    // A node without a stream op.
    rt::OpDGNode* addEmpty() {
        auto* node = new rt::OpDGNode(nullptr);
        EXPECT_EQ(graph.addNode(*node), 0u);
        return node;
    }
    void connect(rt::OpDGNode* from, rt::OpDGNode* to) {
        auto* edge = new rt::OpDGEdge(to);
        EXPECT_TRUE(graph.connect(*from, *to, *edge));
        if (to->getStreamOp() != nullptr) to->getStreamOp()->setInputOp(from->getStreamOp());
    }
    void connect(FakeOp* from, FakeOp* to) { connect(nodes.at(from), nodes.at(to)); }
    rt::OpDGNode* node(FakeOp* op) { return nodes.at(op); }

    rt::OpDirectedGraph graph;
    std::map<FakeOp*, rt::OpDGNode*> nodes;
};

// ---- records ----

inline uint32_t field32(const std::vector<uint8_t>& bytes, size_t offset) { return load32(bytes.data() + offset); }
inline uint64_t field64(const std::vector<uint8_t>& bytes, size_t offset) { return load64(bytes.data() + offset); }

// The addresses after the 24-byte header of an argument array.
inline std::vector<uint64_t> argEntries(const std::vector<uint8_t>& array) {
    std::vector<uint64_t> entries;
    for (size_t at = 24; at + 8 <= array.size(); at += 8) entries.push_back(load64(array.data() + at));
    return entries;
}

// Bytes the simulated card holds in live blocks.
inline uint64_t liveTotal() { return nysim::liveBlocks().total(); }

// The device bytes of a block at `address` (size bytes).
inline std::vector<uint8_t> deviceBytes(uint64_t address, uint64_t size) {
    std::vector<uint8_t> bytes(size);
    EXPECT_TRUE(nysim::readDevice(0, address, bytes.data(), size));
    return bytes;
}

}  // namespace nys_test
