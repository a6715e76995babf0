// Customized operators end to end, the registry's device rules and the C
// API's argument checks.

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "customized_fixture.h"
#include "device_epoch.h"
#include "nyop_api.h"
#include "nyop_api_impl.h"
#include "nyop_customized.h"
#include "nyop_op_customized_info.h"
#include "nys_race_support.h"

namespace {

// Fixture for the C API tests; it adds only a helper that loads the standard operator file.
class CustomizedApi : public CustomizedTest {
protected:
    // Writes the standard spec's ELF to a file and loads it through the C API, expecting code 0.
    // The check is an EXPECT, so on failure the test goes on and gets null back; every caller
    // asserts on the result.
    nyopCustomizedOpInfo* loadStandard() {
        nyopCustomizedOpInfo* info = nullptr;
        EXPECT_EQ(nyopLoadCustomizedOps(writeFile(elfw::write(elfw::standardSpec())).c_str(), &info), 0u);
        return info;
    }
};

// One shape answers every shapeOf call, so the shape attribute can be checked against its address.
nybaseShape gShape = {4, {1, 3, 8, 8, 0, 0}};
uint32_t twoInputs(const char*) { return 2; }
uint32_t oneOutput(const char*) { return 1; }
// The answer depends on the index (192 + index), so reading index 1 and getting 193 shows the
// index reached the callback.
uint32_t sizeOf(const char*, uint32_t index) { return 192 + index; }
nybaseShape* shapeOf(const char*, uint32_t) { return &gShape; }

// Walks one operator through its whole life: create, read its attributes, attach a record, execute
// with and without a parameter block, destroy, unload twice, destroy the registry. At the end no
// stream block may be live and no bad free may have happened.
TEST_F(CustomizedApi, LoadListCreateExecuteUnloadDestroy) {
    nyopCustomizedOpInfo* info = loadStandard();
    ASSERT_NE(info, nullptr);
    // A non-zero entry point is needed because every run's instruction block is later compared
    // against it.
    const uint64_t entry = info->getOpAddress("op_mul");
    ASSERT_NE(entry, 0u);

    static const char kName[] = "op_mul";
    nyopOp* op = nullptr;
    ASSERT_EQ(nyopCreateCustomizedOp(info, kName, &op), 0u);
    ASSERT_NE(op, nullptr);
    uint32_t value = 0;
    // The type id read here, 30000, appears again as the opTypeId word of each run's instructions.
    ASSERT_EQ(nyopGetOpAttr(op, "op_type", nyopDT_UINT_32, &value), 0u);
    EXPECT_EQ(value, 20u);
    int32_t typeId = 0;
    ASSERT_EQ(nyopGetOpAttr(op, "type_id", nyopDT_INT, &typeId), 0u);
    EXPECT_EQ(typeId, 30000);

    // Value-initialised, so every function left unset is null.
    CustomizedOpCallback cb{};
    cb.getInputCount = oneOutput;
    cb.getOutputCount = oneOutput;
    cb.getInputSize = sizeOf;
    cb.getOutputSize = sizeOf;
    cb.getInputShape = shapeOf;
    cb.getOutputShape = shapeOf;
    // 0x101 is wider than the uint8 attribute.
    cb.isRunModelInput = 0x101;
    ASSERT_EQ(nyopSetCustomizedOpCfgCallback(op, cb), 0u);
    uint8_t runModelInput = 0;
    ASSERT_EQ(nyopGetOpAttr(op, "is_runmodel_input", nyopDT_UINT_8, &runModelInput), 0u);
    EXPECT_EQ(runModelInput, 1);  // the low byte

    // Without a parameter block there is nothing to upload.
    nys_test::Datasets data(1, 1, 256);
    EXPECT_EQ(nyopExecuteOp(op, data.input, data.output), nyopER_UPLOAD);

    // Bytes 0xA0 to 0xB7 make every byte of the uploaded block identifiable; the last one, byte
    // 23, is 0xA0 + 23 = 0xB7.
    uint8_t config[24];
    for (size_t i = 0; i < sizeof config; ++i) config[i] = uint8_t(0xA0 + i);
    ASSERT_EQ(nyopSetCustomizedOpConfig(op, config, int(sizeof config)), 0u);
    // Drops older snapshots so that exactly the two runs below are recorded, one snapshot each.
    nysim::clearSnapshots();
    ASSERT_EQ(nyopExecuteOp(op, data.input, data.output), 0u);
    // The caller's block is read at each run.
    config[0] = 0x55;
    ASSERT_EQ(nyopExecuteOp(op, data.input, data.output), 0u);

    auto snaps = nysim::snapshots();
    ASSERT_EQ(snaps.size(), 2u);
    for (size_t run = 0; run < 2; ++run) {
        const auto& s = snaps[run];
        // Layout of the 64-byte instruction block as checked here: a 32-bit opTypeId at offset 16,
        // then the 64-bit entry at offset 20.
        ASSERT_EQ(s.instructions.size(), 64u);
        EXPECT_EQ(nys_test::load32(&s.instructions[16]), 30000u);  // opTypeId
        EXPECT_EQ(nys_test::load64(&s.instructions[20]), entry);   // the relocated entry point  // the relocated entry point
        ASSERT_EQ(s.arguments.size(), 1u);
        // The single argument block must reach offset 32: a 32-bit configCount at 12 and the
        // 64-bit device address of the parameter block at 24.
        ASSERT_GE(s.arguments[0].size(), 24u + 8u);
        EXPECT_EQ(nys_test::load32(&s.arguments[0][12]), 1u);  // configCount
        const uint64_t cfgAddr = nys_test::load64(&s.arguments[0][24]);
        // The address must name a block the simulator recorded. Its first byte tells the runs
        // apart: 0xA0 in the first, 0x55 after the caller changed its buffer.
        ASSERT_TRUE(s.blocks.count(cfgAddr));
        const auto& bytes = s.blocks.at(cfgAddr);
        ASSERT_GE(bytes.size(), sizeof config);
        EXPECT_EQ(bytes[0], run == 0 ? 0xA0 : 0x55);
        EXPECT_EQ(bytes[23], 0xA0 + 23);
    }

    EXPECT_EQ(nyopDestroyOp(op), 0u);
    EXPECT_EQ(nyopUnloadCustomizedOps(info), 0u);
    // A second unload finds nothing left to free. It answers nyopER_OPERATION_FAILED with a
    // warning, and the registry can still be destroyed afterwards.
    EXPECT_EQ(nyopUnloadCustomizedOps(info), nyopER_OPERATION_FAILED);
    EXPECT_TRUE(logged(kWarn, "repeat desptroyOp in nyopCustomizedOpInfo"));
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
    // Zero live stream blocks after destruction means the op's instruction and parameter blocks
    // and the registry's entries were all released.
    EXPECT_EQ(nysim::liveBlocks().stream, 0u);  // every parameter block and instruction freed
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// A reset of the device releases the operators a registry loaded (their
// image with every entry), and the card may hand the addresses to anyone
// since: neither an unload nor the registry's destruction frees an entry
// then (no bad free). A registry loaded after the reset frees each of its
// entries once.
TEST_F(CustomizedApi, AResetReleasesTheLoadedOperators) {
    // Each row ends the registry a different way, with or without an unload before the
    // destruction.
    struct Row {
        const char* name;
        bool unload;  // nyopUnloadCustomizedOps before the destruction
    };
    const Row rows[] = {{"nyopUnloadCustomizedOps", true}, {"nyopDestroyCustomizedOpInfo", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t badBefore = nysim::badFrees();
        // Clears the journal first, so the returned count is only the nydevrt_free_stream calls
        // made while ending this registry.
        auto end = [&row](nyopCustomizedOpInfo* info) {
            nysim::clearJournal();
            if (row.unload) {
                EXPECT_EQ(nyopUnloadCustomizedOps(info), 0u);
            }
            EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
            return callCount("nydevrt_free_stream");
        };
        nyopCustomizedOpInfo* info = loadStandard();
        ASSERT_NE(info, nullptr);
        int count = 0;
        ASSERT_EQ(nyopGetCustomizedOpCount(info, &count), 0u);
        // The standard file must give at least two entries, so the count of frees after a fresh
        // load actually counts something.
        ASSERT_GE(count, 2);
        ASSERT_EQ(nybaseResetDevice(0), 0u);
        // After the reset no free is issued at all, so none can hit an address the card may have
        // reused.
        EXPECT_EQ(end(info), 0u);
        EXPECT_EQ(nysim::badFrees(), badBefore);

        info = loadStandard();
        ASSERT_NE(info, nullptr);
        // The registry loaded after the reset frees each of its count entries exactly once.
        EXPECT_EQ(end(info), static_cast<size_t>(count));
        EXPECT_EQ(nysim::badFrees(), badBefore);
    }
}

// An int is no std::exception, so only a catch-all handler in the execution can turn it into an
// error code.
uint32_t throwsAnInt(const char*) { throw 42; }

// A caller's callback may throw anything; the execution fails with 200012.
TEST_F(CustomizedApi, CallbackThrowingANonStandardExceptionFailsTheRun) {
    nyopCustomizedOpInfo* info = loadStandard();
    ASSERT_NE(info, nullptr);
    static const char kName[] = "op_add";
    nyopOp* op = nullptr;
    ASSERT_EQ(nyopCreateCustomizedOp(info, kName, &op), 0u);
    uint8_t config[8] = {};
    // A parameter block is set so the run does not stop at the upload refusal seen without one,
    // and the callback is reached.
    ASSERT_EQ(nyopSetCustomizedOpConfig(op, config, int(sizeof config)), 0u);
    CustomizedOpCallback cb{};
    cb.getInputCount = throwsAnInt;
    ASSERT_EQ(nyopSetCustomizedOpCfgCallback(op, cb), 0u);
    nys_test::Datasets data(1, 1, 64);
    // The thrown int neither escapes nor leaks a block: the op and registry are still destroyed
    // cleanly and no stream block stays live.
    EXPECT_EQ(nyopExecuteOp(op, data.input, data.output), nyopER_OPERATION_FAILED);
    EXPECT_TRUE(logged(kError, "nyopExecuteOp: unknown exception"));
    EXPECT_EQ(nyopDestroyOp(op), 0u);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
    EXPECT_EQ(nysim::liveBlocks().stream, 0u);
}

// An op that was never given a record answers every query with a default and a warning; attaching
// a record then makes the callbacks answer instead.
TEST_F(CustomizedApi, OpWithoutCallbackRecord) {
    nyopCustomizedOpInfo* info = loadStandard();
    ASSERT_NE(info, nullptr);
    nyopOp* op = nullptr;
    ASSERT_EQ(nyopCreateCustomizedOp(info, "op_add", &op), 0u);
    uint32_t count = 0;
    EXPECT_EQ(nyopGetOpAttr(op, "input_count", nyopDT_UINT_32, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(logged(kWarn, "default input Count=1"));
    // The 7 is overwritten, which shows the default 0 is actually written, not just returned as
    // success.
    uint32_t size = 7;
    EXPECT_EQ(nyopGetOpAttrArray(op, "input_size", nyopDT_UINT_32, 0, &size), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(logged(kWarn, "please set correct op cfg callback. default inputSize is 0."));
    uint64_t shape = 0;
    // A null default shape is an invalid-parameter answer even at index 0. At index 1 the range
    // check against the default count of 1 fails first, giving [0,1).
    EXPECT_EQ(nyopGetOpAttrArray(op, "input_shape", nyopDT_UINT_64, 0, &shape), nyopER_INVALID_PARAM);
    EXPECT_TRUE(logged(kWarn, "please set correct op cfg callback. default inputShape is null."));
    EXPECT_EQ(nyopGetOpAttrArray(op, "input_shape", nyopDT_UINT_64, 1, &shape), nyopER_INVALID_PARAM);
    EXPECT_TRUE(logged(kError, "nyop: index=1 is out of range [0,1).\n"));
    // Preset to 9 so the written default of 0 can be seen.
    uint8_t runModelInput = 9;
    EXPECT_EQ(nyopGetOpAttr(op, "is_runmodel_input", nyopDT_UINT_8, &runModelInput), 0u);
    EXPECT_EQ(runModelInput, 0);

    // With a record: the callbacks answer.
    CustomizedOpCallback cb{};
    // Two inputs make index 1 valid; getInputSize answers 192 + 1 = 193 for it.
    cb.getInputCount = twoInputs;
    cb.getOutputCount = oneOutput;
    cb.getInputSize = sizeOf;
    cb.getInputShape = shapeOf;
    ASSERT_EQ(nyopSetCustomizedOpCfgCallback(op, cb), 0u);
    EXPECT_EQ(nyopGetOpAttr(op, "input_count", nyopDT_UINT_32, &count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(nyopGetOpAttrArray(op, "input_size", nyopDT_UINT_32, 1, &size), 0u);
    EXPECT_EQ(size, 193u);
    EXPECT_EQ(nyopGetOpAttrArray(op, "input_shape", nyopDT_UINT_64, 1, &shape), 0u);
    // The shape attribute is the callback's pointer, carried as a uint64.
    EXPECT_EQ(shape, reinterpret_cast<uint64_t>(&gShape));
    EXPECT_EQ(nyopDestroyOp(op), 0u);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
}

// A record whose functions are all null answers the same defaults and warnings as no record. Only
// isRunModelInput, a plain field, comes from the record.
TEST_F(CustomizedApi, NullFunctionsOfARecordAnswerTheDefaults) {
    nyopCustomizedOpInfo* info = loadStandard();
    ASSERT_NE(info, nullptr);
    nyopOp* op = nullptr;
    ASSERT_EQ(nyopCreateCustomizedOp(info, "op_add", &op), 0u);
    CustomizedOpCallback cb{};  // every function NULL
    cb.isRunModelInput = 1;
    ASSERT_EQ(nyopSetCustomizedOpCfgCallback(op, cb), 0u);
    uint32_t value = 0;
    EXPECT_EQ(nyopGetOpAttr(op, "output_count", nyopDT_UINT_32, &value), 0u);
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(logged(kWarn, "default output Count=1"));
    value = 7;
    EXPECT_EQ(nyopGetOpAttrArray(op, "output_size", nyopDT_UINT_32, 0, &value), 0u);
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(logged(kWarn, "please set correct op cfg callback. default outputSize is 0."));
    uint64_t shape = 0;
    EXPECT_EQ(nyopGetOpAttrArray(op, "output_shape", nyopDT_UINT_64, 0, &shape), nyopER_INVALID_PARAM);
    EXPECT_TRUE(logged(kWarn, "please set correct op cfg callback. default outputShape is null."));
    uint8_t runModelInput = 0;
    EXPECT_EQ(nyopGetOpAttr(op, "is_runmodel_input", nyopDT_UINT_8, &runModelInput), 0u);
    EXPECT_EQ(runModelInput, 1);
    EXPECT_EQ(nyopDestroyOp(op), 0u);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
}

// registerOp accepts address 0, but creating an op from that entry fails. The output pointer,
// preset to a non-null value, is reset to null on failure.
TEST_F(CustomizedApi, ZeroAddressFailsTheCreationAndReleasesTheOp) {
    auto* reg = new nyopCustomizedOpInfo();
    ASSERT_TRUE(reg->registerOp("zero", 0, nyvex::deviceEpoch(0)));
    nyopOp* op = reinterpret_cast<nyopOp*>(0x1);
    EXPECT_EQ(nyopCreateCustomizedOp(reg, "zero", &op), nyopER_CREATE_OP);
    EXPECT_TRUE(logged(kError, "opAddress is zero"));
    EXPECT_EQ(op, nullptr);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(reg), 0u);
}

// The registry remembers the device it was loaded on (device 0); queries made while device 1 is
// current are refused or see nothing.
TEST_F(CustomizedApi, RegistryBelongsToItsDevice) {
    ASSERT_TRUE(nysim::setDeviceCount(2));
    nyopCustomizedOpInfo* info = loadStandard();
    ASSERT_NE(info, nullptr);
    // The addresses are read while device 0 is still current; they are later matched against the
    // frees issued while device 1 is current.
    const uint64_t add = info->getOpAddress("op_add"), mul = info->getOpAddress("op_mul");

    ASSERT_EQ(nybaseSetDevice(1), 0u);
    nysim::clearLogs();
    int count = -1;
    // The count is written as 0 even though the call fails.
    EXPECT_EQ(nyopGetCustomizedOpCount(info, &count), nyopER_DEVICE_MISMATCH);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(logged(kError, "nyop: current device id is not match opInfo device id [1 vs. 0]"));
    char name[OPNAME_MAX_LEN] = "unchanged";
    EXPECT_EQ(nyopGetCustomizedOpName(info, 0, name), nyopER_DEVICE_MISMATCH);
    EXPECT_STREQ(name, "unchanged");
    nyopOp* op = reinterpret_cast<nyopOp*>(0x1);
    // Creation answers nyopER_INVALID_PARAM here, not the mismatch code, and still resets the
    // preset op pointer to null.
    EXPECT_EQ(nyopCreateCustomizedOp(info, "op_add", &op), nyopER_INVALID_PARAM);
    EXPECT_EQ(op, nullptr);
    EXPECT_TRUE(logged(kError, "Customized opName \"op_add\" is not valid in current device 1."));
    // Lookups under device 1 see nothing and add no entry.
    EXPECT_EQ(info->getOpCount(), 0);
    EXPECT_TRUE(loggedContaining(kError, "device 1"));

    // The same file on device 1 is a reservation of its own.
    nyopCustomizedOpInfo* info1 = loadStandard();
    ASSERT_NE(info1, nullptr);
    // The earlier load on device 0 and this one on device 1 each load the image, so there are two
    // nydevrt_load_operator calls.
    EXPECT_EQ(callCount("nydevrt_load_operator"), 2u);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(info1), 0u);

    // Unloading while device 1 is current frees the operators on device 0.
    nysim::clearJournal();
    EXPECT_EQ(nyopUnloadCustomizedOps(info), 0u);
    std::set<uint64_t> freed;
    // Each free must name device 0 as its first argument and succeed. Together the frees must
    // cover exactly the two entries recorded on device 0.
    for (const auto& c : nysim::journal())
        if (c.function == "nydevrt_free_stream") {
            EXPECT_EQ(c.args[0], 0u);
            EXPECT_EQ(c.result, 0);
            freed.insert(c.args[1]);
        }
    EXPECT_EQ(freed, (std::set<uint64_t>{add, mul}));
    ASSERT_EQ(nybaseSetDevice(0), 0u);
    // Back on device 0, the unloaded registry reports zero operators.
    EXPECT_EQ(nyopGetCustomizedOpCount(info, &count), 0u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
}

TEST_F(CustomizedApi, DeviceQueryFailures) {
    // The registry's own query fails: it holds no device, so the load
    // reports the mismatch.
    nysim::failCall("nybaseGetDevice", 1, 101003);
    nyopCustomizedOpInfo* info = nullptr;
    std::string path = writeFile(elfw::write(elfw::standardSpec()));
    EXPECT_EQ(nyopLoadCustomizedOps(path.c_str(), &info), nyopER_DEVICE_MISMATCH);
    EXPECT_TRUE(logged(kError, "create nyopCustomizedOpInfo construct failed, as nybaseGetDevice failed"));
    // The registry holds -1 as its device because its own query failed, so it can never match
    // current device 0.
    EXPECT_TRUE(logged(kError, "current deviceid is not match opInfo deviceid [0 vs. -1]"));
    EXPECT_EQ(info, nullptr);

    // The API's own query fails.
    nysim::failCall("nybaseGetDevice", 2, 101003);
    EXPECT_EQ(nyopLoadCustomizedOps(path.c_str(), &info), nyopER_OPERATION_FAILED);
    EXPECT_TRUE(logged(kError, "nyop: failed to get device for op execute. Error code is [101003].\n "));
    // The API refuses before any device reservation is made.
    EXPECT_EQ(callCount("nydevrt_create_operator"), 0u);

    info = loadStandard();
    ASSERT_NE(info, nullptr);
    nysim::failCall("nybaseGetDevice", 1, 101003);
    int count = -1;
    // A failed device query still leaves the count written as 0.
    EXPECT_EQ(nyopGetCustomizedOpCount(info, &count), nyopER_OPERATION_FAILED);
    EXPECT_EQ(count, 0);
    nysim::failCall("nybaseGetDevice", 1, 101003);
    char name[OPNAME_MAX_LEN];
    EXPECT_EQ(nyopGetCustomizedOpName(info, 0, name), nyopER_OPERATION_FAILED);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
}

// Uses a registry object directly, bypassing the C API. It covers duplicate names, unknown names,
// index bounds and the two-step destroy.
TEST_F(CustomizedApi, RegistryRules) {
    nyopCustomizedOpInfo reg;
    EXPECT_EQ(reg.getOpDevice(), 0u);
    EXPECT_TRUE(reg.registerOp("a", 0x1000, nyvex::deviceEpoch(0)));
    // The duplicate is refused and the first address stays in place.
    EXPECT_FALSE(reg.registerOp("a", 0x2000, nyvex::deviceEpoch(0)));
    EXPECT_TRUE(logged(kError, "this op has been registed on current device. [0,a]"));
    EXPECT_EQ(reg.getOpAddress("a"), 0x1000u);
    EXPECT_EQ(reg.getOpAddress("b"), 0u);
    EXPECT_TRUE(logged(kError, "opName in current deviceid=0 is not registered"));

    std::string out = "kept";
    // An index at the count is refused and leaves the output string untouched.
    EXPECT_FALSE(reg.getOpNameByIndex(1, out));
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(logged(kError, "index must be less than opCount. opCount=1,index=1"));
    EXPECT_TRUE(reg.getOpNameByIndex(0, out));
    EXPECT_EQ(out, "a");

    EXPECT_FALSE(reg.unRegisterOp("zz"));
    EXPECT_TRUE(logged(kWarn, "this op has not been registed on current device. [0,zz]"));

    nysim::clearJournal();
    // The one registered entry costs one free. A second destroyOp returns false and frees nothing
    // more.
    EXPECT_TRUE(reg.destroyOp());
    EXPECT_EQ(callCount("nydevrt_free_stream"), 1u);
    nysim::clearLogs();
    EXPECT_EQ(reg.getOpCount(), 0);
    EXPECT_TRUE(nysim::logRecords().empty());  // the device's entry is there, empty
    EXPECT_FALSE(reg.destroyOp());
    EXPECT_EQ(callCount("nydevrt_free_stream"), 1u);
}

// Names up to OPNAME_MAX_LEN - 1 characters fit the caller's buffer together with the terminator.
// The logged "256 vs 256" shows a 256-character name no longer fits.
TEST_F(CustomizedApi, OpNameLengthLimit) {
    auto* reg = new nyopCustomizedOpInfo();
    std::string n255(255, 'x'), n256(256, 'y');
    ASSERT_TRUE(reg->registerOp(n255, 0x1000, nyvex::deviceEpoch(0)));
    char name[OPNAME_MAX_LEN + 8];
    // Filling the buffer with 0x7F shows exactly what the call writes, including whether a
    // terminator is written.
    std::memset(name, 0x7F, sizeof name);
    ASSERT_EQ(nyopGetCustomizedOpName(reg, 0, name), 0u);
    // std::string stops at the first NUL, so equality with n255 proves a terminator follows the
    // 255 characters.
    EXPECT_EQ(std::string(name), n255);
    // An index at the count yields the empty name.
    EXPECT_EQ(nyopGetCustomizedOpName(reg, 1, name), 0u);
    EXPECT_STREQ(name, "");

    // Removing the short name makes the 256-character name index 0.
    ASSERT_TRUE(reg->unRegisterOp(n255));
    ASSERT_TRUE(reg->registerOp(n256, 0x1000, nyvex::deviceEpoch(0)));
    std::memset(name, 0x7F, sizeof name);
    EXPECT_EQ(nyopGetCustomizedOpName(reg, 0, name), nyopER_OPERATION_FAILED);
    EXPECT_TRUE(logged(kError, "nyop: customized op name is longer than OPNAME_MAX_LEN, 256 vs 256"));
    // The refused copy leaves the buffer's first byte unchanged.
    EXPECT_EQ(static_cast<unsigned char>(name[0]), 0x7F);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(reg), 0u);
}

TEST_F(CustomizedApi, ArgumentChecks) {
    nyopCustomizedOpInfo* info = loadStandard();
    ASSERT_NE(info, nullptr);
    char name[OPNAME_MAX_LEN];
    // Preset to 5 so the zeroing on a null registry can be seen.
    int count = 5;
    nyopOp* op = nullptr;
    uint8_t cfg[4] = {};

    EXPECT_EQ(nyopLoadCustomizedOps(nullptr, &info), nyopER_INVALID_PARAM);
    EXPECT_TRUE(logged(kError, "elfFilePath is nullptr"));
    EXPECT_EQ(nyopLoadCustomizedOps("x.elf", nullptr), nyopER_INVALID_PARAM);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(nullptr), nyopER_INVALID_PARAM);
    EXPECT_EQ(nyopUnloadCustomizedOps(nullptr), nyopER_INVALID_PARAM);
    EXPECT_TRUE(logged(kError, "input opInfo is nullptr"));
    EXPECT_EQ(nyopGetCustomizedOpCount(nullptr, &count), nyopER_INVALID_PARAM);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(nyopGetCustomizedOpCount(info, nullptr), nyopER_INVALID_PARAM);
    EXPECT_EQ(nyopGetCustomizedOpName(nullptr, 0, name), nyopER_INVALID_PARAM);
    EXPECT_EQ(nyopGetCustomizedOpName(info, 0, nullptr), nyopER_INVALID_PARAM);
    EXPECT_TRUE(logged(kError, "nyop: opInfo or opName is nullptr"));
    EXPECT_EQ(nyopGetCustomizedOpName(info, -1, name), nyopER_INVALID_PARAM);
    EXPECT_TRUE(logged(kError, "nyop: index must greater than or equal to zero"));
    EXPECT_EQ(nyopCreateCustomizedOp(nullptr, "op_add", &op), nyopER_INVALID_PARAM);
    EXPECT_EQ(nyopCreateCustomizedOp(info, nullptr, &op), nyopER_INVALID_PARAM);
    EXPECT_TRUE(logged(kError, "opInfo or opName is nullptr "));
    EXPECT_EQ(nyopCreateCustomizedOp(info, "op_add", nullptr), nyopER_INVALID_PARAM);
    EXPECT_EQ(nyopCreateCustomizedOp(info, "nope", &op), nyopER_INVALID_PARAM);
    EXPECT_EQ(op, nullptr);

    CustomizedOpCallback cb{};
    // A null op pointer and an op with a null inner handle give different codes:
    // nyopER_OPERATION_FAILED and nyopER_INVALID_PARAM.
    EXPECT_EQ(nyopSetCustomizedOpCfgCallback(nullptr, cb), nyopER_OPERATION_FAILED);
    EXPECT_TRUE(logged(kError, "nyopOp pointer is empty"));
    nyopOp empty{nullptr};
    EXPECT_EQ(nyopSetCustomizedOpCfgCallback(&empty, cb), nyopER_INVALID_PARAM);  // not issued by the library
    EXPECT_EQ(nyopSetCustomizedOpConfig(&empty, cfg, 4), nyopER_INVALID_PARAM);
    EXPECT_EQ(nyopSetCustomizedOpConfig(nullptr, cfg, 4), nyopER_INVALID_PARAM);
    EXPECT_TRUE(logged(kError, "nyopOp or config is empty"));

    ASSERT_EQ(nyopCreateCustomizedOp(info, "op_add", &op), 0u);
    EXPECT_EQ(nyopSetCustomizedOpConfig(op, nullptr, 4), nyopER_INVALID_PARAM);
    // A size of 0 is refused even with a valid op and buffer.
    EXPECT_EQ(nyopSetCustomizedOpConfig(op, cfg, 0), nyopER_INVALID_PARAM);
    EXPECT_TRUE(logged(kError, "configSize must greater than zero"));
    EXPECT_EQ(nyopDestroyOp(op), 0u);

    // Only a customized op takes a parameter block.
    nyopOp* copy = nullptr;
    // A built-in memory-copy op refuses a parameter block but does accept a callback record.
    ASSERT_EQ(nyopCreateOp(nyopOP_MEM_COPY_OP, &copy), 0u);
    EXPECT_EQ(nyopSetCustomizedOpConfig(copy, cfg, 4), nyopER_OPERATION_FAILED);
    EXPECT_TRUE(logged(kError, "this interface only support nyopOP_CUSTOMIZED_OP."));
    EXPECT_TRUE(logged(kError, "set customized op config failed"));
    EXPECT_EQ(nyopSetCustomizedOpCfgCallback(copy, cb), 0u);  // any op takes a record
    EXPECT_EQ(nyopDestroyOp(copy), 0u);

    EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
}

// Two threads destroying one registry at once: one frees it with its
// operator images, the other answers as a second destroy (the
// ThreadSanitizer build runs this too).
TEST_F(CustomizedApi, OneOfTwoDestroyersFreesTheRegistry) {
    // The baseline lets stream blocks left by earlier tests be ignored.
    const nysim::ZoneCounts baseline = nysim::liveBlocks();
    for (int round = 0; round < 50; ++round) {
        nyopCustomizedOpInfo* info = loadStandard();
        ASSERT_NE(info, nullptr);
        // Both threads destroy the same registry at once. Sorted, the codes must be exactly one
        // success and one nyopER_INVALID_PARAM, in every round.
        std::array<uint32_t, 2> codes = nys_test::onTwoThreadsAtOnce([&] { return nyopDestroyCustomizedOpInfo(info); });
        std::sort(codes.begin(), codes.end());
        ASSERT_EQ(codes, (std::array<uint32_t, 2>{0u, nyopER_INVALID_PARAM})) << "round " << round;
    }
    // The registries' operators are gone (the card keeps the image it loaded).
    EXPECT_EQ(nysim::liveBlocks().stream, baseline.stream);
    // One image, not fifty: each round loads the same file and finds the image already on the
    // card.
    EXPECT_EQ(nysim::liveBlocks().operatorImages, 1u);
    EXPECT_EQ(nysim::badFrees(), 0u);
}

}  // namespace
