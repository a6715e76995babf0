// nyop_op.h - the base class of every op of the library.
//
// NyopOp numbers the op, holds its device id, its seven typed property
// stores, its parameter-record list and the addresses of the last upload,
// registers the base attributes every op answers and implements the
// attribute protocol on top of the stores. Op classes derive from it alone;
// each op's constructor runs its own initConfigSizeList() and then registers
// its own properties.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nybase.h"
#include "nyop_def.h"
#include "nyop_exec_block_pool.h"
#include "nyop_op_property.h"
#include "op/nyop_op_interface.h"

namespace nyvex {
namespace nyop {

// One parameter record of an op: (host pointer, byte size).
using OpCfg = std::tuple<void*, size_t>;

class NyopOp : public INyopOp {
public:
    NyopOp();
    ~NyopOp() override;

    NyopOp(const NyopOp&) = delete;
    NyopOp& operator=(const NyopOp&) = delete;

    // ---- operations of INyopOp ----
    const char* name() override = 0;
    int uid() override;
    int typeId() override = 0;
    nyopOpType opType() override = 0;
    uint32_t deviceId() override;
    void setDeviceId(uint32_t deviceId) override;
    uint32_t configCount() override;
    uint32_t inputCount() override = 0;
    uint32_t outputCount() override = 0;
    std::vector<uint64_t> getConfigAddressList() override = 0;
    bool isAllPropertiesConfigured() override;
    int setOpConfig(const char* propertyName, int dataType, int paramType, va_list va) override;
    int setOpConfig(const char* propertyName, int dataType, void* p) override;
    int getOpConfigElement(const char* propertyName, int dataType, void* value) override;
    int getOpConfigArray(const char* propertyName, int dataType, int index, void* value) override;
    bool setCustomizedOpConfig(void* opConfig, size_t configSize) override;
    bool setCustomizedOpCfgCallback(const CustomizedOpCallback& opCustomizedCfgCallback) override;
    uint32_t bufferCount() override;
    uint64_t getBufferAddressByIndex(uint32_t index) override;

    // ---- operations every op class implements ----
    // Fills opCfgSizeList_ with the op's parameter records in upload order.
    virtual void initConfigSizeList() = 0;
    // Byte size of input/output i; 0xFFFFFFFF for a bad index.
    virtual uint32_t inputSize(int index) = 0;
    virtual uint32_t outputSize(int index) = 0;
    // Shape of input/output i; null for a bad index.
    virtual nybaseShape* inputShape(int index) = 0;
    virtual nybaseShape* outputShape(int index) = 0;
    // Non-zero when the op's output feeds a model directly.
    virtual uint8_t isRunModelInput() = 0;
    // Whether inputSize() (outputs: outputSize()) answers the sizes a run's
    // buffers are held to; an op whose queries only answer defaults says no.
    virtual bool answersSizes(bool outputs) {
        (void)outputs;
        return true;
    }

    // ---- typed forwarders into the seven stores ----
    int setOpCfg(std::string_view propertyName, uint8_t value);
    int setOpCfg(std::string_view propertyName, int32_t value);
    int setOpCfg(std::string_view propertyName, uint16_t value);
    int setOpCfg(std::string_view propertyName, uint32_t value);
    int setOpCfg(std::string_view propertyName, uint64_t value);
    int setOpCfg(std::string_view propertyName, float value);
    int setOpCfg(std::string_view propertyName, double value);
    int setOpCfg(std::string_view propertyName, int index, uint8_t value);
    int setOpCfg(std::string_view propertyName, int index, int32_t value);
    int setOpCfg(std::string_view propertyName, int index, uint16_t value);
    int setOpCfg(std::string_view propertyName, int index, uint32_t value);
    int setOpCfg(std::string_view propertyName, int index, uint64_t value);
    int setOpCfg(std::string_view propertyName, int index, float value);
    int setOpCfg(std::string_view propertyName, int index, double value);
    int getOpCfg(std::string_view propertyName, uint8_t& value);
    int getOpCfg(std::string_view propertyName, int32_t& value);
    int getOpCfg(std::string_view propertyName, uint16_t& value);
    int getOpCfg(std::string_view propertyName, uint32_t& value);
    int getOpCfg(std::string_view propertyName, uint64_t& value);
    int getOpCfg(std::string_view propertyName, float& value);
    int getOpCfg(std::string_view propertyName, double& value);
    int getOpCfg(std::string_view propertyName, int index, uint8_t& value);
    int getOpCfg(std::string_view propertyName, int index, int32_t& value);
    int getOpCfg(std::string_view propertyName, int index, uint16_t& value);
    int getOpCfg(std::string_view propertyName, int index, uint32_t& value);
    int getOpCfg(std::string_view propertyName, int index, uint64_t& value);
    int getOpCfg(std::string_view propertyName, int index, float& value);
    int getOpCfg(std::string_view propertyName, int index, double& value);

    // Uploads each block of the list to device stream memory on deviceId()
    // and appends its address to opConfigArray_ (0 for a block with a null
    // host pointer). False at the first block that fails; the blocks this
    // call uploaded are then taken back and unlisted again. Does not clear
    // opConfigArray_. Inside this op's own execution the blocks come from,
    // and go back to, execBlocks(); any other upload's blocks are lent from
    // streamBlocks() to the caller.
    bool uploadConfigToDevice(const std::vector<OpCfg>& inCfgSizeList);
    // The pool an upload or an intermediate buffer of the calling thread
    // draws on: execBlocks() inside this op's execution, else streamBlocks().
    OpBlockPool& uploadBlocks();
    // Entry index of opConfigArray_, or 0 when out of range.
    uint64_t getConfigAddr(int index);
    // The stream blocks this op's executions keep for their next run; they
    // go back to the card when the op is destroyed.
    OpBlockPool& execBlocks() { return execBlocks_; }
    // The blocks this op lends for the records and intermediate buffers of
    // a stream's inputs, kept again once handed back ("recycle_stream_block");
    // the kept ones go back to the card when the op is destroyed.
    OpBlockPool& streamBlocks() { return streamBlocks_; }
    // "update_config_list": uploads the records afresh; outside this op's
    // execution their blocks (and a fused op's intermediate buffer) are one
    // loan to stream `owner`, whose token "stream_block_token" hands out
    // once. 0, or 1 when the upload failed (its blocks are taken back).
    int updateStreamRecords(uint32_t owner);
    // Takes back every block of the loan named by `token`: 0, or 1 (logged,
    // nothing changed) for a token that names no loan this op holds.
    int recycleStreamBlock(uint64_t token);

protected:
    // Registers the base attributes; called once by the constructor.
    void initProperties();

    uint32_t uid_;
    uint32_t deviceId_;
    OpProperty<uint8_t> uint8Properties_;
    OpProperty<int32_t> intProperties_;
    OpProperty<uint16_t> uint16Properties_;
    OpProperty<uint32_t> uint32Properties_;
    OpProperty<float> floatProperties_;
    OpProperty<uint64_t> uint64Properties_;
    OpProperty<double> doubleProperties_;
    // Device addresses of the last upload, in the order of the uploaded list.
    std::vector<uint64_t> opConfigArray_;
    // Process-wide uid counter; the first op gets 1.
    static std::atomic<uint32_t> uidMaker_;
    // Parameter records in upload order; they point into the op itself.
    std::vector<OpCfg> opCfgSizeList_;
    CustomizedOpCallback opCustomizedCfgCallback_;
    bool bCfgCallbackFlag_;
    std::vector<nybaseShape> inputShapes_;
    std::vector<nybaseShape> outputShapes_;

private:
    OpBlockPool execBlocks_{OpBlockPool::LentAtRelease::free};
    OpBlockPool streamBlocks_{OpBlockPool::LentAtRelease::forget};
};

}  // namespace nyop
}  // namespace nyvex
