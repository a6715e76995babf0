// Data-type texts of the graph runtime and their tensorization types.

#include <gtest/gtest.h>

#include <string>

#include "nys_runtime_support.h"
#include "nys_test_support.h"
#include "tvm_model_runtime/tvm_model_runtime_api.h"

namespace {

using nyvex::nyrt::mapDLDataType2NyrtTensorizationType;
using nyvex::nyrt::str_to_dltype;

class DataTypeTest : public nys_test::CardTest {};

TEST_F(DataTypeTest, Texts) {
    struct Case {
        const char* text;
        int code, bits, lanes;
        bool logged;
    };
    const Case cases[] = {
        {"", 3, 0, 0, false},
        {"int8", 0, 8, 1, false},
        {"int", 0, 32, 1, false},
        {"uint1", 1, 1, 1, false},
        {"float16", 2, 16, 1, false},
        {"float32x4", 2, 32, 4, false},
        {"handle", 3, 64, 1, false},
        {"bool", 1, 1, 1, false},
        {"bfloat16", 4, 16, 1, false},
        {"int256", 0, 32, 1, false},    // 256 truncates to 0: the default bits stay
        {"float16x", 2, 16, 0, false},  // reading stops at the end: not reported
        {"int8y", 0, 8, 1, true},
        {"uint8x4x", 1, 8, 4, true},
        {"complex64", 3, 32, 1, true},  // no prefix: type code 3, one record
        {"16", 3, 16, 1, true},
    };
    // Each row is parsed on its own, and the expected type code, bit width and lane count are
    // compared field by field with the text attached, so a failing row names itself.
    for (const Case& c : cases) {
        // Clearing first makes the log check below see only the records of this one parse.
        nysim::clearLogs();
        const DLDataType t = str_to_dltype(c.text);
        EXPECT_EQ(t.code, c.code) << c.text;
        EXPECT_EQ(t.bits, c.bits) << c.text;
        EXPECT_EQ(t.lanes, c.lanes) << c.text;
        const std::vector<std::string> logs = nys_test::rtLogs();
        if (c.logged) {
            // A reported text leaves exactly one record, "unknown type " plus the text and a
            // newline; two records or a missing newline fail too.
            EXPECT_EQ(logs, std::vector<std::string>{std::string("unknown type ") + c.text + "\n"}) << c.text;
        } else {
            EXPECT_TRUE(logs.empty()) << c.text;
        }
    }
}

// In this table, only code 1 with 8 bits gives 1 and code 2 with 16 bits gives 3; every other row
// gives 0.
TEST(TensorizationType, FromDataType) {
    struct Case {
        DLDataType type;
        uint16_t tensorization;
    };
    const Case cases[] = {
        {{1, 8, 1}, 1}, {{1, 8, 4}, 1},  // lanes are not looked at
        {{2, 16, 1}, 3}, {{2, 16, 2}, 3}, {{2, 32, 1}, 0}, {{0, 8, 1}, 0}, {{1, 16, 1}, 0}, {{4, 16, 1}, 0},
    };
    for (const Case& c : cases) {
        // DLPack's code and bits are 8-bit fields, so they are cast to int to print as numbers,
        // not characters.
        EXPECT_EQ(mapDLDataType2NyrtTensorizationType(c.type), c.tensorization)
            << int(c.type.code) << "/" << int(c.type.bits) << "/" << c.type.lanes;
    }
}

}  // namespace
