// Attribute protocol through the C API: conversions, shapes, status codes and
// the two log lines of every failure.
#include <cmath>
#include <cstdint>
#include <string>

#include "nyop_api.h"
#include "nyop_api_impl.h"
#include "test_support.h"
#include "utils.h"

namespace nyoptest {

NYOP_REGISTER_OP(ProbeOp, kProbeKey);

namespace {

// This is the shared ending of the second line each failed set logs. Failed scalar gets end with
// the same text; array gets end with it minus the final full stop.
const std::string kSetTail = "\": incorrect property name, value or data type.\n";

class AttrTest : public ProbeTest {
protected:
    // Logs are cleared after the base setup, so each test's log checks see only the lines its own
    // calls produce.
    void SetUp() override {
        ProbeTest::SetUp();
        nysim::clearLogs();
    }
};

TEST_F(AttrTest, ElementSetConvertsByDataType) {
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_int", nyopDT_INT, nyopPARAM_ELEMENT, 1920));
    EXPECT_EQ(1920, probe_->int_);
    // Values are narrowed to the store's width: 300 becomes 300 - 256 = 44, and 70000 below
    // becomes 70000 - 65536 = 4464.
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_u8", nyopDT_UINT_8, nyopPARAM_ELEMENT, 300));
    EXPECT_EQ(44, probe_->u8_);
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_u16", nyopDT_UINT_16, nyopPARAM_ELEMENT, 70000));
    EXPECT_EQ(4464, probe_->u16_);
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_u32", nyopDT_UINT_32, nyopPARAM_ELEMENT, 4000000000u));
    EXPECT_EQ(4000000000u, probe_->u32_);
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_u64", nyopDT_UINT_64, nyopPARAM_ELEMENT, uint64_t{0x123456789abcdef0}));
    EXPECT_EQ(uint64_t{0x123456789abcdef0}, probe_->u64_);
    // FLOAT and DOUBLE values arrive as a double and are stored at their own precision, so the
    // reads match 0.1f and 0.1 exactly.
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_float", nyopDT_FLOAT, nyopPARAM_ELEMENT, 0.1));
    EXPECT_EQ(0.1f, probe_->f_);
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_double", nyopDT_DOUBLE, nyopPARAM_ELEMENT, 0.1));
    EXPECT_EQ(0.1, probe_->d_);
    // FLOAT_16: half bits, taken as a signed 16-bit number, in the int store.
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_int", nyopDT_FLOAT_16, nyopPARAM_ELEMENT, 1.5));
    // 1.5 has the half bits 0x3E00 = 15872. Below, -2.0 has the bits 0xC000, which as a signed
    // 16-bit number is -16384, written to element 1.
    EXPECT_EQ(15872, probe_->int_);
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_arr", nyopDT_FLOAT_16, nyopPARAM_ARRAY, -2.0, 1));
    EXPECT_EQ(-16384, probe_->arr_[1]);
    EXPECT_TRUE(opLogs().empty());
}

TEST_F(AttrTest, ScalarGetWritesTheStoreWidth) {
    // Every store is seeded with a distinct nonzero value, so each read proves its own field and
    // width were copied out.
    probe_->u8_ = 7;
    probe_->u16_ = 65000;
    probe_->u32_ = 4000000000u;
    probe_->u64_ = 0xfedcba9876543210u;
    probe_->f_ = 2.5f;
    probe_->int_ = -5;
    // u8[1] is a sentinel and must still hold 0xAA afterwards.
    uint8_t u8[2] = {0, 0xAA};
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    float f = 0;
    int32_t i = 0;
    EXPECT_EQ(0u, nyopGetOpAttr(op_, "p_u8", nyopDT_UINT_8, &u8[0]));
    EXPECT_EQ(7, u8[0]);
    EXPECT_EQ(0xAA, u8[1]);  // exactly one byte written
    EXPECT_EQ(0u, nyopGetOpAttr(op_, "p_u16", nyopDT_UINT_16, &u16));
    EXPECT_EQ(0u, nyopGetOpAttr(op_, "p_u32", nyopDT_UINT_32, &u32));
    EXPECT_EQ(0u, nyopGetOpAttr(op_, "p_u64", nyopDT_UINT_64, &u64));
    EXPECT_EQ(0u, nyopGetOpAttr(op_, "p_float", nyopDT_FLOAT, &f));
    EXPECT_EQ(0u, nyopGetOpAttr(op_, "p_int", nyopDT_INT, &i));
    EXPECT_EQ(65000, u16);
    EXPECT_EQ(4000000000u, u32);
    EXPECT_EQ(0xfedcba9876543210u, u64);
    EXPECT_EQ(2.5f, f);
    EXPECT_EQ(-5, i);
}

TEST_F(AttrTest, ArrayTakesValueThenIndex) {
    // For arrays, the variadic arguments are the value and then the index. 11 goes to element 2
    // and 3u to element 0; both arrays have four elements that start at zero.
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_arr", nyopDT_INT, nyopPARAM_ARRAY, 11, 2));
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_uarr", nyopDT_UINT_32, nyopPARAM_ARRAY, 3u, 0));
    EXPECT_EQ((std::vector<int32_t>{0, 0, 11, 0}), probe_->arr_);
    EXPECT_EQ((std::vector<uint32_t>{3, 0, 0, 0}), probe_->uarr_);
    int32_t v = 0;
    EXPECT_EQ(0u, nyopGetOpAttrArray(op_, "p_arr", nyopDT_INT, 2, &v));
    EXPECT_EQ(11, v);
}

TEST_F(AttrTest, RejectedRequiredSetterStillCountsAsSet) {
    // Setting p_req is what makes the probe report all properties configured.
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_req", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u));
    probe_->int_ = 9;
    // The setter refuses -1: 200003, value unchanged, only the protocol line.
    EXPECT_EQ(200003u, nyopSetOpAttr(op_, "p_int", nyopDT_INT, nyopPARAM_ELEMENT, -1));
    EXPECT_EQ(9, probe_->int_);
    // Only the generic line is logged; no property-level line precedes it.
    EXPECT_EQ((std::vector<std::string>{"Failed to set op config \"p_int" + kSetTail}), opLogs());
    uint8_t configured = 0;
    // The earlier set of p_req still counts, and the refused p_int set does not undo it.
    EXPECT_EQ(0u, nyopGetOpAttr(op_, "is_all_properties_configured", nyopDT_UINT_8, &configured));
    EXPECT_EQ(1, configured);
}

TEST_F(AttrTest, ThrowingIndexedAccessorsFailAndLeaveTheNameUnset) {
    // Index 4 is one past the end of the four-element array. The accessor's error is logged first,
    // then the generic line.
    EXPECT_EQ(200003u, nyopSetOpAttr(op_, "p_arr", nyopDT_INT, nyopPARAM_ARRAY, 5, 4));
    auto errors = opLogs();
    ASSERT_EQ(2u, errors.size());
    // rfind at position 0 checks that the line starts with the prefix, leaving the error text
    // after it open. The set line uses ",error " while the get line uses ": error ".
    EXPECT_EQ(0u, errors[0].rfind("Failed to set value of property \"p_arr\",error ", 0)) << errors[0];
    EXPECT_EQ("Failed to set op config \"p_arr" + kSetTail, errors[1]);
    nysim::clearLogs();
    int32_t v = 123;
    // Index -1 is refused as well, and v keeps 123 because nothing is written on failure.
    EXPECT_EQ(200003u, nyopGetOpAttrArray(op_, "p_arr", nyopDT_INT, -1, &v));
    EXPECT_EQ(123, v);
    errors = opLogs();
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(0u, errors[0].rfind("Failed to get value of property \"p_arr\": error ", 0)) << errors[0];
    EXPECT_EQ("Failed to get op config \"p_arr\": incorrect property name, value or data type\n", errors[1]);
}

// One failing call. what labels the case in failure output, call runs it against the op, and texts
// lists the exact log lines expected, in order.
struct FailCase {
    const char* what;
    std::function<nyopErr(nyopOp*)> call;
    std::vector<std::string> texts;
};

TEST_F(AttrTest, EveryFailureLogsItsTextsAndReturnsInvalidParam) {
    const std::string noSetter =
        "Failed to set value of property \"p_int\": incorrect porperty name or value data type.\n";
    // Most failures log a specific line followed by the generic line, but a bad shape, the tensor
    // shape and null arguments log one line. A name belongs to one store and shape, so p_int set
    // as UINT_32 or as an array fails. Getters reject types 7 and 8, and array getters reject type
    // 2. p_req has no getter.
    const std::vector<FailCase> cases = {
        {"name in another store", [](nyopOp* op) { return nyopSetOpAttr(op, "p_int", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u); },
         {noSetter, "Failed to set op config \"p_int" + kSetTail}},
        {"unknown name", [](nyopOp* op) { return nyopSetOpAttr(op, "nope", nyopDT_INT, nyopPARAM_ELEMENT, 1); },
         {"Failed to set value of property \"nope\": incorrect porperty name or value data type.\n",
          "Failed to set op config \"nope" + kSetTail}},
        {"scalar name as array", [](nyopOp* op) { return nyopSetOpAttr(op, "p_int", nyopDT_INT, nyopPARAM_ARRAY, 1, 0); },
         {noSetter, "Failed to set op config \"p_int" + kSetTail}},
        {"setter data type 9", [](nyopOp* op) { return nyopSetOpAttr(op, "p_int", static_cast<nyopDataType>(9), nyopPARAM_ELEMENT, 1); },
         {"Failed to set op config: unsupported dataType 9.\n", "Failed to set op config \"p_int" + kSetTail}},
        {"setter data type 0", [](nyopOp* op) { return nyopSetOpAttr(op, "p_int", static_cast<nyopDataType>(0), nyopPARAM_ELEMENT, 1); },
         {"Failed to set op config: unsupported dataType 0.\n", "Failed to set op config \"p_int" + kSetTail}},
        {"setter shape 4", [](nyopOp* op) { return nyopSetOpAttr(op, "p_int", nyopDT_INT, static_cast<nyopParamType>(4)); },
         {"Bad param type 4\n"}},
        {"tensor shape", [](nyopOp* op) { return nyopSetOpAttr(op, "p_int", nyopDT_INT, nyopPARAM_TENSOR, nullptr); },
         {"can not find property \"p_int\"\n"}},
        {"getter FLOAT_16", [](nyopOp* op) { int32_t v; return nyopGetOpAttr(op, "p_int", nyopDT_FLOAT_16, &v); },
         {"Failed to get op config: unsupported dataType 7\n",
          "Failed to get op config \"p_int\": incorrect property name, value or data type.\n"}},
        {"getter DOUBLE", [](nyopOp* op) { double v; return nyopGetOpAttr(op, "p_double", nyopDT_DOUBLE, &v); },
         {"Failed to get op config: unsupported dataType 8\n",
          "Failed to get op config \"p_double\": incorrect property name, value or data type.\n"}},
        {"getter of a setter-only name", [](nyopOp* op) { uint32_t v; return nyopGetOpAttr(op, "p_req", nyopDT_UINT_32, &v); },
         {"Failed to get value of property \"p_req\": incorrect porperty name or value data type.\n",
          "Failed to get op config \"p_req\": incorrect property name, value or data type.\n"}},
        {"array getter UINT_8", [](nyopOp* op) { uint8_t v; return nyopGetOpAttrArray(op, "p_u8", nyopDT_UINT_8, 0, &v); },
         {"Failed to  get op config: unsupported dataType 2\n",
          "Failed to get op config \"p_u8\": incorrect property name, value or data type\n"}},
        {"array getter type 0", [](nyopOp* op) { int32_t v; return nyopGetOpAttrArray(op, "p_arr", static_cast<nyopDataType>(0), 0, &v); },
         {"Bad param type 0\n"}},
        {"array getter null value", [](nyopOp* op) { return nyopGetOpAttrArray(op, "p_arr", nyopDT_INT, 0, nullptr); },
         {"getOpConfigArray invalid parameters.\n"}},
        {"array getter null name", [](nyopOp* op) { int32_t v; return nyopGetOpAttrArray(op, nullptr, nyopDT_INT, 0, &v); },
         {"getOpConfigArray invalid parameters.\n"}},
        {"array read of a scalar name", [](nyopOp* op) { int32_t v; return nyopGetOpAttrArray(op, "p_int", nyopDT_INT, 0, &v); },
         {"Failed to get value of property \"p_int\": incorrect porperty name or value data type.\n",
          "Failed to get op config \"p_int\": incorrect property name, value or data type\n"}},
    };
    // Logs are cleared before each case, so each comparison covers that call alone.
    for (const auto& c : cases) {
        nysim::clearLogs();
        EXPECT_EQ(200003u, c.call(op_)) << c.what;
        EXPECT_EQ(c.texts, opLogs()) << c.what;
    }
    // None of the failing calls changed p_int, which stays at its initial 0.
    EXPECT_EQ(0, probe_->int_);
}

TEST_F(AttrTest, NullHandleNameOrValueIsRefused) {
    // A handle whose inner pointer is null must be refused just like a null handle.
    nyopOp empty{nullptr};
    uint32_t v = 5;
    const std::vector<std::function<nyopErr()>> calls = {
        [] { return nyopSetOpAttr(nullptr, "p_u32", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u); },
        [&] { return nyopSetOpAttr(&empty, "p_u32", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u); },
        [&] { return nyopSetOpAttr(op_, nullptr, nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u); },
        [&] { return nyopGetOpAttr(nullptr, "p_u32", nyopDT_UINT_32, &v); },
        [&] { return nyopGetOpAttr(&empty, "p_u32", nyopDT_UINT_32, &v); },
        [&] { return nyopGetOpAttr(op_, nullptr, nyopDT_UINT_32, &v); },
        [&] { return nyopGetOpAttr(op_, "p_u32", nyopDT_UINT_32, nullptr); },
        [&] { return nyopGetOpAttrArray(nullptr, "p_uarr", nyopDT_UINT_32, 0, &v); },
        [&] { return nyopGetOpAttrArray(&empty, "p_uarr", nyopDT_UINT_32, 0, &v); },
    };
    // Each refusal returns 200003 with exactly one log line. v still holds 5 afterwards, so no
    // getter wrote through it.
    for (size_t i = 0; i < calls.size(); ++i) {
        nysim::clearLogs();
        EXPECT_EQ(200003u, calls[i]()) << "call " << i;
        EXPECT_EQ(1u, opLogs().size()) << "call " << i;
    }
    EXPECT_EQ(5u, v);
}

}  // namespace
}  // namespace nyoptest
