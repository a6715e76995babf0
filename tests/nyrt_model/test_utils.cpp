// Op access through the op library's attributes, on real ops of libnyop;
// dataset helpers; file reading, device copies and the small helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "model_test_support.h"
#include "nyop_api.h"
#include "utils/utils.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

// Fixture that makes ops of the op library by raw type key and keeps each one, so a test never
// destroys the ops it asks for.
class Utils : public ModelTest {
protected:
    // Destroys every op made through op() before the base fixture's own teardown runs.
    void TearDown() override {
        for (nyopOp* op : ops_) nyopDestroyOp(op);
        ModelTest::TearDown();
    }
    // Creates an op of the raw type `key`, expects code 0, and records it for TearDown whatever
    // the result.
    nyopOp* op(int key) {
        nyopOp* made = nullptr;
        EXPECT_EQ(nyopCreateOp(static_cast<nyopOpType>(key), &made), 0u);
        ops_.push_back(made);
        return made;
    }

private:
    std::vector<nyopOp*> ops_;
};

TEST_F(Utils, AccessorsOnOpsOfTheOpLibrary) {
    nyopOp* input = op(1);
    nyopOp* runModel = op(2);
    nyopOp* resize = op(nyopOP_RESIZE);
    EXPECT_EQ(rt::getNyopOpType(input), 1u);
    EXPECT_EQ(rt::getNyopOpType(runModel), 2u);
    EXPECT_EQ(rt::nyopOpTypeId(runModel), 20000);
    EXPECT_EQ(rt::getNyopOpType(resize), static_cast<uint32_t>(nyopOP_RESIZE));
    // Uids follow creation order: resize, made right after runModel, gets the next uid.
    EXPECT_EQ(rt::nyopOpUid(resize), rt::nyopOpUid(runModel) + 1);
    EXPECT_EQ(rt::nyopOpName(input), "nyopInputOp");
    // The input count is set through the attribute API and read back through the accessor, so both
    // must agree on the attribute name.
    ASSERT_EQ(nyopSetOpAttr(input, "input_count", nyopDT_UINT_32, nyopPARAM_ELEMENT, 3u), 0u);
    EXPECT_EQ(rt::nyopOpInputCount(input), 3u);
    // Graph ops have no shapes: the list is empty, not partial.
    EXPECT_TRUE(rt::nyopOpInputShape(input).empty());
    EXPECT_TRUE(rt::nyopOpOutputShape(runModel).empty());
    EXPECT_FALSE(rt::isRunmodelInput(input));
    // A fresh resize op is not yet configured, has no buffer (address and count 0), and still
    // accepts a device id.
    EXPECT_FALSE(rt::isAllPropertiesConfigured(resize));
    EXPECT_EQ(rt::nyopBufferAddr(resize), 0u);
    EXPECT_EQ(rt::nyopOpBufferCount(resize), 0u);
    EXPECT_TRUE(rt::setNyopOpDeviceId(resize, 0));
    EXPECT_EQ(rt::nyopOpDeviceId(resize), 0u);

    applyAll(resize, {{"iimage_width", 64}, {"iimage_height", 32}, {"oimage_width", 32}, {"oimage_height", 16},
                      {"resize_type", 5}, {"iimage_format", 0}, {"oimage_format", 0}});
    // Sizes are width times height times 3/2 for format 0: the input is 64*32*3/2 = 3072 bytes and
    // the output is 32*16*3/2 = 768.
    EXPECT_EQ(rt::nyopOpInputSizes(resize), std::vector<uint32_t>{64 * 32 * 3 / 2});
    EXPECT_EQ(rt::nyopOpOutputSizes(resize), std::vector<uint32_t>{32 * 16 * 3 / 2});
    const std::vector<rt::nyrtShape> shapes = rt::nyopOpInputShape(resize);
    ASSERT_EQ(shapes.size(), 1u);

    // Each call uploads the op's records to new blocks the caller frees.
    const uint32_t count = rt::nyopOpConfigCount(resize);
    ASSERT_GT(count, 0u);
    // The live stream-block count is taken first, so freeing every address of both lists must
    // bring it back to this value.
    const uint64_t before = nysim::liveBlocks().stream;
    const std::vector<uint64_t> first = rt::nyopOpConfigList(resize);
    const std::vector<uint64_t> second = rt::nyopOpConfigList(resize);
    ASSERT_EQ(first.size(), count);
    ASSERT_EQ(second.size(), count);
    // The two lists differ because each call uploads the records to new blocks rather than reusing
    // the earlier ones.
    EXPECT_NE(first, second);
    for (const auto* list : {&first, &second}) {
        for (uint64_t a : *list) EXPECT_EQ(nydevrt_free_stream(0, a), 0);
    }
    EXPECT_EQ(nysim::liveBlocks().stream, before);
    EXPECT_TRUE(rt::nyopOpConfigList(input).empty());  // no records
}

TEST_F(Utils, DatasetHelpers) {
    Datasets device(2, 0);
    EXPECT_EQ(rt::nyrtGetDatasetDataAddrs(device.input), device.inputAddrs);
    EXPECT_TRUE(rt::nyrtCheckDatasetMemoryType(device.input, nybaseDE_NYDEV));
    // A dataset with no buffers passes the memory-type check, since no buffer contradicts it.
    EXPECT_TRUE(rt::nyrtCheckDatasetMemoryType(device.output, nybaseDE_NYDEV));  // no buffers
    EXPECT_TRUE(rt::nyrtGetDatasetDataAddrs(nullptr).empty());
    EXPECT_FALSE(rt::nyrtCheckDatasetMemoryType(nullptr, nybaseDE_NYDEV));

    // The clone shares the original's buffer handles, so it is destroyed without its contents and
    // the original keeps working.
    nybaseDataset clone = rt::nyrtCloneDataset(device.input);
    ASSERT_NE(clone, nullptr);
    for (int32_t i = 0; i < 2; ++i) {
        nybaseDataBuffer a = nullptr, b = nullptr;
        nybaseGetDatasetBuffer(device.input, i, &a);
        nybaseGetDatasetBuffer(clone, i, &b);
        EXPECT_EQ(a, b);
    }
    EXPECT_EQ(nybaseDestroyDataset(clone), 0u);
    // A failure half way destroys the partial clone (the leak checker sees it).
    nysim::failCall("nybaseAddDatasetBuffer", 2, 100002);
    nysim::clearLogs();
    EXPECT_EQ(rt::nyrtCloneDataset(device.input), nullptr);
    ASSERT_EQ(rtLogs().size(), 1u);
    // rfind with position 0 only tests that the log starts with this prefix; the error text after
    // it is not compared.
    EXPECT_EQ(rtLogs()[0].rfind("Failed to call nybaseAddDatasetBuffer(dataset, buffer) : ", 0), 0u);

    // One host buffer among device buffers.
    uint8_t host[16];
    nybaseDataBuffer hostBuffer = nullptr;
    // A CPU buffer is appended to the device dataset, so the next device-memory check finds it and
    // logs once.
    ASSERT_EQ(nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_CPU, 0}, host, sizeof(host), &hostBuffer), 0u);
    ASSERT_EQ(nybaseAddDatasetBuffer(device.input, hostBuffer), 0u);
    nysim::clearLogs();
    EXPECT_FALSE(rt::nyrtCheckDatasetMemoryType(device.input, nybaseDE_NYDEV));
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"Find non nybaseDE_NYDEV memory dataset."});
    // Even a check for CPU memory returns false, with its own log, when reading the dataset's mode
    // fails.
    nysim::failCall("nybaseGetDatasetMode", 1, 100002);
    nysim::clearLogs();
    EXPECT_FALSE(rt::nyrtCheckDatasetMemoryType(device.input, nybaseDE_CPU));
    ASSERT_EQ(rtLogs().size(), 1u);
    EXPECT_EQ(rtLogs()[0].rfind("Failed to call nybaseGetDatasetMode(dt, &mode) : ", 0), 0u);

    // Tensor mode: data handles, memory types and clones.
    nybaseDataset tensors = nullptr;
    // A tensor-mode dataset with one 1-dimensional tensor of 8 uint8 on device 0.
    ASSERT_EQ(nybaseCreateDataset(nybaseDM_TENSOR, &tensors), 0u);
    nybaseShape shape{};
    shape.ndims = 1;
    shape.shapes[0] = 8;
    nybaseTensor tensor = nullptr;
    ASSERT_EQ(nybaseCreateTensor(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, shape, nybaseDT_UINT8, &tensor), 0u);
    ASSERT_EQ(nybaseAddDatasetTensor(tensors, tensor), 0u);
    nybaseDataHandle handle = nullptr;
    nybaseGetTensorDataHandle(tensor, &handle);
    // In tensor mode the addresses come from each tensor's data handle, converted to an integer.
    EXPECT_EQ(rt::nyrtGetDatasetDataAddrs(tensors),
              std::vector<uint64_t>{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle))});
    EXPECT_TRUE(rt::nyrtCheckDatasetMemoryType(tensors, nybaseDE_NYDEV));
    nysim::clearLogs();
    EXPECT_FALSE(rt::nyrtCheckDatasetMemoryType(tensors, nybaseDE_CPU));
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"Find non nybaseDE_CPU memory dataset."});
    clone = rt::nyrtCloneDataset(tensors);
    ASSERT_NE(clone, nullptr);
    nybaseTensor cloned = nullptr;
    nybaseGetDatasetTensor(clone, 0, &cloned);
    EXPECT_EQ(cloned, tensor);
    // The clone goes first and without its contents, since it shares the tensor that
    // DestroyDatasetAll on `tensors` releases.
    nybaseDestroyDataset(clone);
    nybaseDestroyDatasetAll(tensors);
    nybaseDestroyDataBuffer(hostBuffer);
}

TEST_F(Utils, ReadFileChar) {
    const std::string empty = dir.write("empty", "");
    // Ten bytes with a NUL at index 7: the read counts bytes and does not stop at the NUL.
    const std::string ten = dir.write("ten", std::string("0123456\0" "89", 10));
    char marker = 'x';
    char* buffer = &marker;
    // An empty file returns 0 and leaves the buffer pointer untouched, so nothing is allocated and
    // nothing must be freed.
    EXPECT_EQ(rt::nyrtUtilsReadFileChar(empty.c_str(), &buffer, true), 0u);
    EXPECT_EQ(buffer, &marker);
    int none = -1;
    EXPECT_EQ(rt::nyrtUtilsReadFileChar(empty.c_str(), &buffer, true, &none), 0u);
    EXPECT_EQ(none, 0);  // empty: no failed call
    for (bool isTxt : {false, true}) {
        // Both modes return 10 bytes; text mode also writes a NUL at index 10, and either way the
        // buffer comes from new[].
        ASSERT_EQ(rt::nyrtUtilsReadFileChar(ten.c_str(), &buffer, isTxt), 10u);
        EXPECT_EQ(std::string(buffer, 10), std::string("0123456\0" "89", 10));
        if (isTxt) {
            EXPECT_EQ(buffer[10], '\0');
        }
        delete[] buffer;
        buffer = &marker;
    }
    // The reason follows the path.
    const std::pair<std::string, int> bad[] = {{dir.path() + "/missing", ENOENT}, {dir.path(), EISDIR}};
    for (const auto& [path, error] : bad) {
        nysim::clearLogs();
        EXPECT_EQ(rt::nyrtUtilsReadFileChar(path.c_str(), &buffer, false), 0u);
        EXPECT_EQ(buffer, &marker);
        EXPECT_EQ(rtLogs(), std::vector<std::string>{"failed to open " + path + " : " + std::strerror(error) + "\n"});
        int got = -1;
        EXPECT_EQ(rt::nyrtUtilsReadFileChar(path.c_str(), &buffer, false, &got), 0u);
        EXPECT_EQ(got, error);
    }
}

TEST_F(Utils, CopyDataToDevice) {
    const char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const uint64_t before = nysim::liveBlocks().stream;
    nysim::clearJournal();
    const uint64_t addr = rt::nyrtCopyDataToDevice(const_cast<char*>(data), 0, sizeof(data));
    ASSERT_NE(addr, 0u);
    const nysim::Call alloc = nysim::journal().at(0);
    EXPECT_EQ(alloc.function, "nydevrt_malloc_stream");
    // The allocation asks for more than the data: 12 bytes for 10, as the journal's third argument
    // shows.
    EXPECT_EQ(alloc.args.at(2), 12u);
    // All 12 bytes are read back, but only the first 10 are compared, since the rest were never
    // written from `data`.
    char back[12] = {};
    ASSERT_TRUE(nysim::readDevice(0, addr, back, sizeof(back)));
    EXPECT_EQ(std::memcmp(back, data, sizeof(data)), 0);
    EXPECT_EQ(nydevrt_free_stream(0, addr), 0);

    // After a failed copy the function returns 0 and logs the code; the block it allocated is
    // freed, which the live count checks further down.
    nysim::failCall("nydevrt_memcpy", 1, 7004);
    nysim::clearLogs();
    EXPECT_EQ(rt::nyrtCopyDataToDevice(const_cast<char*>(data), 0, sizeof(data)), 0u);
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"Failed to copy input config from host to device. Error code is [7004].\n "});
    nysim::failCall("nydevrt_malloc_stream", 1, 7003);
    EXPECT_EQ(rt::nyrtCopyDataToDevice(const_cast<char*>(data), 0, sizeof(data)), 0u);
    // Neither the failed copy nor the failed allocation leaves a block behind.
    EXPECT_EQ(nysim::liveBlocks().stream, before);

    // A reset of the device between the allocation and the copy: the card
    // refuses the copy, and the block, which the reset released and the card
    // may have handed to anyone since, is not freed.
    nysim::resetAtCall("nydevrt_memcpy", 1, 0);
    nysim::clearJournal();
    nysim::clearLogs();
    EXPECT_EQ(rt::nyrtCopyDataToDevice(const_cast<char*>(data), 0, sizeof(data)), 0u);
    // The journal proves the reset fell between the allocation and the copy.
    EXPECT_EQ(nysim::journalNames(),
              (std::vector<std::string>{"nydevrt_malloc_stream", "nydevrt_reset_device", "nydevrt_memcpy"}));
    ASSERT_EQ(rtLogs().size(), 1u);
    EXPECT_EQ(rtLogs()[0].rfind("Failed to copy input config from host to device.", 0), 0u) << rtLogs()[0];
    // No free touched the block the reset already released.
    EXPECT_EQ(nysim::badFrees(), 0u);
}

TEST(UtilsSmall, LcmSafeCopyAndLogLevels) {
    struct Lcm {
        uint32_t a, b, lcm;
    };
    // When either operand is 0 the result is 0.
    for (const Lcm& row : {Lcm{4, 6, 12}, Lcm{5, 5, 5}, Lcm{1, 7, 7}, Lcm{0, 3, 0}, Lcm{3, 0, 0}}) {
        EXPECT_EQ(rt::nyrtCalculateLCM(row.a, row.b), row.lcm) << row.a << " " << row.b;
    }
    struct Copy {
        uint32_t srcLen, bufSize;
        std::string out;
    };
    // At most bufSize - 1 characters are copied, then a NUL: 5 into 5 gives "abcd", 5 into 6 gives
    // "abcde", and a size of 1 gives only the NUL.
    for (const Copy& row : {Copy{5, 5, "abcd"}, Copy{5, 6, "abcde"}, Copy{3, 10, "abc"}, Copy{5, 1, ""}}) {
        char dst[16];
        std::memset(dst, '#', sizeof(dst));
        rt::nyrtUtilsSafeCopyString("abcdefgh", row.srcLen, dst, row.bufSize);
        EXPECT_EQ(std::string(dst), row.out);
    }
    char untouched = '#';
    // A buffer size of 0 writes nothing, not even the NUL.
    rt::nyrtUtilsSafeCopyString("abc", 3, &untouched, 0);
    EXPECT_EQ(untouched, '#');
    // At WARN, the more severe ERROR is enabled and DEBUG is not.
    nysim::setLogLevel(nybaseLL_WARN);
    EXPECT_TRUE(rt::nyrtUtilsIsLogLevelEnabled(nybaseLL_ERROR));
    EXPECT_FALSE(rt::nyrtUtilsIsLogLevelEnabled(nybaseLL_DEBUG));
    // This test has no fixture, so it resets the simulator itself to undo the log level.
    nysim::reset();
}

}  // namespace
