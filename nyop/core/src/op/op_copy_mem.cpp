// op_copy_mem.cpp - graph copy-memory op.
#include "op/op_copy_mem.h"

#include <cstring>
#include <string>

#include "op/nyop_op_factory.h"
#include "utils.h"

namespace nyvex {
namespace nyop {

namespace {

// Flag attributes (int, low 8 bits stored).
struct FlagAttr {
    const char* name;
    // A member pointer, so one loop can register all three flags.
    uint8_t CopyMemOp::*field;
};

// Mean/std attributes (float, stored as half bits).
struct HalfAttr {
    const char* name;
    uint16_t mean_std_t::*field;
    // The default is passed to AsFloat when it is registered.
    uint32_t defaultBits;  // single-precision pattern of the default
};

// The six values of one mean/std set, in registration order.
constexpr HalfAttr kMeanStd[] = {
    {"mean0", &mean_std_t::meanr, 0x3EF85FF2u}, {"mean1", &mean_std_t::meang, 0x3EE9800Au},
    {"mean2", &mean_std_t::meanb, 0x3ECFE005u}, {"std0", &mean_std_t::stdr, 0x3E6A8006u},
    {"std1", &mean_std_t::stdg, 0x3E655FFEu},   {"std2", &mean_std_t::stdb, 0x3E66601Cu},
};

constexpr int32_t kDefaultFlag = 1;
constexpr int32_t kDefaultRoundMode = ROUND_MODE_TOWARDS_ZERO;
constexpr float kDefaultQuantScale = 255.0f;
constexpr uint16_t kDefaultQuantMin = 0;
constexpr uint16_t kDefaultQuantMax = 255;

}  // namespace

// The records are zeroed first so that fields with no property reach the device as zeros. The
// defaults are then applied by propertiesSetterGetter.
CopyMemOp::CopyMemOp() : doDeTensor_(0), doNorm_(0), doQuant_(0) {
    std::memset(&quantCfg_, 0, sizeof(quantCfg_));
    std::memset(&meanStdPre_, 0, sizeof(meanStdPre_));
    std::memset(&meanStdNext_, 0, sizeof(meanStdNext_));
    initConfigSizeList();
    propertiesSetterGetter();
}

CopyMemOp::~CopyMemOp() {}

const char* CopyMemOp::name() { return "nyopCopyMem"; }
int CopyMemOp::typeId() { return COPY_MEM; }
nyopOpType CopyMemOp::opType() { return nyopOP_MEM_COPY_OP; }

void CopyMemOp::propertiesSetterGetter() {
    // Each attribute: a required setter and a getter, then its default.
    const FlagAttr flags[] = {
        {"do_detensor", &CopyMemOp::doDeTensor_},
        {"do_norm", &CopyMemOp::doNorm_},
        {"do_quant", &CopyMemOp::doQuant_},
    };
    // Each of do_detensor, do_norm and do_quant gets a required setter and getter, then the
    // default 1.
    for (const FlagAttr& attr : flags) {
        uint8_t CopyMemOp::*field = attr.field;
        intProperties_.configAccessor(
            setter, attr.name,
            [this, field](int32_t& value) {
                // Only the low 8 bits are kept: 0x1FF is stored as 0xFF, and -1 as 0xFF, which the
                // getter reads back as 255.
                this->*field = static_cast<uint8_t>(value & 0xff);
                return 0;
            },
            true);
        intProperties_.configAccessor(
            getter, attr.name,
            [this, field](int32_t& value) {
                value = this->*field;
                return 0;
            },
            true);
        intProperties_.set(attr.name, kDefaultFlag);
    }

    const struct {
        const char* suffix;
        mean_std_t CopyMemOp::*record;
    } sets[] = {{"_pre", &CopyMemOp::meanStdPre_}, {"_next", &CopyMemOp::meanStdNext_}};
    // This yields twelve properties, such as mean0_pre or std2_next. Each writes one
    // half-precision field of meanStdPre_ or meanStdNext_.
    for (const auto& set : sets) {
        mean_std_t CopyMemOp::*record = set.record;
        for (const HalfAttr& attr : kMeanStd) {
            const std::string name = std::string(attr.name) + set.suffix;
            uint16_t mean_std_t::*field = attr.field;
            floatProperties_.configAccessor(
                setter, name,
                [this, record, field](float& value) {
                    (this->*record).*field = float2half(value);
                    return 0;
                },
                true);
            floatProperties_.configAccessor(
                getter, name,
                [this, record, field](float& value) {
                    value = half2float((this->*record).*field);
                    return 0;
                },
                true);
            floatProperties_.set(name, AsFloat(attr.defaultBits));
        }
    }

    // round_mode keeps the low 8 bits, like the flags.
    intProperties_.configAccessor(
        setter, "round_mode",
        [this](int32_t& value) {
            quantCfg_.round_mode = static_cast<uint8_t>(value & 0xff);
            return 0;
        },
        true);
    intProperties_.configAccessor(
        getter, "round_mode",
        [this](int32_t& value) {
            value = quantCfg_.round_mode;
            return 0;
        },
        true);
    intProperties_.set("round_mode", kDefaultRoundMode);

    floatProperties_.configAccessor(
        setter, "quant_scale",
        [this](float& value) {
            // quant_scale is stored as a plain float, with no half conversion.
            quantCfg_.quant_scale = value;
            return 0;
        },
        true);
    floatProperties_.configAccessor(
        getter, "quant_scale",
        [this](float& value) {
            value = quantCfg_.quant_scale;
            return 0;
        },
        true);
    floatProperties_.set("quant_scale", kDefaultQuantScale);

    // The 16 bits go into the signed fields unchanged.
    const struct {
        const char* name;
        int16_t quant_config_t::*field;
        uint16_t defaultValue;
    } clamps[] = {{"quant_min", &quant_config_t::quant_min, kDefaultQuantMin},
                  {"quant_max", &quant_config_t::quant_max, kDefaultQuantMax}};
    // quant_min and quant_max are uint16 properties over int16 fields.
    for (const auto& clamp : clamps) {
        int16_t quant_config_t::*field = clamp.field;
        uint16Properties_.configAccessor(
            setter, clamp.name,
            [this, field](uint16_t& value) {
                // The bits are copied unchanged, so a set of 65535 leaves -1 in the signed field,
                // and the getter returns 65535 again.
                std::memcpy(&(quantCfg_.*field), &value, sizeof(value));
                return 0;
            },
            true);
        uint16Properties_.configAccessor(
            getter, clamp.name,
            [this, field](uint16_t& value) {
                std::memcpy(&value, &(quantCfg_.*field), sizeof(value));
                return 0;
            },
            true);
        uint16Properties_.set(clamp.name, clamp.defaultValue);
    }
}

NYOP_REGISTER_OP(CopyMemOp, nyopOP_MEM_COPY_OP);

}  // namespace nyop
}  // namespace nyvex
