// Op object model, factory, handles and version.
#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <stdexcept>
#include <new>
#include <thread>

#include "nyop_api.h"
#include "nyop_api_impl.h"
#include "test_support.h"

// Declared here so the test can call it; Version expects a nonzero result.
extern "C" int nyopDefCCheck(void);

// The nothrow allocation can be made to fail, for the handle allocation of
// nyopCreateOp.
static std::atomic<bool> gFailNothrowNew{false};

// Replaces the global nothrow operator new for the whole test binary. While gFailNothrowNew is set
// it returns nullptr, which is how CreateAndDestroyHandles makes nyopCreateOp's handle allocation
// fail. Otherwise it forwards to the throwing operator new and turns any exception into nullptr.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (gFailNothrowNew.load()) {
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

// version.cpp built with empty build values (see CMakeLists.txt).
namespace nyvex_empty_version {
namespace nyop {
// Unlike the C API form, this one takes only the four number out-pointers and returns the text
// directly.
const char* nyopGetVersion(uint32_t* major, uint32_t* minor, uint32_t* rev, uint32_t* bn);
}
}  // namespace nyvex_empty_version

namespace nyoptest {
namespace {

using nyvex::nyop::INyopOp;
using nyvex::nyop::NyopOpFactory;

// Builds on ProbeTest, so op_ is a live handle to a ProbeOp in every test.
class OpModelTest : public ProbeTest {
protected:
    // Reads a scalar attribute through the C API and records a failure if the code differs from
    // expect. value starts value-initialized, so the caller sees 0 when nothing was written.
    template <typename T>
    T get(const char* name, nyopDataType type, nyopErr expect = 0) {
        T value{};
        EXPECT_EQ(expect, nyopGetOpAttr(op_, name, type, &value)) << name;
        return value;
    }
    // The indexed counterpart of get. The failure message carries the index, so a failing element
    // can be identified.
    template <typename T>
    T getAt(const char* name, nyopDataType type, int index, nyopErr expect = 0) {
        T value{};
        EXPECT_EQ(expect, nyopGetOpAttrArray(op_, name, type, index, &value)) << name << "[" << index << "]";
        return value;
    }
};

// A fresh op has device 0, no callback, no uploaded configs and no buffers. With no buffers,
// setOpNameAddress is refused and getOpAddress reads 0.
TEST_F(OpModelTest, ConstructionZeroesTheBaseMembers) {
    EXPECT_EQ(0u, probe_->deviceId());
    EXPECT_FALSE(probe_->bCfgCallbackFlag_);
    CustomizedOpCallback zero;
    // memset and memcmp cover the whole struct, padding included, so every byte of the stored
    // callback must be zero.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, std::memcmp(&zero, &probe_->opCustomizedCfgCallback_, sizeof zero));
    EXPECT_TRUE(probe_->opConfigArray_.empty());
    EXPECT_EQ(0u, probe_->bufferCount());
    EXPECT_EQ(0u, probe_->getBufferAddressByIndex(0));
    EXPECT_FALSE(probe_->setOpNameAddress("x", 1));
    EXPECT_EQ(0u, probe_->getOpAddress());
}

TEST_F(OpModelTest, BaseAttributesAskTheOpsOperations) {
    // uid is read through the uint32 store although uid() returns a signed value, hence the cast
    // for the comparison.
    EXPECT_EQ(static_cast<uint32_t>(probe_->uid()), get<uint32_t>("uid", nyopDT_UINT_32));
    // The name attribute returns the char pointer packed in a 64-bit integer, so it is cast back
    // to read the string.
    EXPECT_STREQ("ProbeOp", reinterpret_cast<const char*>(get<uint64_t>("name", nyopDT_UINT_64)));
    EXPECT_EQ(4242, get<int32_t>("type_id", nyopDT_INT));
    EXPECT_EQ(static_cast<uint32_t>(kProbeKey), get<uint32_t>("op_type", nyopDT_UINT_32));
    EXPECT_EQ(1u, get<uint32_t>("config_count", nyopDT_UINT_32));
    EXPECT_EQ(1u, get<uint32_t>("input_count", nyopDT_UINT_32));
    EXPECT_EQ(2u, get<uint32_t>("output_count", nyopDT_UINT_32));
    EXPECT_EQ(0u, get<uint32_t>("buffer_count", nyopDT_UINT_32));
    EXPECT_EQ(1, get<uint8_t>("is_runmodel_input", nyopDT_UINT_8));
    EXPECT_EQ(3110400u, getAt<uint32_t>("input_size", nyopDT_UINT_32, 0));
    // ProbeOp::outputSize gives 777600 + i, so 777601 shows the index reaches the op's operation
    // unchanged.
    EXPECT_EQ(777601u, getAt<uint32_t>("output_size", nyopDT_UINT_32, 1));
    // Shape attributes return the address of the op's own shape object, not a copy.
    EXPECT_EQ(reinterpret_cast<uint64_t>(probe_->inputShape(0)), getAt<uint64_t>("input_shape", nyopDT_UINT_64, 0));
    EXPECT_EQ(reinterpret_cast<uint64_t>(probe_->outputShape(0)), getAt<uint64_t>("output_shape", nyopDT_UINT_64, 0));
    // The accessor asks the virtual operation at call time.
    probe_->opTypeKey_ = 21;
    // If the value had been cached at construction, this would still read kProbeKey.
    EXPECT_EQ(21u, get<uint32_t>("op_type", nyopDT_UINT_32));
    // device_id is read and written through the uint32 store.
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "device_id", nyopDT_UINT_32, nyopPARAM_ELEMENT, 3u));
    EXPECT_EQ(3u, probe_->deviceId());
    EXPECT_EQ(3u, get<uint32_t>("device_id", nyopDT_UINT_32));
    // None of these reads logged an error.
    EXPECT_TRUE(opLogs().empty());
}

TEST_F(OpModelTest, BaseAttributeFailures) {
    uint32_t u32 = 99;
    uint64_t u64 = 99;
    // inputSize(1) and outputSize(-1) would answer 0xFFFFFFFF in ProbeOp, yet the accessor refuses
    // both indices. The output stays at 99.
    EXPECT_EQ(200003u, nyopGetOpAttrArray(op_, "input_size", nyopDT_UINT_32, 1, &u32));
    EXPECT_EQ(200003u, nyopGetOpAttrArray(op_, "output_size", nyopDT_UINT_32, -1, &u32));
    EXPECT_EQ(99u, u32);
    // Each op has one input and one output shape, so index 1 is out of range for both.
    EXPECT_EQ(200003u, nyopGetOpAttrArray(op_, "input_shape", nyopDT_UINT_64, 1, &u64));
    EXPECT_EQ(200003u, nyopGetOpAttrArray(op_, "output_shape", nyopDT_UINT_64, 1, &u64));
    // buffer_address exists only as an array getter, and is 0 without buffers.
    EXPECT_EQ(200003u, nyopGetOpAttr(op_, "buffer_address", nyopDT_UINT_64, &u64));
    // bufferCount() is 0, so even index 0 is out of range, and u64 is left as it was.
    EXPECT_EQ(200003u, nyopGetOpAttrArray(op_, "buffer_address", nyopDT_UINT_64, 0, &u64));
    EXPECT_EQ(99u, u64);
    // Scalar getters only: no scalar "uid" setter, no array "uid".
    EXPECT_EQ(200003u, nyopSetOpAttr(op_, "uid", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u));
    EXPECT_EQ(200003u, nyopGetOpAttrArray(op_, "uid", nyopDT_UINT_32, 0, &u32));
}

TEST_F(OpModelTest, UpdateConfigListAndConfigAddress) {
    // Writing update_config_list makes the op call getConfigAddressList. Here that copies
    // fakeAddresses_ {0x1000, 0, 0x2000} into opConfigArray_.
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "update_config_list", nyopDT_UINT_32, nyopPARAM_ELEMENT, 12345u));
    EXPECT_EQ(1, probe_->listCalls_);
    EXPECT_EQ(0x1000u, getAt<uint64_t>("config_address", nyopDT_UINT_64, 0));
    // A 0 address fails; later entries keep their positions.
    getAt<uint64_t>("config_address", nyopDT_UINT_64, 1, 200003);
    // Index 2 still reads 0x2000, so the 0 at index 1 was not removed. Index 3 is past the three
    // entries.
    EXPECT_EQ(0x2000u, getAt<uint64_t>("config_address", nyopDT_UINT_64, 2));
    getAt<uint64_t>("config_address", nyopDT_UINT_64, 3, 200003);
    getAt<uint64_t>("config_address", nyopDT_UINT_64, -1, 200003);
    // Failed validation: the setter fails and the list stays as it was.
    probe_->valid_ = false;
    // With valid_ false, getConfigAddressList returns an empty list. The setter reports that as a
    // failure and the earlier entries remain.
    EXPECT_EQ(200003u, nyopSetOpAttr(op_, "update_config_list", nyopDT_UINT_32, nyopPARAM_ELEMENT, 0u));
    EXPECT_EQ(0x2000u, getAt<uint64_t>("config_address", nyopDT_UINT_64, 2));
}

TEST_F(OpModelTest, CompletenessNamesEveryMissingRequiredSetter) {
    // ProbeOp registers two required setters, p_int and p_req, and neither has been called yet, so
    // the check logs one line naming both.
    EXPECT_EQ(0, get<uint8_t>("is_all_properties_configured", nyopDT_UINT_8));
    auto errors = opLogs();
    ASSERT_EQ(1u, errors.size());
    // The two names may appear in either order, so both orders are accepted.
    EXPECT_TRUE(errors[0] == "Find unconfigured properties: p_int, p_req.\n" ||
                errors[0] == "Find unconfigured properties: p_req, p_int.\n")
        << errors[0];
    nysim::clearLogs();
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_req", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u));
    // Calling isAllPropertiesConfigured directly logs the same message as the attribute read does.
    EXPECT_FALSE(probe_->isAllPropertiesConfigured());
    EXPECT_EQ((std::vector<std::string>{"Find unconfigured properties: p_int.\n"}), opLogs());
    nysim::clearLogs();
    // p_int refuses negative values. 4 is accepted, which marks p_int configured.
    EXPECT_EQ(0u, nyopSetOpAttr(op_, "p_int", nyopDT_INT, nyopPARAM_ELEMENT, 4));
    EXPECT_EQ(1, get<uint8_t>("is_all_properties_configured", nyopDT_UINT_8));
    EXPECT_TRUE(opLogs().empty());
}

TEST_F(OpModelTest, CustomizedHooks) {
    int block1 = 0, block2 = 0;
    // setCustomizedOpConfig works only when opType() is nyopOP_CUSTOMIZED_OP. Here ProbeOp still
    // reports kProbeKey, so the call is refused and the size list keeps its single record_ entry
    // from initConfigSizeList.
    EXPECT_FALSE(probe_->setCustomizedOpConfig(&block1, 4));
    EXPECT_EQ((std::vector<std::string>{"this interface only support nyopOP_CUSTOMIZED_OP."}), opLogs());
    EXPECT_EQ(1u, probe_->configCount());
    EXPECT_EQ(static_cast<void*>(probe_->record_), std::get<0>(probe_->opCfgSizeList_[0]));

    // opType() reads opTypeKey_ on each call, so this assignment retypes the op.
    probe_->opTypeKey_ = nyopOP_CUSTOMIZED_OP;
    EXPECT_TRUE(probe_->setCustomizedOpConfig(&block1, 4));
    // The second call replaces the single entry instead of appending: both pointer and size are
    // now those of block2.
    EXPECT_TRUE(probe_->setCustomizedOpConfig(&block2, 8));
    ASSERT_EQ(1u, probe_->configCount());
    EXPECT_EQ(static_cast<void*>(&block2), std::get<0>(probe_->opCfgSizeList_[0]));
    EXPECT_EQ(8u, std::get<1>(probe_->opCfgSizeList_[0]));

    CustomizedOpCallback cb{};
    cb.isRunModelInput = 1;
    cb.isDynamicInputShape = 7;
    // Storing a callback raises bCfgCallbackFlag_ and keeps a byte-for-byte copy of it.
    EXPECT_TRUE(probe_->setCustomizedOpCfgCallback(cb));
    EXPECT_TRUE(probe_->bCfgCallbackFlag_);
    EXPECT_EQ(0, std::memcmp(&cb, &probe_->opCustomizedCfgCallback_, sizeof cb));
}

TEST_F(OpModelTest, UploadAppendsOneBlockPerRecord) {
    uint8_t small[10];
    for (int i = 0; i < 10; ++i) small[i] = static_cast<uint8_t>(i + 1);
    uint32_t word = 0xA1B2C3D4u;
    probe_->setDeviceId(0);
    probe_->opConfigArray_ = {0x77};  // appended to, not cleared
    // Three records: 10 bytes, a null pointer claiming 16 bytes, and 4 bytes. Each gets one entry
    // after the existing 0x77, so the array grows to 4. The null record holds position 2 with
    // address 0.
    ASSERT_TRUE(probe_->uploadConfigToDevice({{small, sizeof small}, {nullptr, 16}, {&word, sizeof word}}));
    ASSERT_EQ(4u, probe_->opConfigArray_.size());
    EXPECT_EQ(0x77u, probe_->opConfigArray_[0]);
    EXPECT_EQ(0u, probe_->opConfigArray_[2]);  // a null host pointer is not uploaded
    // Only the two records with host data got stream blocks on the simulated device.
    EXPECT_EQ(2u, nysim::liveBlocks(0).stream);
    uint8_t back[12] = {};
    ASSERT_TRUE(nysim::readDevice(0, probe_->opConfigArray_[1], back, 12));  // 10 bytes in a 12-byte block
    // Reading 13 bytes fails, so 12 bytes is the block's full extent.
    EXPECT_FALSE(nysim::readDevice(0, probe_->opConfigArray_[1], back, 13));
    EXPECT_EQ(0, std::memcmp(small, back, 10));
    uint32_t wordBack = 0;
    ASSERT_TRUE(nysim::readDevice(0, probe_->opConfigArray_[3], &wordBack, 4));
    EXPECT_EQ(word, wordBack);
    EXPECT_TRUE(opLogs().empty());

    // The second allocation fails: false at once; the block this call put on
    // the device is unlisted again and goes back on the op's free list (the
    // card is not asked to free it), earlier entries stay.
    nysim::failCall("nydevrt_malloc_stream", 2, 7);
    EXPECT_FALSE(probe_->uploadConfigToDevice({{small, 4}, {&word, 4}, {small, 4}}));
    // Still 4 entries: the block made by the first allocation of this call was removed from the
    // list again.
    EXPECT_EQ(4u, probe_->opConfigArray_.size());
    // Three live blocks: the two from the first upload plus the one this call kept on the op's
    // free list instead of freeing on the card.
    EXPECT_EQ(3u, nysim::liveBlocks(0).stream);
    EXPECT_EQ(1u, probe_->streamBlocks().keptCount());
    auto errors = opLogs();
    ASSERT_FALSE(errors.empty());
    // The message is matched exactly, including the double space before the bracket and the
    // trailing space.
    EXPECT_EQ("Failed to copy input configure to device for Op  [ProbeOp] .\n ", errors.back());
    nysim::reset();
}

TEST_F(OpModelTest, UidsAreConsecutiveDistinctAcrossThreadsAndWrap) {
    nyopOp* a = nullptr;
    nyopOp* b = nullptr;
    ASSERT_EQ(0u, nyopCreateOp(static_cast<nyopOpType>(kProbeKey), &a));
    ASSERT_EQ(0u, nyopCreateOp(static_cast<nyopOpType>(kProbeKey), &b));
    // Two handles wrap two distinct op objects.
    EXPECT_NE(a->ptr_, b->ptr_);
    // Two creations in a row get uids that differ by one.
    EXPECT_EQ(a->ptr_->uid() + 1, b->ptr_->uid());
    nyopDestroyOp(a);
    nyopDestroyOp(b);

    // Four threads each make and delete 200 ops through the factory. 800 distinct uids show that
    // no uid was handed out twice under concurrent creation.
    std::vector<std::vector<int>> uids(4);
    std::vector<std::thread> threads;
    for (auto& list : uids) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 200; ++i) {
                INyopOp* op = NyopOpFactory::getInstance()->produce(kProbeKey);
                list.push_back(op->uid());
                delete op;
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<int> all;
    for (const auto& list : uids) all.insert(list.begin(), list.end());
    EXPECT_EQ(800u, all.size());

    // The shared counter is saved and restored so that later tests still see consecutive uids.
    const uint32_t saved = ProbeOp::uidMaker_.load();
    ProbeOp::uidMaker_.store(0xFFFFFFFEu);
    ProbeOp last;
    ProbeOp wrapped;
    // With the counter at 0xFFFFFFFE, the next op gets 0xFFFFFFFF and the one after gets 0. The
    // uid is the incremented counter value, wrapping in 32 bits.
    EXPECT_EQ(0xFFFFFFFFu, static_cast<uint32_t>(last.uid()));
    EXPECT_EQ(0, wrapped.uid());
    ProbeOp::uidMaker_.store(saved);
}

TEST(FactoryTest, UnregisteredKeysThrow) {
    // None of these keys is registered. produce throws std::invalid_argument rather than returning
    // null, so ADD_FAILURE is reached only if an op is made.
    for (int key : {0, 3, 29, 30, 112, 255, -1}) {
        try {
            delete NyopOpFactory::getInstance()->produce(key);
            ADD_FAILURE() << "key " << key << " produced an op";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ("the op key is not exist!", e.what()) << key;
        }
    }
}

TEST(FactoryTest, FirstRegistrationOfAKeyStands) {
    struct OtherProbe : ProbeOp {
        const char* name() override { return "OtherProbe"; }
    };
    // Registering OtherProbe under kProbeKey a second time has no effect: produce still builds a
    // ProbeOp.
    NyopOpFactory::register_t<OtherProbe> again(kProbeKey);
    (void)again;
    INyopOp* op = NyopOpFactory::getInstance()->produce(kProbeKey);
    EXPECT_STREQ("ProbeOp", op->name());
    delete op;
}

TEST(CApiTest, CreateAndDestroyHandles) {
    nysim::captureLogs(true);
    nysim::clearLogs();
    const uint32_t before = ProbeOp::uidMaker_.load();
    // The null out-pointer is refused before any op is made, so uidMaker_ does not move.
    EXPECT_EQ(200003u, nyopCreateOp(static_cast<nyopOpType>(kProbeKey), nullptr));
    EXPECT_EQ(before, ProbeOp::uidMaker_.load());  // nothing created
    EXPECT_EQ((std::vector<std::string>{"Invalid parameter: NULL != op"}), opLogs());

    nyopOp* untouched = reinterpret_cast<nyopOp*>(0x1234);
    // Key 30 is unregistered. The factory's exception passes out of nyopCreateOp uncaught, and the
    // out pointer keeps its old value.
    EXPECT_THROW(nyopCreateOp(static_cast<nyopOpType>(30), &untouched), std::invalid_argument);
    EXPECT_EQ(reinterpret_cast<nyopOp*>(0x1234), untouched);

    // The handle cannot be allocated: 200009, and the new op is deleted.
    const int alive = ProbeOp::live.load();
    nyopOp* keep = reinterpret_cast<nyopOp*>(0x5678);
    gFailNothrowNew.store(true);
    // The op is built first, so uidMaker_ advances by one. Only then does the handle allocation
    // fail; the op is deleted, live returns to its old count and keep is untouched.
    const nyopErr r = nyopCreateOp(static_cast<nyopOpType>(kProbeKey), &keep);
    gFailNothrowNew.store(false);
    EXPECT_EQ(200009u, r);
    EXPECT_EQ(reinterpret_cast<nyopOp*>(0x5678), keep);
    EXPECT_EQ(alive, ProbeOp::live.load());
    EXPECT_EQ(before + 1, ProbeOp::uidMaker_.load());

    // A null handle is accepted and returns 0.
    EXPECT_EQ(0u, nyopDestroyOp(nullptr));
    // A box the library did not issue is refused and left alone.
    nyopOp stray{nullptr};
    EXPECT_EQ(200003u, nyopDestroyOp(&stray));
    nysim::captureLogs(false);
}

TEST(CApiTest, Version) {
    nysim::captureLogs(true);
    nysim::clearLogs();
    uint32_t major = 9, minor = 9, rev = 9, bn = 9;
    // A null text pointer fails at once, and none of the four numbers is written.
    EXPECT_EQ(200003u, nyopGetVersion(nullptr, &major, &minor, &rev, &bn));
    EXPECT_EQ((std::vector<std::string>{"Invalid parameter: NULL != ver"}), opLogs());
    EXPECT_EQ((std::vector<uint32_t>{9, 9, 9, 9}), (std::vector<uint32_t>{major, minor, rev, bn}));

    const char* text = nullptr;
    EXPECT_EQ(0u, nyopGetVersion(&text, &major, &minor, &rev, &bn));
    EXPECT_EQ((std::vector<uint32_t>{2, 1, 1, 3}), (std::vector<uint32_t>{major, minor, rev, bn}));
    ASSERT_NE(nullptr, text);
    // The commit part may be empty. The build stamp must follow a fixed weekday, day, month, year,
    // time layout.
    const std::regex form(
        "NYOP API 2\\.1\\.1\\.3, Commit: ([^:, ]+:[0-9a-f]{7})?, Built: "
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]");
    EXPECT_TRUE(std::regex_match(text, form)) << text;

    const char* again = nullptr;
    uint32_t onlyMinor = 0;
    // Each number pointer is optional and a null one is skipped. The text pointer returned is the
    // same on every call.
    EXPECT_EQ(0u, nyopGetVersion(&again, nullptr, &onlyMinor, nullptr, nullptr));
    EXPECT_EQ(text, again);
    EXPECT_EQ(1u, onlyMinor);
    EXPECT_NE(0, nyopDefCCheck());
    nysim::captureLogs(false);
}

TEST(CApiTest, EmptyVersionNumberWritesNoNumbers) {
    uint32_t major = 7, minor = 7, rev = 7, bn = 7;
    // Checked on two calls: both must give the empty text and leave all four numbers at 7.
    for (int call = 0; call < 2; ++call) {
        EXPECT_STREQ("NYOP API , Commit: , Built: ",
                     nyvex_empty_version::nyop::nyopGetVersion(&major, &minor, &rev, &bn));
        // With empty build values no number is written, not even 0.
        EXPECT_EQ((std::vector<uint32_t>{7, 7, 7, 7}), (std::vector<uint32_t>{major, minor, rev, bn}));
    }
}

}  // namespace
}  // namespace nyoptest
