// op_input.cpp - graph input op.
#include "op/op_input.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {

namespace {
// Serves as both the opType value and the factory registration key, so the two agree.
constexpr int kInputOpKey = 1;
constexpr uint32_t kDefaultInputCount = 1;
}  // namespace

// inputCount_ starts at 0 but ends at 1, because propertiesSetterGetter stores the default through
// the setter it installs.
InputOp::InputOp() : inputCount_(0) {
    initConfigSizeList();
    propertiesSetterGetter();
}

InputOp::~InputOp() {}

const char* InputOp::name() { return "nyopInputOp"; }
// A literal 1, not tied to kInputOpKey.
int InputOp::typeId() { return 1; }
nyopOpType InputOp::opType() { return static_cast<nyopOpType>(kInputOpKey); }

void InputOp::propertiesSetterGetter() {
    // Takes the place of the base getter of the same name.
    uint32Properties_.configAccessor(
        setter, "input_count",
        [this](uint32_t& value) {
            inputCount_ = value;
            return 0;
        },
        true);
    uint32Properties_.configAccessor(
        getter, "input_count",
        [this](uint32_t& value) {
            value = inputCount_;
            return 0;
        },
        true);
    // Runs the setter lambda installed above, which sets inputCount_ to 1.
    uint32Properties_.set("input_count", kDefaultInputCount);
}

NYOP_REGISTER_OP(InputOp, kInputOpKey);

}  // namespace nyop
}  // namespace nyvex
