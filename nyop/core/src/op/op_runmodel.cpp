// op_runmodel.cpp - graph run-model op.
#include "op/op_runmodel.h"

#include "op/nyop_op_factory.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

namespace {
constexpr int kRunModelOpKey = 2;
}  // namespace

RunModelOp::RunModelOp() : modelAddr_(0) {
    initConfigSizeList();
    propertiesSetterGetter();
}

RunModelOp::~RunModelOp() {}

const char* RunModelOp::name() { return "nyopRunModelOp"; }
int RunModelOp::typeId() { return RUN_MODEL; }
nyopOpType RunModelOp::opType() { return static_cast<nyopOpType>(kRunModelOpKey); }

void RunModelOp::propertiesSetterGetter() {
    // No default: the op counts as configured once the model is set.
    uint64Properties_.configAccessor(
        setter, "model_addr",
        [this](uint64_t& value) {
            modelAddr_ = value;
            return 0;
        },
        true);
    uint64Properties_.configAccessor(
        getter, "model_addr",
        [this](uint64_t& value) {
            value = modelAddr_;
            return 0;
        },
        true);
}

NYOP_REGISTER_OP(RunModelOp, kRunModelOpKey);

}  // namespace nyop
}  // namespace nyvex
