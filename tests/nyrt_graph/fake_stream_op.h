// fake_stream_op.h - a stream op that answers only its uid and op handle,
// for graph and registry tests.
#pragma once

#include <atomic>

#include "stream_op/stream_op_interface.h"

namespace nys_test {

// Every IStreamOp method other than uid and getOp returns a fixed neutral answer (0, an empty
// list, true for setters, false for flags, "fake" as the name), and every setter stores nothing. A
// test therefore sees only the uid and op handle it passed in.
class FakeStreamOp : public nyvex::nyrt::IStreamOp {
public:
    // The op handle and the deletion counter default to null. Uids need not be unique: the graph
    // tests give two nodes the same uid to check which one findNode returns.
    explicit FakeStreamOp(uint32_t uid, nyopOp* op = nullptr, std::atomic<int>* deleted = nullptr)
        : uid_(uid), op_(op), deleted_(deleted) {}
    // Counting deletions lets a test check how many fake ops a graph released. The counter must
    // outlive every op that points at it; with a null counter nothing is counted.
    ~FakeStreamOp() override {
        if (deleted_ != nullptr) ++*deleted_;
    }

    uint32_t uid() override { return uid_; }
    nyopOp* getOp() override { return op_; }

    int typeId() override { return 0; }
    uint32_t opType() override { return 0; }
    uint32_t deviceId() override { return 0; }
    bool setDeviceId(uint32_t) override { return true; }
    uint32_t configCount() override { return 0; }
    uint32_t bufferCount() override { return 0; }
    nyvex::nyrt::IModel* getModel() override { return nullptr; }
    bool setModel(nyvex::nyrt::IModel*) override { return true; }
    bool modelLive() override { return true; }
    std::vector<uint64_t> getConfigAddressList() override { return {}; }
    std::vector<uint64_t> getBufferAddresses() override { return {}; }
    std::string name() override { return "fake"; }
    uint32_t streamId() override { return 0; }
    void setStreamId(uint32_t) override {}
    uint32_t inputCount() override { return 0; }
    uint32_t outputCount() override { return 0; }
    std::vector<uint32_t> inputSizes() override { return {}; }
    std::vector<uint32_t> outputSizes() override { return {}; }
    bool setOutputSizes(std::vector<uint32_t>&) override { return true; }
    bool isRunmodelInput() override { return false; }
    bool isAllPropertiesConfigured() override { return true; }
    uint64_t bufferAddr() override { return 0; }
    bool setInputOp(IStreamOp*) override { return true; }
    // The loop count and batch size answer 1 rather than 0, so code that multiplies or divides by
    // them gets a neutral factor.
    uint32_t loopCount() override { return 1; }
    void setLoopCount(uint32_t) override {}
    IStreamOp* getInputOp() override { return nullptr; }
    bool setPreOpArg() override { return true; }
    uint32_t batchSize() override { return 1; }
    void markGetOutputFlag() override {}
    bool getOutputFlag() override { return false; }
    bool isLeafNode() override { return false; }
    void markAsLeafNode() override {}
    std::vector<nyvex::nyrt::nyrtShape> getInputShapes() override { return {}; }
    std::vector<nyvex::nyrt::nyrtShape> getOutputShapes() override { return {}; }

private:
    uint32_t uid_;
    nyopOp* op_;
    // The op does not own this counter; it only increments it on destruction.
    std::atomic<int>* deleted_;
};

}  // namespace nys_test
