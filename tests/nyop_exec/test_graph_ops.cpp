// Graph ops: identity, attributes, defaults and the half-precision values.
#include <cmath>
#include <cstring>

#include "exec_support.h"

using namespace nyexec_test;

class GraphOpTest : public ExecTest {
protected:
    // Creates the op for a raw key and records it in ops_ whether or not creation succeeded, so
    // TearDown later destroys each op a test made. A failed create is reported, but the test goes
    // on.
    nyopOp* create(int key) {
        nyopOp* op = nullptr;
        EXPECT_EQ(0u, nyopCreateOp(static_cast<nyopOpType>(key), &op));
        ops_.push_back(op);
        return op;
    }
    // Destroys the ops in creation order before the base fixture's teardown runs.
    void TearDown() override {
        for (nyopOp* op : ops_) nyopDestroyOp(op);
        ExecTest::TearDown();
    }
    // Reads one scalar attribute at the given data type. The value starts zeroed, so a failed read
    // both fails the expectation, which prints the attribute name, and returns 0.
    template <typename T>
    T get(nyopOp* op, const char* name, nyopDataType type) {
        T value{};
        EXPECT_EQ(0u, nyopGetOpAttr(op, name, type, &value)) << name;
        return value;
    }
    std::vector<nyopOp*> ops_;
};

namespace {

// One expected identity. key is the raw op type passed to nyopCreateOp and echoed back by op_type.
// name is compared with the text the name attribute points at. typeId is compared with type_id.
struct Identity {
    int key;
    const char* name;
    int typeId;
};

}  // namespace

TEST_F(GraphOpTest, Identities) {
    // Keys 1, 2 and 10 carry type ids 1, 20000 and 1200. The last two equal RUN_MODEL and
    // TENSOR_COPY, which the records tests check.
    for (const Identity& id : {Identity{1, "nyopInputOp", 1}, Identity{2, "nyopRunModelOp", 20000},
                               Identity{10, "nyopCopyMem", 1200}}) {
        nyopOp* op = create(id.key);
        // The name attribute is a 64-bit value holding the address of a C string. It is cast back
        // to a pointer so the text can be compared.
        EXPECT_STREQ(id.name, reinterpret_cast<const char*>(get<uint64_t>(op, "name", nyopDT_UINT_64)));
        EXPECT_EQ(id.typeId, get<int32_t>(op, "type_id", nyopDT_INT));
        EXPECT_EQ(static_cast<uint32_t>(id.key), get<uint32_t>(op, "op_type", nyopDT_UINT_32));
        EXPECT_EQ(1u, get<uint32_t>(op, "config_count", nyopDT_UINT_32));
        EXPECT_EQ(0u, get<uint32_t>(op, "output_count", nyopDT_UINT_32));
        EXPECT_EQ(0u, get<uint32_t>(op, "buffer_count", nyopDT_UINT_32));
        EXPECT_EQ(0u, get<uint8_t>(op, "is_runmodel_input", nyopDT_UINT_8));
        // Seeded with 7 so the check below shows the getter really wrote 0 rather than leaving the
        // seed in place.
        uint32_t size = 7;
        EXPECT_EQ(0u, nyopGetOpAttrArray(op, "input_size", nyopDT_UINT_32, 0, &size));
        EXPECT_EQ(0u, size);
        uint64_t shape = 0;
        // A fresh op has no output shape, so even index 0 fails with 200003.
        EXPECT_EQ(200003u, nyopGetOpAttrArray(op, "output_shape", nyopDT_UINT_64, 0, &shape));
        // No records: "update_config_list" fails and nothing is uploaded.
        EXPECT_EQ(200003u, nyopSetOpAttr(op, "update_config_list", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u));
        EXPECT_EQ(200003u, nyopGetOpAttrArray(op, "config_address", nyopDT_UINT_64, 0, &shape));
        // No simulated device block stays live, since the failed update uploaded nothing.
        EXPECT_EQ(0u, nysim::liveBlocks().total());
    }
}

TEST_F(GraphOpTest, InputOpCount) {
    nyopOp* op = create(1);
    EXPECT_EQ(1u, get<uint8_t>(op, "is_all_properties_configured", nyopDT_UINT_8));
    // The attribute replaces the base getter; the operation still answers 0.
    EXPECT_EQ(1u, get<uint32_t>(op, "input_count", nyopDT_UINT_32));
    EXPECT_EQ(0u, op->ptr_->inputCount());
    // Setting input_count changes only what the attribute reports, and 8 reads back exactly.
    EXPECT_EQ(0u, nyopSetOpAttr(op, "input_count", nyopDT_UINT_32, nyopPARAM_ELEMENT, 8u));
    EXPECT_EQ(8u, get<uint32_t>(op, "input_count", nyopDT_UINT_32));
}

TEST_F(GraphOpTest, RunModelAddress) {
    nyopOp* op = create(2);
    // This op starts unconfigured, and setting model_addr flips is_all_properties_configured to 1.
    EXPECT_EQ(0u, get<uint8_t>(op, "is_all_properties_configured", nyopDT_UINT_8));
    EXPECT_EQ(0u, get<uint64_t>(op, "model_addr", nyopDT_UINT_64));  // starts at 0
    const uint64_t model = 0xfedcba9876543210ull;
    EXPECT_EQ(0u, nyopSetOpAttr(op, "model_addr", nyopDT_UINT_64, nyopPARAM_ELEMENT, model));
    EXPECT_EQ(model, get<uint64_t>(op, "model_addr", nyopDT_UINT_64));
    EXPECT_EQ(1u, get<uint8_t>(op, "is_all_properties_configured", nyopDT_UINT_8));
    uint32_t narrow = 0;
    // A 64-bit attribute cannot be read at a narrower width. The mismatch fails with 200003
    // instead of truncating.
    EXPECT_EQ(200003u, nyopGetOpAttr(op, "model_addr", nyopDT_UINT_32, &narrow));
}

TEST_F(GraphOpTest, CopyMemDefaults) {
    nyopOp* op = create(10);
    EXPECT_EQ(1u, get<uint8_t>(op, "is_all_properties_configured", nyopDT_UINT_8));
    // All four flags default to 1 and are read as 32-bit ints.
    for (const char* flag : {"do_detensor", "do_norm", "do_quant", "round_mode"}) {
        EXPECT_EQ(1, get<int32_t>(op, flag, nyopDT_INT)) << flag;
    }
    EXPECT_EQ(255.0f, get<float>(op, "quant_scale", nyopDT_FLOAT));
    EXPECT_EQ(0u, get<uint16_t>(op, "quant_min", nyopDT_UINT_16));
    EXPECT_EQ(255u, get<uint16_t>(op, "quant_max", nyopDT_UINT_16));

    const char* names[] = {"mean0", "mean1", "mean2", "std0", "std1", "std2"};
    // Each default is a half-precision rounding; for example, 0.485 is held as 0.485107421875.
    // Both the _pre and the _next sets start with these same six values.
    const double values[] = {0.485107421875, 0.4560546875, 0.406005859375,
                             0.22900390625,  0.2239990234375, 0.2249755859375};
    for (const char* suffix : {"_pre", "_next"}) {
        for (int i = 0; i < 6; ++i) {
            const std::string name = std::string(names[i]) + suffix;
            EXPECT_EQ(static_cast<float>(values[i]), get<float>(op, name.c_str(), nyopDT_FLOAT)) << name;
        }
    }
}

TEST_F(GraphOpTest, CopyMemSetters) {
    nyopOp* op = create(10);
    // These fields keep only the low byte: 256 is stored as 0, and 0x103 for round_mode below
    // reads back as 3.
    EXPECT_EQ(0u, nyopSetOpAttr(op, "do_norm", nyopDT_INT, nyopPARAM_ELEMENT, 256));
    EXPECT_EQ(0, get<int32_t>(op, "do_norm", nyopDT_INT));
    EXPECT_EQ(0u, nyopSetOpAttr(op, "round_mode", nyopDT_INT, nyopPARAM_ELEMENT, 0x103));
    EXPECT_EQ(3, get<int32_t>(op, "round_mode", nyopDT_INT));
    // Mean and std values pass through half precision, so 0.1 becomes 0.0999755859375. quant_scale
    // below keeps full float precision and reads back as 0.1f.
    EXPECT_EQ(0u, nyopSetOpAttr(op, "mean1_next", nyopDT_FLOAT, nyopPARAM_ELEMENT, 0.1));
    EXPECT_EQ(0.0999755859375f, get<float>(op, "mean1_next", nyopDT_FLOAT));
    EXPECT_EQ(0.4560546875f, get<float>(op, "mean1_pre", nyopDT_FLOAT));  // the other set is untouched
    EXPECT_EQ(0u, nyopSetOpAttr(op, "quant_scale", nyopDT_FLOAT, nyopPARAM_ELEMENT, 0.1));
    EXPECT_EQ(0.1f, get<float>(op, "quant_scale", nyopDT_FLOAT));
    // quant_min is a full 16-bit field, so 0xff80 survives unchanged.
    EXPECT_EQ(0u, nyopSetOpAttr(op, "quant_min", nyopDT_UINT_16, nyopPARAM_ELEMENT, 0xff80));
    EXPECT_EQ(0xff80u, get<uint16_t>(op, "quant_min", nyopDT_UINT_16));

    // Reading at a data type other than the attribute's own, or setting an unknown name, fails
    // with 200003.
    int32_t wrong = 0;
    EXPECT_EQ(200003u, nyopGetOpAttr(op, "quant_min", nyopDT_INT, &wrong));
    EXPECT_EQ(200003u, nyopGetOpAttr(op, "mean0_pre", nyopDT_INT, &wrong));
    EXPECT_EQ(200003u, nyopSetOpAttr(op, "no_such_name", nyopDT_INT, nyopPARAM_ELEMENT, 1));
}
