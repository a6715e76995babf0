// A model's pre-process configuration: the DSP op records of the card turned
// into scale factors, tensor types and device copies, checked with the
// card's block counts; the half-float conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model_preop.h"
#include "model_test_support.h"

namespace {

using namespace nys_test;
using nyvex::nyrt::float_to_half;
using nyvex::nyrt::IModel;

// Each test writes its own static model, gives its instances chosen DSP op records on the
// simulated card, and reads back what a load made of them: scale factors, tensor types and the
// device addresses of the copied records, counted against the card's stream blocks.
class PreOpConfig : public ModelTest {
protected:
    // A static model of `spec` whose instances answer `records` (num records).
    nyrtModel* modelWithRecords(const ModelSpec& spec, const std::vector<uint8_t>& records, uint32_t num,
                                const std::string& prefix = "p") {
        const ModelDir::Files f = dir.writeModel(prefix, spec);
        const std::string id = staticId(f);
        // The records are registered before the create call, under the key this model's instances
        // look up; the rows pass distinct prefixes so each writes its own model files.
        nysim::setDspRecords(id + ":0:" + id, records, num);
        nyrtModel* model = nullptr;
        EXPECT_EQ(create(f, &model), 0u);
        return model;
    }

    // What a loaded model reports of its pre-process configuration: half-float scale factors and
    // tensor types by index, and one device address per copied record.
    struct Config {
        std::vector<uint16_t> scales, types;
        std::vector<uint64_t> addresses;
    };
    static Config configOf(nyrtModel* model) {
        Config c;
        IModel* m = object(model);
        uint16_t v = 0;
        // Reads indices from 0 up until the getter answers false, so the vectors hold exactly as
        // many entries as the model reports.
        for (int32_t i = 0; m->getPreOpCfgScaleFactorByIndex(i, v); ++i) c.scales.push_back(v);
        for (int32_t i = 0; m->getPreOpCfgTensorTypeByIndex(i, v); ++i) c.types.push_back(v);
        EXPECT_TRUE(m->getPreOpCfgAddrList(c.addresses));
        // Seeded with one entry so that the check below proves the getter empties the list rather
        // than leaving it untouched.
        std::vector<std::vector<uint16_t>> extra = {{1}};
        EXPECT_TRUE(m->getPreOpCfgExtraMeanStdValues(extra));
        EXPECT_TRUE(extra.empty());
        return c;
    }
};

// Joins records end to end into one buffer; setDspRecords takes that buffer together with a
// separate record count.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(PreOpConfig, RecordsBecomeScaleFactorsAndTensorTypes) {
    using nysim::dspAddr;
    using nysim::dspCommonRecord;
    using nysim::dspQuantRecord;
    using nysim::quantAddr;
    struct Row {
        const char* name;
        std::string inputType;
        std::vector<std::vector<uint8_t>> records;
        std::vector<uint16_t> scales, types;
    };
    // Scales are half-float bit patterns of the quantisation values (0.5 gives 0x3800, 1.0 gives
    // 0x3C00, -2.0 gives 0xC000). With no records, the single type follows the first input's
    // dtype: float32 0, uint8 1, float16 3. Common records yield no scale, and a precision the
    // mapping does not know, as dspAddr(7), yields type 0 while its scale still converts.
    const Row rows[] = {
        {"none, float32 input", "float32", {}, {}, {0}},
        {"none, uint8 input", "uint8", {}, {}, {1}},
        {"none, float16 input", "float16", {}, {}, {3}},
        {"255/197", "float32", {dspQuantRecord(255, 197, {dspAddr(1)}, {quantAddr(true, 0.5f)})}, {0x3800}, {1}},
        {"202 two outputs", "float32",
         {dspQuantRecord(202, 0, {dspAddr(1), dspAddr(0)}, {quantAddr(true, 1.0f), quantAddr(true, -2.0f)})},
         {0x3C00, 0xC000}, {2, 4}},
        {"is_quant 0", "float32", {dspQuantRecord(197, 0, {dspAddr(0)}, {quantAddr(false, 3.0f)})}, {0}, {3}},
        {"unknown precision", "float32", {dspQuantRecord(205, 0, {dspAddr(7)}, {quantAddr(true, 1.0f)})}, {0x3C00}, {0}},
        {"copied only", "uint8",
         {dspCommonRecord(196), dspCommonRecord(198, 0, 8), dspCommonRecord(199, 0, 3), dspCommonRecord(255, 203)},
         {}, {1}},
        {"mixed", "uint8",
         {dspCommonRecord(196, 0, 5), dspQuantRecord(195, 0, {dspAddr(0)}, {quantAddr(true, 0.5f)}),
          dspQuantRecord(201, 0, {dspAddr(1)}, {quantAddr(true, 1.0f)})},
         {0x3800, 0x3C00}, {4, 2}},
    };
    // Numbers the model prefixes, one per row.
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModelSpec spec = twoInputModel();
        spec.inputs[0].dtype = row.inputType;
        std::vector<uint8_t> bytes;
        for (const auto& r : row.records) bytes.insert(bytes.end(), r.begin(), r.end());
        // Baseline for two checks: one stream block per record after the load, and none left after
        // destroy.
        const uint64_t streamBefore = nysim::liveBlocks().stream;
        nyrtModel* model = modelWithRecords(spec, bytes, static_cast<uint32_t>(row.records.size()),
                                            "p" + std::to_string(n++));
        uint16_t v = 0;
        // Records are read only by a load, and the first load happens at the batch setting below,
        // so nothing is reported yet.
        EXPECT_FALSE(object(model)->getPreOpCfgTensorTypeByIndex(0, v));  // not loaded yet
        uint32_t batch = 2;
        ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u) << ::testing::PrintToString(rtLogs());
        const Config c = configOf(model);
        EXPECT_EQ(c.scales, row.scales);
        EXPECT_EQ(c.types, row.types);
        // A negative index is refused like one past the end.
        EXPECT_FALSE(object(model)->getPreOpCfgTensorTypeByIndex(-1, v));
        // Every record is copied to its own stream block.
        ASSERT_EQ(c.addresses.size(), row.records.size());
        EXPECT_EQ(nysim::liveBlocks().stream, streamBefore + row.records.size());
        for (size_t i = 0; i < row.records.size(); ++i) {
            std::vector<uint8_t> onDevice(row.records[i].size());
            // Each device block holds its record byte for byte, in record order.
            ASSERT_TRUE(nysim::readDevice(0, c.addresses[i], onDevice.data(), onDevice.size()));
            EXPECT_EQ(onDevice, row.records[i]);
        }
        destroy(model);
        EXPECT_EQ(nysim::liveBlocks().stream, streamBefore);
    }
}

TEST_F(PreOpConfig, MalformedRecordsFailTheLoad) {
    using nysim::dspAddr;
    using nysim::dspQuantRecord;
    using nysim::quantAddr;
    // Overwrites the 4 bytes at offset 4, the record's length field, leaving the rest of the
    // record as built.
    auto withLen = [](std::vector<uint8_t> r, uint32_t len) {
        std::memcpy(r.data() + 4, &len, 4);
        return r;
    };
    auto withField = [](std::vector<uint8_t> r, size_t offset, uint32_t value) {
        std::memcpy(r.data() + offset, &value, 4);
        return r;
    };
    const std::vector<uint8_t> good = dspQuantRecord(197, 0, {dspAddr(1)}, {quantAddr(true, 1.0f)});
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t num;
        uint32_t bad;
    };
    // The last column is the index of the first record the load refuses: in "outputs past len" the
    // first record is good and the damaged copy after it is record 1.
    const Row rows[] = {
        {"len below the head", withLen(nysim::dspCommonRecord(196, 0, 8), 20), 1, 0},
        {"len below the quant head", withLen(nysim::dspCommonRecord(197, 0, 8), 24), 1, 0},
        {"outputs past len", concat({good, withField(good, 16, 3)}), 2, 1},
        {"output offset past len", withField(good, 20, 0xFFFFFFF0u), 1, 0},
        {"quant offset past len", withField(good, 24, static_cast<uint32_t>(good.size()) - 8), 1, 0},
        {"quants missing", dspQuantRecord(202, 0, {dspAddr(1), dspAddr(0)}, {quantAddr(true, 1.0f)}), 1, 0},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t streamBefore = nysim::liveBlocks().stream;
        const ModelDir::Files f = dir.writeModel("bad" + std::to_string(n++), twoInputModel());
        const std::string id = staticId(f);
        nysim::setDspRecords(id + ":0:" + id, row.bytes, row.num);
        nyrtModel* model = nullptr;
        ASSERT_EQ(create(f, &model), 0u);
        nysim::clearLogs();
        uint32_t batch = 3;
        // The load fails as a whole and leaves the caller's batch value as it was.
        EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 301005u);
        EXPECT_EQ(batch, 3u);
        EXPECT_EQ(rtLogs(), std::vector<std::string>{"Invalid DSP op record " + std::to_string(row.bad) + " of model " +
                                                     id + ".\n"});
        uint64_t address = 0;
        // No load is in force, so the model has no address to report.
        EXPECT_EQ(nyrtGetModelAddress(model, &address), 301005u);
        destroy(model);
        // Blocks taken for the good records before the damaged one are freed by the time the model
        // is destroyed.
        EXPECT_EQ(nysim::liveBlocks().stream, streamBefore);
    }
}

TEST_F(PreOpConfig, DeviceFailuresAndReloads) {
    const std::vector<uint8_t> records =
        concat({nysim::dspCommonRecord(196), nysim::dspQuantRecord(197, 0, {nysim::dspAddr(1)}, {nysim::quantAddr(true, 2.0f)})});
    nyrtModel* model = modelWithRecords(twoInputModel(), records, 2);
    const uint64_t streamBefore = nysim::liveBlocks().stream;
    struct Row {
        const char* function;
        uint32_t nth;
        std::string message;
    };
    // nth picks which call fails: for the stream allocation and the copy it is the second call, so
    // the first record's block already exists when the load fails.
    const Row rows[] = {
        {"nydevrt_model_addr", 1, "Failed to get model address for model "},
        {"nydevrt_get_vdsp_ops", 1, "Failed to get the config of pre-process Ops of model: "},
        {"nydevrt_malloc_stream", 2, "Failed to malloc stream memory for the config of pre-process Op of model. Error code is 7003\n"},
        {"nydevrt_memcpy", 2, "Failed to copy the config of pre-process Op of model from host to device. Error code is 7003\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        nysim::failCall(row.function, row.nth, 7003);
        nysim::clearLogs();
        uint32_t batch = 2;
        EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 301005u);
        const std::vector<std::string> logs = rtLogs();
        ASSERT_EQ(logs.size(), 1u);
        // rfind at position 0 checks that the single log line starts with the message; the text
        // after it (model name, code) is not compared.
        EXPECT_EQ(logs[0].rfind(row.message, 0), 0u) << logs[0];
        nysim::clearFaults();
    }
    // Blocks of a failed load stay with the model until the next load.
    uint32_t batch = 2;
    ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    // The blocks of the failed loads were freed by this load, which leaves exactly two, one per
    // record.
    EXPECT_EQ(nysim::liveBlocks().stream, streamBefore + 2);
    // 0x4000 is the half-float of the quant record's 2.0.
    EXPECT_EQ(configOf(model).scales, std::vector<uint16_t>{0x4000});
    // A reload frees the first load's blocks before copying anew.
    batch = 3;
    ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    // The reload frees its two blocks before copying, so the count does not grow.
    EXPECT_EQ(nysim::liveBlocks().stream, streamBefore + 2);
    EXPECT_EQ(configOf(model).types, std::vector<uint16_t>{1});
    destroy(model);
    EXPECT_EQ(nysim::liveBlocks().stream, streamBefore);
}

// A reset of the device releases the blocks of a model's pre-process
// configuration, and the card may hand their addresses to anyone since:
// neither the model's destruction nor its next load frees any of them (no
// ERROR, no bad free). The load after the reset copies the configuration
// anew, and the destruction frees those blocks, each once.
TEST_F(PreOpConfig, AResetReleasesThePreProcessBlocks) {
    const std::vector<uint8_t> records =
        concat({nysim::dspCommonRecord(196), nysim::dspQuantRecord(197, 0, {nysim::dspAddr(1)}, {nysim::quantAddr(true, 2.0f)})});
    // Counts stream frees recorded in the journal since it was last cleared.
    auto frees = [] {
        size_t n = 0;
        for (const std::string& call : nysim::journalNames()) n += call == "nydevrt_free_stream" ? 1 : 0;
        return n;
    };
    for (const bool loadAgain : {false, true}) {
        SCOPED_TRACE(loadAgain ? "loaded again after the reset, then destroyed" : "destroyed after the reset");
        const uint64_t badBefore = nysim::badFrees();
        nyrtModel* model = modelWithRecords(twoInputModel(), records, 2, loadAgain ? "again" : "once");
        uint32_t batch = 2;
        ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
        ASSERT_EQ(configOf(model).addresses.size(), 2u);
        ASSERT_EQ(nybaseResetDevice(0), 0u);
        // Cleared after the reset, so only frees made by the later reload or destroy are counted.
        nysim::clearJournal();
        nysim::clearLogs();
        size_t fresh = 0;
        if (loadAgain) {
            batch = 3;
            ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
            // The reload frees none of the blocks the reset already released.
            EXPECT_EQ(frees(), 0u);
            EXPECT_EQ(configOf(model).scales, std::vector<uint16_t>{0x4000});
            fresh = configOf(model).addresses.size();
            EXPECT_EQ(fresh, 2u);
        }
        const uint64_t streamBefore = nysim::liveBlocks().stream;
        destroy(model);
        // The destroy frees only blocks copied after the reset: none when the model was not loaded
        // again, two otherwise.
        EXPECT_EQ(frees(), fresh);
        EXPECT_EQ(nysim::liveBlocks().stream, streamBefore - fresh);
        // No free hits an address the model no longer owns.
        EXPECT_EQ(nysim::badFrees(), badBefore);
        EXPECT_EQ(rtLogs(), std::vector<std::string>{});
    }
}

TEST(FloatToHalf, Table) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float value;
        uint16_t half;
    };
    // 65504 is the largest finite half (0x7BFF) and 65520 rounds up to 0x7C00, while larger values
    // and infinity give 0x7FFF, with the sign kept for negatives. 6.1035156e-05 is 2^-14, the
    // smallest normal half (0x0400), 5.9604645e-08 is 2^-24, the smallest subnormal (0x0001), and
    // 1e-9 falls to zero.
    const Row rows[] = {
        {1.0f, 0x3C00}, {0.5f, 0x3800},     {-2.0f, 0xC000},   {0.0f, 0x0000},    {-0.0f, 0x8000},
        {65504.0f, 0x7BFF}, {65520.0f, 0x7C00}, {-65520.0f, 0xFC00}, {131039.0f, 0x7FFF}, {131040.0f, 0x7FFF},
        {inf, 0x7FFF},  {-inf, 0xFFFF},    {0.1f, 0x2E66},    {6.1035156e-05f, 0x0400}, {5.9604645e-08f, 0x0001},
        {1e-9f, 0x0000}, {3.0f, 0x4200},
    };
    for (const Row& row : rows) EXPECT_EQ(float_to_half(row.value), row.half) << row.value;
}

// Each argument takes 0 or 1: the four pairs give types 1 to 4, and a value outside 0 and 1 in
// either argument gives 0.
TEST(DspTensorTypes, Mapping) {
    using nyvex::nyrt::mapDspTensorType2NyrtTensorizationType;
    EXPECT_EQ(mapDspTensorType2NyrtTensorizationType(1, 0), 1);
    EXPECT_EQ(mapDspTensorType2NyrtTensorizationType(1, 1), 2);
    EXPECT_EQ(mapDspTensorType2NyrtTensorizationType(0, 0), 3);
    EXPECT_EQ(mapDspTensorType2NyrtTensorizationType(0, 1), 4);
    EXPECT_EQ(mapDspTensorType2NyrtTensorizationType(2, 0), 0);
    EXPECT_EQ(mapDspTensorType2NyrtTensorizationType(1, 2), 0);
}

}  // namespace
