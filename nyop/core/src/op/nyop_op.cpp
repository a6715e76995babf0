// nyop_op.cpp - base class of every op: identity, base attributes,
// completeness check, attribute dispatch and parameter upload.
#include "op/nyop_op.h"

#include <cinttypes>
#include <cstring>
#include <unordered_set>

#include "nyop_log.h"
#include "nyop_op_utils.h"
#include "utils.h"

namespace nyvex {
namespace nyop {

// Counter shared by every op. It is atomic so that ops built on different threads get distinct
// ids. The pre-increment in the constructor makes the first id 1.
std::atomic<uint32_t> NyopOp::uidMaker_{0};

// The base attributes are registered here, before any derived constructor runs, so a derived class
// registers its own attributes into stores that already hold these.
NyopOp::NyopOp()
    : uid_(++uidMaker_),
      deviceId_(0),
      opCustomizedCfgCallback_(),
      bCfgCallbackFlag_(false) {
    // The lambdas capture this and run only when a property is read or written, so the calls
    // inside them happen after construction has finished.
    initProperties();
}

NyopOp::~NyopOp() {}

int NyopOp::uid() { return static_cast<int>(uid_); }

uint32_t NyopOp::deviceId() { return deviceId_; }

void NyopOp::setDeviceId(uint32_t deviceId) { deviceId_ = deviceId; }

// Counts the records queued for upload, not the device addresses held in opConfigArray_.
uint32_t NyopOp::configCount() { return static_cast<uint32_t>(opCfgSizeList_.size()); }

// The base op has no buffers. The "buffer_address" getter turns the 0 returned below into a
// failure code of 1.
uint32_t NyopOp::bufferCount() { return 0; }

uint64_t NyopOp::getBufferAddressByIndex(uint32_t index) {
    (void)index;
    return 0;
}

// Returns 0 for an index outside opConfigArray_. The "config_address" getter reports a 0 as
// failure.
uint64_t NyopOp::getConfigAddr(int index) {
    if (index < 0 || static_cast<size_t>(index) >= opConfigArray_.size()) {
        return 0;
    }
    return opConfigArray_[static_cast<size_t>(index)];
}

// Each configAccessor files a getter or setter under a name in the store of the matching type.
// Accessors return 0 on success and non-zero on failure. setOpConfig and getOpConfigElement turn a
// non-zero result into nyopER_INVALID_PARAM.
void NyopOp::initProperties() {
    uint32Properties_.configAccessor(
        getter, "uid",
        [this](uint32_t& value) {
            value = uid_;
            return 0;
        },
        true);
    uint64Properties_.configAccessor(
        getter, "name",
        [this](uint64_t& value) {
            // The address of the name string is passed out as a 64-bit integer so that it fits the
            // uint64 store. The caller has to cast it back.
            value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name()));
            return 0;
        },
        true);
    uint32Properties_.configAccessor(
        getter, "device_id",
        [this](uint32_t& value) {
            value = deviceId();
            return 0;
        },
        true);
    // "device_id" has both a getter and a setter under the same name in the uint32 store.
    uint32Properties_.configAccessor(
        setter, "device_id",
        [this](uint32_t& value) {
            setDeviceId(value);
            return 0;
        },
        false);
    intProperties_.configAccessor(
        getter, "type_id",
        [this](int32_t& value) {
            value = typeId();
            return 0;
        },
        true);
    uint32Properties_.configAccessor(
        getter, "op_type",
        [this](uint32_t& value) {
            value = static_cast<uint32_t>(opType());
            return 0;
        },
        true);
    uint32Properties_.configAccessor(
        getter, "config_count",
        [this](uint32_t& value) {
            value = configCount();
            return 0;
        },
        true);
    // The value names the stream the upload is for (the blocks are lent to it).
    uint32Properties_.configAccessor(
        setter, "update_config_list", [this](uint32_t& value) { return updateStreamRecords(value); }, false);
    // The stream runtime's side of a loan: the token of the last upload
    // (handed out once), the hand-back of a loan with its token, and the end
    // of every loan of a stream that is going.
    uint64Properties_.configAccessor(
        getter, "stream_block_token", [this](uint64_t& token) { return streamBlocks_.takeToken(&token) ? 0 : 1; },
        true);
    // Fails with 1 when the token names no loan the op still holds. recycleStreamBlock logs that
    // case.
    uint64Properties_.configAccessor(
        setter, "recycle_stream_block", [this](uint64_t& token) { return recycleStreamBlock(token); }, false);
    // Ends every loan of the given stream and always reports success.
    uint32Properties_.configAccessor(
        setter, "release_stream_loans",
        [this](uint32_t& streamId) {
            streamBlocks_.forgetLoans(streamId);
            return 0;
        },
        false);
    // Indexed getters take the element index before the output value.
    uint64Properties_.configAccessor(
        getter, "config_address",
        [this](int index, uint64_t& value) {
            uint64_t addr = getConfigAddr(index);
            if (addr == 0) {
                return 1;
            }
            value = addr;
            return 0;
        },
        true);
    uint32Properties_.configAccessor(
        getter, "output_count",
        [this](uint32_t& value) {
            value = outputCount();
            return 0;
        },
        true);
    uint32Properties_.configAccessor(
        getter, "output_size",
        [this](int index, uint32_t& value) {
            uint32_t size = outputSize(index);
            // A size with its top bit set is read as the failure marker, so a size of 2^31 or more
            // cannot be reported.
            if (static_cast<int32_t>(size) < 0) {
                return 1;
            }
            value = size;
            return 0;
        },
        true);
    uint32Properties_.configAccessor(
        getter, "input_count",
        [this](uint32_t& value) {
            value = inputCount();
            return 0;
        },
        true);
    uint32Properties_.configAccessor(
        getter, "input_size",
        [this](int index, uint32_t& value) {
            uint32_t size = inputSize(index);
            if (static_cast<int32_t>(size) < 0) {
                return 1;
            }
            value = size;
            return 0;
        },
        true);
    uint64Properties_.configAccessor(
        getter, "input_shape",
        [this](int index, uint64_t& value) {
            // The pointer refers to a shape owned by the op, not to a copy made for the caller.
            nybaseShape* shape = inputShape(index);
            if (shape == nullptr) {
                return 1;
            }
            value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(shape));
            return 0;
        },
        true);
    uint64Properties_.configAccessor(
        getter, "output_shape",
        [this](int index, uint64_t& value) {
            nybaseShape* shape = outputShape(index);
            if (shape == nullptr) {
                return 1;
            }
            value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(shape));
            return 0;
        },
        true);
    uint8Properties_.configAccessor(
        getter, "is_runmodel_input",
        [this](uint8_t& value) {
            value = isRunModelInput();
            return 0;
        },
        true);
    uint8Properties_.configAccessor(
        getter, "is_all_properties_configured",
        [this](uint8_t& value) {
            value = isAllPropertiesConfigured() ? 1 : 0;
            return 0;
        },
        true);
    uint32Properties_.configAccessor(
        getter, "buffer_count",
        [this](uint32_t& value) {
            value = bufferCount();
            return 0;
        },
        true);
    uint64Properties_.configAccessor(
        getter, "buffer_address",
        [this](int index, uint64_t& value) {
            uint64_t addr = getBufferAddressByIndex(static_cast<uint32_t>(index));
            if (addr == 0) {
                return 1;
            }
            value = addr;
            return 0;
        },
        true);
}

// The fast path asks each of the seven stores whether it is complete. If any is not, the missing
// names are collected into one set, which also removes a name repeated across stores. If that set
// is still empty, the op counts as configured. Set order is unspecified, so missing {"crop_x",
// "oimage_width"} may log as "crop_x, oimage_width." or the reverse.
bool NyopOp::isAllPropertiesConfigured() {
    if (uint32Properties_.complete() && intProperties_.complete() && uint16Properties_.complete() &&
        uint8Properties_.complete() && uint64Properties_.complete() && doubleProperties_.complete() &&
        floatProperties_.complete()) {
        return true;
    }
    std::unordered_set<std::string> missing;
    uint32Properties_.getUnconfiguredProperties(missing);
    intProperties_.getUnconfiguredProperties(missing);
    uint16Properties_.getUnconfiguredProperties(missing);
    uint8Properties_.getUnconfiguredProperties(missing);
    uint64Properties_.getUnconfiguredProperties(missing);
    doubleProperties_.getUnconfiguredProperties(missing);
    floatProperties_.getUnconfiguredProperties(missing);
    if (missing.empty()) {
        return true;
    }
    std::string text = "Find unconfigured properties: ";
    size_t left = missing.size();
    for (const auto& name : missing) {
        text += name;
        // The counter hits zero on the last name, so the list ends with ".\n" instead of a comma.
        text += (--left == 0) ? ".\n" : ", ";
    }
    NYOP_LOG_ERROR("%s", text.c_str());
    return false;
}

// Allowed only for customized ops. The queued record list is replaced by the single caller-given
// block, so configCount becomes 1.
bool NyopOp::setCustomizedOpConfig(void* opConfig, size_t configSize) {
    if (opType() != nyopOP_CUSTOMIZED_OP) {
        NYOP_LOG_ERROR("this interface only support nyopOP_CUSTOMIZED_OP.");
        return false;
    }
    opCfgSizeList_.clear();
    opCfgSizeList_.emplace_back(opConfig, configSize);
    return true;
}

// Always succeeds. The flag records that a callback has been set.
bool NyopOp::setCustomizedOpCfgCallback(const CustomizedOpCallback& opCustomizedCfgCallback) {
    opCustomizedCfgCallback_ = opCustomizedCfgCallback;
    bCfgCallbackFlag_ = true;
    return true;
}

// ---- attribute protocol ----

int NyopOp::setOpConfig(const char* propertyName, int dataType, int paramType, va_list va) {
    // The tensor form reads a single pointer argument and hands it to the pointer overload, which
    // refuses every name.
    if (paramType == nyopPARAM_TENSOR) {
        void* p = va_arg(va, void*);
        return setOpConfig(propertyName, dataType, p);
    }
    // Anything other than ELEMENT, ARRAY or TENSOR is refused before any further variadic argument
    // is read.
    if (paramType != nyopPARAM_ELEMENT && paramType != nyopPARAM_ARRAY) {
        NYOP_LOG_ERROR("Bad param type %d\n", paramType);
        return nyopER_INVALID_PARAM;
    }
    const std::string_view name(propertyName);
    const bool isArray = (paramType == nyopPARAM_ARRAY);
    int ret = -1;
    // The value comes first in the argument list, the element index second.
    auto store = [&](auto value) {
        if (isArray) {
            int index = va_arg(va, int);
            ret = setOpCfg(name, index, value);
        } else {
            ret = setOpCfg(name, value);
        }
    };
    switch (dataType) {
        case nyopDT_INT:
            // Variadic arguments undergo default promotion: uint8 and uint16 arrive as int, and
            // float arrives as double. Each value is therefore read as its promoted type and
            // narrowed afterwards.
            store(static_cast<int32_t>(va_arg(va, int)));
            break;
        case nyopDT_UINT_8:
            store(static_cast<uint8_t>(va_arg(va, int)));
            break;
        case nyopDT_UINT_16:
            store(static_cast<uint16_t>(va_arg(va, int)));
            break;
        case nyopDT_UINT_32:
            store(static_cast<uint32_t>(va_arg(va, unsigned int)));
            break;
        case nyopDT_UINT_64:
            store(static_cast<uint64_t>(va_arg(va, uint64_t)));
            break;
        case nyopDT_FLOAT:
            store(static_cast<float>(va_arg(va, double)));
            break;
        // The half-precision bits are reinterpreted as int16 and widened to int32, so they are
        // stored in intProperties_. For example, bits 0xC000 become -16384, and the store keeps
        // them intact.
        case nyopDT_FLOAT_16: {
            uint16_t half = float2half(static_cast<float>(va_arg(va, double)));
            store(static_cast<int32_t>(static_cast<int16_t>(half)));
            break;
        }
        case nyopDT_DOUBLE:
            store(va_arg(va, double));
            break;
        default:
            NYOP_LOG_ERROR("Failed to set op config: unsupported dataType %d.\n", dataType);
            ret = -1;
            break;
    }
    // Every store failure ends here, whether the cause is an unknown name, a value refused by a
    // check or the wrong store for the type.
    if (ret != 0) {
        NYOP_LOG_ERROR("Failed to set op config \"%s\": incorrect property name, value or data type.\n",
                       propertyName);
        return nyopER_INVALID_PARAM;
    }
    return 0;
}

// Always fails with -1 after logging the name.
int NyopOp::setOpConfig(const char* propertyName, int dataType, void* p) {
    (void)dataType;
    (void)p;
    // No op of the library holds tensor-form attributes.
    NYOP_LOG_ERROR("can not find property \"%s\"\n", propertyName);
    return -1;
}

// value must point to an object of the type named by dataType, because it is cast without checks.
// DOUBLE and FLOAT_16 fall through to the default branch and are refused.
int NyopOp::getOpConfigElement(const char* propertyName, int dataType, void* value) {
    // The stores are asked with the caller's text: no copy of the name.
    int ret = -1;
    switch (dataType) {
        case nyopDT_INT:
            ret = intProperties_.get(propertyName, *static_cast<int32_t*>(value));
            break;
        case nyopDT_UINT_8:
            ret = uint8Properties_.get(propertyName, *static_cast<uint8_t*>(value));
            break;
        case nyopDT_UINT_16:
            ret = uint16Properties_.get(propertyName, *static_cast<uint16_t*>(value));
            break;
        case nyopDT_UINT_32:
            ret = uint32Properties_.get(propertyName, *static_cast<uint32_t*>(value));
            break;
        case nyopDT_UINT_64:
            ret = uint64Properties_.get(propertyName, *static_cast<uint64_t*>(value));
            break;
        case nyopDT_FLOAT:
            ret = floatProperties_.get(propertyName, *static_cast<float*>(value));
            break;
        default:
            NYOP_LOG_ERROR("Failed to get op config: unsupported dataType %d\n", dataType);
            ret = -1;
            break;
    }
    if (ret != 0) {
        NYOP_LOG_ERROR("Failed to get op config \"%s\": incorrect property name, value or data type.\n",
                       propertyName);
        return nyopER_INVALID_PARAM;
    }
    return 0;
}

// Unlike the element getter, this one rejects null arguments first. It reads through the indexed
// getOpCfg forwarders.
int NyopOp::getOpConfigArray(const char* propertyName, int dataType, int index, void* value) {
    if (propertyName == nullptr || value == nullptr) {
        NYOP_LOG_ERROR("getOpConfigArray invalid parameters.\n");
        return nyopER_INVALID_PARAM;
    }
    // The range check rejects unknown type ids early. UINT_8, FLOAT_16 and DOUBLE pass it but are
    // refused by the switch below.
    if (dataType < nyopDT_INT || dataType > nyopDT_DOUBLE) {
        NYOP_LOG_ERROR("Bad param type %d\n", dataType);
        return nyopER_INVALID_PARAM;
    }
    const std::string_view name(propertyName);
    int ret = -1;
    switch (dataType) {
        case nyopDT_INT:
            ret = getOpCfg(name, index, *static_cast<int32_t*>(value));
            break;
        case nyopDT_UINT_16:
            ret = getOpCfg(name, index, *static_cast<uint16_t*>(value));
            break;
        case nyopDT_UINT_32:
            ret = getOpCfg(name, index, *static_cast<uint32_t*>(value));
            break;
        case nyopDT_UINT_64:
            ret = getOpCfg(name, index, *static_cast<uint64_t*>(value));
            break;
        case nyopDT_FLOAT:
            ret = getOpCfg(name, index, *static_cast<float*>(value));
            break;
        default:  // UINT_8, FLOAT_16, DOUBLE
            NYOP_LOG_ERROR("Failed to  get op config: unsupported dataType %d\n", dataType);
            ret = -1;
            break;
    }
    if (ret != 0) {
        NYOP_LOG_ERROR("Failed to get op config \"%s\": incorrect property name, value or data type\n",
                       propertyName);
        return nyopER_INVALID_PARAM;
    }
    return 0;
}

// ---- typed forwarders ----

#define NYOP_FORWARDERS(T, store)                                                                        \
    int NyopOp::setOpCfg(std::string_view propertyName, T value) { return store.set(propertyName, value); }   \
    int NyopOp::setOpCfg(std::string_view propertyName, int index, T value) {                                  \
        return store.set(propertyName, index, value);                                                     \
    }                                                                                                     \
    int NyopOp::getOpCfg(std::string_view propertyName, T& value) { return store.get(propertyName, value); }  \
    int NyopOp::getOpCfg(std::string_view propertyName, int index, T& value) {                                 \
        return store.get(propertyName, index, value);                                                     \
    }

// Each expansion defines four forwarders that bind one C++ type to one store. A name filed in the
// uint32 store is therefore not found when it is asked for as int32.
NYOP_FORWARDERS(uint8_t, uint8Properties_)
NYOP_FORWARDERS(int32_t, intProperties_)
NYOP_FORWARDERS(uint16_t, uint16Properties_)
NYOP_FORWARDERS(uint32_t, uint32Properties_)
NYOP_FORWARDERS(uint64_t, uint64Properties_)
NYOP_FORWARDERS(float, floatProperties_)
NYOP_FORWARDERS(double, doubleProperties_)

#undef NYOP_FORWARDERS

// ---- parameter upload ----

bool NyopOp::uploadConfigToDevice(const std::vector<OpCfg>& inCfgSizeList) {
    // On a failed block the blocks of this call are taken back and unlisted
    // again. Only this op's execution on this thread draws on its execution
    // blocks; records uploaded for any other caller are lent to it from the
    // stream blocks, for it to hand back or free.
    return nyopUploadOpConfigList(inCfgSizeList, deviceId(), name(), opConfigArray_, &uploadBlocks());
}

// The current ExecBlockScope points at execBlocks_ only while this op's own execution runs on this
// thread. Every other upload draws from streamBlocks_.
OpBlockPool& NyopOp::uploadBlocks() {
    return ExecBlockScope::current() == &execBlocks_ ? execBlocks_ : streamBlocks_;
}

// A loan is opened for the named stream only when the upload goes to the stream blocks.
// getConfigAddressList does the work, and an empty list counts as failure. closeLoan is told the
// outcome, and the 0 or 1 result matches the property protocol.
int NyopOp::updateStreamRecords(uint32_t owner) {
    // Inside this op's own execution the records are the execution's: no loan.
    const bool lending = &uploadBlocks() == &streamBlocks_;
    if (lending) streamBlocks_.openLoan(owner);
    const bool uploaded = !getConfigAddressList().empty();
    if (lending) streamBlocks_.closeLoan(uploaded);
    return uploaded ? 0 : 1;
}

// Returns 1, after logging, when the token names no loan the op still holds, and 0 once the loan
// is handed back.
int NyopOp::recycleStreamBlock(uint64_t token) {
    if (!streamBlocks_.giveBackLoan(token)) {
        NYOP_LOG_ERROR("nyop: op %s refused stream blocks handed back with token 0x%" PRIx64
                       ": it names no loan the op still holds.\n",
                       name(), token);
        return 1;
    }
    return 0;
}

}  // namespace nyop
}  // namespace nyvex
