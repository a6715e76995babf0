// Tests of the base runtime stand-in (libnybase).
#include "nybase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "nydevrt.h"
#include "nys_wait_support.h"
#include "nysim/nysim.h"

namespace {

class NybaseTest : public ::testing::Test {
protected:
    // Reset comes first so that the later settings are not wiped. The ERROR level is what
    // LogLevelFilter relies on: ERROR is enabled and WARN is not. Device 0 is made current for the
    // calling thread, and the ASSERT ends the test if that fails.
    void SetUp() override {
        nysim::reset();
        nysim::captureLogs(false);
        nysim::clearLogs();
        nysim::setLogLevel(nybaseLL_ERROR);
        ASSERT_EQ(nybaseSetDevice(0), 0u);
    }
};

// The index defaults to 0, the device SetUp makes current. After a reset only device 0 answers, so
// an index such as 9 gives a handle to a missing device.
nybaseDeviceInfo devInfo(uint32_t idx = 0) { return nybaseDeviceInfo{nybaseDE_NYDEV, idx}; }

// ndims keeps the real count of the list even when it is longer than NYBASE_MAX_DIMS, while only
// the first NYBASE_MAX_DIMS values are stored. A list that is too long therefore reaches the
// runtime with its true length, which the runtime must reject. For example, seven dims give ndims
// 7.
nybaseShape shapeOf(std::initializer_list<int64_t> dims) {
    nybaseShape s{};
    s.ndims = static_cast<uint32_t>(dims.size());
    uint32_t i = 0;
    for (int64_t d : dims) {
        // This guard keeps the writes inside shapes[]; the counter still runs on past the limit.
        if (i < NYBASE_MAX_DIMS) s.shapes[i] = d;
        ++i;
    }
    return s;
}

// ---- handles and indices ----

TEST_F(NybaseTest, HandleAndIndexChecks) {
    // deadDs is created and then destroyed at once, so it is a dangling handle that the cases
    // below use as the destroyed dataset.
    nybaseDataset bufDs = nullptr, tenDs = nullptr, deadDs = nullptr;
    ASSERT_EQ(nybaseCreateDataset(nybaseDM_BUFFER, &bufDs), 0u);
    ASSERT_EQ(nybaseCreateDataset(nybaseDM_TENSOR, &tenDs), 0u);
    ASSERT_EQ(nybaseCreateDataset(nybaseDM_BUFFER, &deadDs), 0u);
    ASSERT_EQ(nybaseDestroyDataset(deadDs), 0u);

    nybaseDataBuffer buf = nullptr, deadBuf = nullptr;
    // A buffer may wrap no memory and size 0. deadBuf is destroyed straight away, to serve as a
    // stale buffer handle.
    ASSERT_EQ(nybaseCreateDataBuffer(devInfo(), nullptr, 0, &buf), 0u);
    ASSERT_EQ(nybaseCreateDataBuffer(devInfo(), nullptr, 0, &deadBuf), 0u);
    ASSERT_EQ(nybaseDestroyDataBuffer(deadBuf), 0u);
    ASSERT_EQ(nybaseAddDatasetBuffer(bufDs, buf), 0u);

    // The dead tensor, context and event below follow the same create-then-destroy pattern, each
    // to give a stale handle of its own kind.
    nybaseTensor deadTensor = nullptr;
    ASSERT_EQ(nybaseCreateTensor(devInfo(), shapeOf({4}), nybaseDT_UINT8, &deadTensor), 0u);
    ASSERT_EQ(nybaseDestroyTensor(deadTensor), 0u);

    nybaseContext deadCtx = nullptr;
    ASSERT_EQ(nybaseCreateContext(0, &deadCtx), 0u);
    ASSERT_EQ(nybaseDestroyContext(deadCtx), 0u);

    nybaseEvent deadEvent = nullptr;
    ASSERT_EQ(nybaseCreateEvent(1, &deadEvent), 0u);
    ASSERT_EQ(nybaseDestroyEvent(deadEvent), 0u);

    // A handle of one kind is not a handle of another.
    auto* bufAsDs = reinterpret_cast<nybaseDataset>(buf);
    // These casts point at live objects of the wrong kind. An INVALID_HANDLE answer therefore
    // shows that the runtime checks what a handle really is, not just whether it is null or
    // destroyed.
    auto* dsAsTensor = reinterpret_cast<nybaseTensor>(bufDs);

    uint32_t count = 0;
    nybaseDataBuffer outBuf = nullptr;
    nybaseTensor outTensor = nullptr;
    nybaseDataHandle addr = nullptr;
    uint64_t size = 0;
    nybaseDeviceInfo info{};
    nybaseShape shape{};
    nybaseDType type{};
    nybaseDatasetMode mode{};
    void* ctx = nullptr;

    // Each row names its check for the failure message. The call is wrapped in a lambda that
    // captures the locals by reference, so it runs only in the loop below, after every handle is
    // set up.
    struct Case {
        const char* what;
        std::function<nybaseErr()> call;
        nybaseErr expected;
    };
    // bufDs holds exactly one buffer, so index 1 equals the count and is out of range. tenDs holds
    // no tensors, so even index 0 is out of range. A null handle gives INVALID_HANDLE, while a
    // null out pointer on a valid handle gives INVALID_PARAM.
    const std::vector<Case> cases = {
        {"null dataset count", [&] { return nybaseGetDatasetBufferCount(nullptr, &count); }, nybaseER_INVALID_HANDLE},
        {"destroyed dataset", [&] { return nybaseGetDatasetBufferCount(deadDs, &count); }, nybaseER_INVALID_HANDLE},
        {"buffer as dataset", [&] { return nybaseGetDatasetMode(bufAsDs, &mode); }, nybaseER_INVALID_HANDLE},
        {"null count out", [&] { return nybaseGetDatasetBufferCount(bufDs, nullptr); }, nybaseER_INVALID_PARAM},
        {"index -1", [&] { return nybaseGetDatasetBuffer(bufDs, -1, &outBuf); }, nybaseER_INDEX_OUT_OF_RANGE},
        {"index == count", [&] { return nybaseGetDatasetBuffer(bufDs, 1, &outBuf); }, nybaseER_INDEX_OUT_OF_RANGE},
        {"tensor index -1", [&] { return nybaseGetDatasetTensor(tenDs, -1, &outTensor); }, nybaseER_INDEX_OUT_OF_RANGE},
        {"tensor index 0 of none", [&] { return nybaseGetDatasetTensor(tenDs, 0, &outTensor); },
         nybaseER_INDEX_OUT_OF_RANGE},
        {"null buffer out", [&] { return nybaseGetDatasetBuffer(bufDs, 0, nullptr); }, nybaseER_INVALID_PARAM},
        {"add destroyed buffer", [&] { return nybaseAddDatasetBuffer(bufDs, deadBuf); }, nybaseER_INVALID_HANDLE},
        {"add null buffer", [&] { return nybaseAddDatasetBuffer(bufDs, nullptr); }, nybaseER_INVALID_HANDLE},
        {"destroyed buffer addr", [&] { return nybaseGetDataBufferAddr(deadBuf, &addr); }, nybaseER_INVALID_HANDLE},
        {"null buffer size", [&] { return nybaseGetDataBufferSize(nullptr, &size); }, nybaseER_INVALID_HANDLE},
        {"buffer info null out", [&] { return nybaseGetDataBufferDeviceInfo(buf, nullptr); }, nybaseER_INVALID_PARAM},
        {"destroy buffer twice", [&] { return nybaseDestroyDataBuffer(deadBuf); }, nybaseER_INVALID_HANDLE},
        {"update destroyed buffer", [&] { return nybaseUpdateDataBuffer(deadBuf, devInfo(), nullptr, 0); },
         nybaseER_INVALID_HANDLE},
        {"buffer on missing device", [&] { return nybaseCreateDataBuffer(devInfo(9), nullptr, 0, &outBuf); },
         nybaseER_INVALID_DEVICE},
        {"buffer of bad device type",
         [&] {
             // This value is outside the named device types. It is answered with INVALID_PARAM,
             // not the INVALID_DEVICE given for a valid type with a missing index.
             return nybaseCreateDataBuffer(nybaseDeviceInfo{static_cast<nybaseDeviceType>(7), 0}, nullptr, 0, &outBuf);
         },
         nybaseER_INVALID_PARAM},
        {"destroyed tensor shape", [&] { return nybaseGetTensorShape(deadTensor, &shape); }, nybaseER_INVALID_HANDLE},
        {"dataset as tensor", [&] { return nybaseGetTensorDataType(dsAsTensor, &type); }, nybaseER_INVALID_HANDLE},
        {"destroy tensor twice", [&] { return nybaseDestroyTensor(deadTensor); }, nybaseER_INVALID_HANDLE},
        {"tensor info null", [&] { return nybaseGetTensorDeviceInfo(nullptr, &info); }, nybaseER_INVALID_HANDLE},
        {"destroy dataset twice", [&] { return nybaseDestroyDataset(deadDs); }, nybaseER_INVALID_HANDLE},
        {"destroyAll of destroyed", [&] { return nybaseDestroyDatasetAll(deadDs); }, nybaseER_INVALID_HANDLE},
        {"user ctx null out", [&] { return nybaseGetDatasetUserCtx(bufDs, nullptr); }, nybaseER_INVALID_PARAM},
        {"user ctx destroyed", [&] { return nybaseGetDatasetUserCtx(deadDs, &ctx); }, nybaseER_INVALID_HANDLE},
        {"set destroyed context", [&] { return nybaseSetCurrentContext(deadCtx); }, nybaseER_INVALID_HANDLE},
        {"set null context", [&] { return nybaseSetCurrentContext(nullptr); }, nybaseER_INVALID_HANDLE},
        {"destroy context twice", [&] { return nybaseDestroyContext(deadCtx); }, nybaseER_INVALID_HANDLE},
        {"context on missing device",
         [&] {
             nybaseContext c = nullptr;
             // After SetUp's reset only device 0 exists, so device 3 is missing, as are device 1
             // and device 5 in the rows below.
             return nybaseCreateContext(3, &c);
         },
         nybaseER_INVALID_DEVICE},
        {"set destroyed event", [&] { return nybaseSetEvent(deadEvent); }, nybaseER_INVALID_HANDLE},
        {"wait destroyed event", [&] { return nybaseWaitEvent(deadEvent, 0); }, nybaseER_INVALID_HANDLE},
        {"destroy event twice", [&] { return nybaseDestroyEvent(deadEvent); }, nybaseER_INVALID_HANDLE},
        {"destroy null event", [&] { return nybaseDestroyEvent(nullptr); }, nybaseER_INVALID_HANDLE},
        {"event null out", [&] { return nybaseCreateEvent(1, nullptr); }, nybaseER_INVALID_PARAM},
        {"get device null out", [&] { return nybaseGetDevice(nullptr); }, nybaseER_INVALID_PARAM},
        {"set missing device", [&] { return nybaseSetDevice(1); }, nybaseER_INVALID_DEVICE},
        {"reset missing device", [&] { return nybaseResetDevice(1); }, nybaseER_INVALID_DEVICE},
        {"id info missing device",
         [&] {
             // All three out values are given, so the only fault is the missing device 5.
             uint32_t a = 0, b = 0, c = 0;
             return nybaseGetDeviceIdInfo(5, &a, &b, &c);
         },
         nybaseER_INVALID_DEVICE},
        {"version null out", [&] { return nybaseGetVersion(nullptr, &count, &count, &count, &count); },
         nybaseER_INVALID_PARAM},
        {"normalize null out", [&] { return nybaseNormalizeErrorCode(7001, nullptr); }, nybaseER_INVALID_PARAM},
        {"type size of ANY", [&] { return nybaseGetDataTypeSize(nybaseDT_ANY, &count); }, nybaseER_UNSUPPORTED_TYPE},
        {"level enabled null out", [&] { return nybaseLogLevelEnabled(nybaseLC_OP, nybaseLL_ERROR, nullptr); },
         nybaseER_INVALID_PARAM},
    };
    // EXPECT is used rather than ASSERT, so every row runs and each failing row is reported with
    // its name.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }

    // DestroyDatasetAll also destroys buf, the one buffer in the set, so destroying buf afterwards
    // finds an invalid handle. tenDs is empty and needs only a plain destroy.
    EXPECT_EQ(nybaseDestroyDatasetAll(bufDs), 0u);  // takes buf with it
    EXPECT_EQ(nybaseDestroyDataBuffer(buf), nybaseER_INVALID_HANDLE);
    EXPECT_EQ(nybaseDestroyDataset(tenDs), 0u);
}

// A dataset's mode is fixed when it is created. Every buffer call on a tensor dataset, and every
// tensor call on a buffer dataset, returns WRONG_DATASET_MODE. This covers the count queries too,
// not only adds.
TEST_F(NybaseTest, DatasetModeIsFixed) {
    nybaseDataset bufDs = nullptr, tenDs = nullptr;
    ASSERT_EQ(nybaseCreateDataset(nybaseDM_BUFFER, &bufDs), 0u);
    ASSERT_EQ(nybaseCreateDataset(nybaseDM_TENSOR, &tenDs), 0u);
    nybaseDataBuffer buf = nullptr;
    nybaseTensor tensor = nullptr;
    ASSERT_EQ(nybaseCreateDataBuffer(devInfo(), nullptr, 0, &buf), 0u);
    ASSERT_EQ(nybaseCreateTensor(nybaseDeviceInfo{nybaseDE_CPU, 0}, shapeOf({2, 2}), nybaseDT_FLOAT32, &tensor), 0u);

    uint32_t count = 0;
    nybaseDataBuffer outBuf = nullptr;
    nybaseTensor outTensor = nullptr;
    EXPECT_EQ(nybaseAddDatasetTensor(bufDs, tensor), nybaseER_WRONG_DATASET_MODE);
    EXPECT_EQ(nybaseGetDatasetTensorCount(bufDs, &count), nybaseER_WRONG_DATASET_MODE);
    EXPECT_EQ(nybaseGetDatasetTensor(bufDs, 0, &outTensor), nybaseER_WRONG_DATASET_MODE);
    EXPECT_EQ(nybaseAddDatasetBuffer(tenDs, buf), nybaseER_WRONG_DATASET_MODE);
    EXPECT_EQ(nybaseGetDatasetBufferCount(tenDs, &count), nybaseER_WRONG_DATASET_MODE);
    EXPECT_EQ(nybaseGetDatasetBuffer(tenDs, 0, &outBuf), nybaseER_WRONG_DATASET_MODE);

    // mode starts as BUFFER, so reading TENSOR back proves that the getter wrote the value.
    nybaseDatasetMode mode = nybaseDM_BUFFER;
    EXPECT_EQ(nybaseGetDatasetMode(tenDs, &mode), 0u);
    EXPECT_EQ(mode, nybaseDM_TENSOR);

    // The buffer and tensor were never added to a dataset, so each is destroyed on its own.
    EXPECT_EQ(nybaseDestroyDataBuffer(buf), 0u);
    EXPECT_EQ(nybaseDestroyTensor(tensor), 0u);
    EXPECT_EQ(nybaseDestroyDataset(bufDs), 0u);
    EXPECT_EQ(nybaseDestroyDataset(tenDs), 0u);
}

TEST_F(NybaseTest, DatasetOwnershipRules) {
    nybaseDataset ds = nullptr;
    ASSERT_EQ(nybaseCreateDataset(nybaseDM_BUFFER, &ds), 0u);
    // The dataset stores the context pointer as it is and hands back the same address.
    int marker = 0;
    EXPECT_EQ(nybaseSetDatasetUserCtx(ds, &marker), 0u);
    void* ctx = nullptr;
    EXPECT_EQ(nybaseGetDatasetUserCtx(ds, &ctx), 0u);
    EXPECT_EQ(ctx, &marker);

    nybaseDataHandle mem = nullptr;
    // A single 32-byte block is wrapped by two buffers: a covers all of it and b the first 16
    // bytes. Wrapping takes no copy, so the block is still counted as one live share block.
    ASSERT_EQ(nybaseMalloc(32, &mem), 0u);
    nybaseDataBuffer a = nullptr, b = nullptr;
    ASSERT_EQ(nybaseCreateDataBuffer(devInfo(), mem, 32, &a), 0u);
    ASSERT_EQ(nybaseCreateDataBuffer(devInfo(), mem, 16, &b), 0u);
    ASSERT_EQ(nybaseAddDatasetBuffer(ds, a), 0u);
    ASSERT_EQ(nybaseAddDatasetBuffer(ds, b), 0u);
    uint32_t count = 0;
    ASSERT_EQ(nybaseGetDatasetBufferCount(ds, &count), 0u);
    EXPECT_EQ(count, 2u);
    nybaseDataBuffer got = nullptr;
    // Buffers keep the order in which they were added, so index 1 is the second one added, b.
    ASSERT_EQ(nybaseGetDatasetBuffer(ds, 1, &got), 0u);
    EXPECT_EQ(got, b);

    // Clearing empties the list without destroying the buffers; a is added again just below.
    EXPECT_EQ(nybaseClearDataset(ds), 0u);
    ASSERT_EQ(nybaseGetDatasetBufferCount(ds, &count), 0u);
    EXPECT_EQ(count, 0u);

    // Destroying the record alone leaves the buffers valid.
    ASSERT_EQ(nybaseAddDatasetBuffer(ds, a), 0u);
    // A plain destroy drops only the dataset, so a still reports its 32 bytes.
    EXPECT_EQ(nybaseDestroyDataset(ds), 0u);
    uint64_t size = 0;
    EXPECT_EQ(nybaseGetDataBufferSize(a, &size), 0u);
    EXPECT_EQ(size, 32u);

    // DestroyDatasetAll takes the records with it but never the wrapped memory
    // of a buffer; a buffer listed twice is destroyed once.
    ASSERT_EQ(nybaseCreateDataset(nybaseDM_BUFFER, &ds), 0u);
    // a is listed twice. The expectations below need DestroyDatasetAll to succeed and a's handle
    // to be invalid afterwards.
    ASSERT_EQ(nybaseAddDatasetBuffer(ds, a), 0u);
    ASSERT_EQ(nybaseAddDatasetBuffer(ds, a), 0u);
    ASSERT_EQ(nybaseAddDatasetBuffer(ds, b), 0u);
    EXPECT_EQ(nybaseDestroyDatasetAll(ds), 0u);
    EXPECT_EQ(nybaseGetDataBufferSize(a, &size), nybaseER_INVALID_HANDLE);
    // The one block from nybaseMalloc is still live, because the buffers only wrapped it. The
    // caller frees it next.
    EXPECT_EQ(nysim::liveBlocks().share, 1u);
    EXPECT_EQ(nybaseFree(mem), 0u);

    // Tensors in a tensor dataset free the memory they own.
    ASSERT_EQ(nybaseCreateDataset(nybaseDM_TENSOR, &ds), 0u);
    nybaseTensor t = nullptr;
    // The tensor allocates its own 1*3*4*4 FLOAT16 storage of 96 bytes, seen as one share block.
    // DestroyDatasetAll brings the count back to 0.
    ASSERT_EQ(nybaseCreateTensor(devInfo(), shapeOf({1, 3, 4, 4}), nybaseDT_FLOAT16, &t), 0u);
    ASSERT_EQ(nybaseAddDatasetTensor(ds, t), 0u);
    EXPECT_EQ(nysim::liveBlocks().share, 1u);
    EXPECT_EQ(nybaseDestroyDatasetAll(ds), 0u);
    EXPECT_EQ(nysim::liveBlocks().share, 0u);
}

TEST_F(NybaseTest, BufferFromContextUsesCurrentDevice) {
    // The test widens the card to two devices so that device 1 is valid.
    ASSERT_TRUE(nysim::setDeviceCount(2));
    nybaseDataBuffer buf = nullptr;
    nybaseDeviceInfo info{};
    ASSERT_EQ(nybaseSetDevice(1), 0u);
    // No device index is passed here. The buffer takes the thread's current device, 1, rather than
    // the default 0.
    ASSERT_EQ(nybaseCreateDataBufferFromContext(nybaseDE_NYDEV, nullptr, 8, &buf), 0u);
    ASSERT_EQ(nybaseGetDataBufferDeviceInfo(buf, &info), 0u);
    EXPECT_EQ(info.dev, nybaseDE_NYDEV);
    EXPECT_EQ(info.devIdx, 1u);

    int host = 0;
    // An update replaces the device info, the address and the size together. Afterwards the buffer
    // points at the host int itself, with no copy, and reports 4 bytes.
    ASSERT_EQ(nybaseUpdateDataBuffer(buf, nybaseDeviceInfo{nybaseDE_CPU, 0}, &host, 4), 0u);
    nybaseDataHandle addr = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(nybaseGetDataBufferAddr(buf, &addr), 0u);
    ASSERT_EQ(nybaseGetDataBufferSize(buf, &size), 0u);
    EXPECT_EQ(addr, &host);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(nybaseDestroyDataBuffer(buf), 0u);
}

// ---- tensors ----

TEST_F(NybaseTest, TensorAllocatesAndChecksShape) {
    nybaseTensor t = nullptr;
    // The size is the product of the dims times the element size: 1*3*224*224*4 = 602112 bytes.
    ASSERT_EQ(nybaseCreateTensor(devInfo(), shapeOf({1, 3, 224, 224}), nybaseDT_FLOAT32, &t), 0u);
    uint64_t size = 0;
    ASSERT_EQ(nybaseGetTensorSize(t, &size), 0u);
    EXPECT_EQ(size, 1u * 3 * 224 * 224 * 4);
    nybaseDataHandle data = nullptr;
    ASSERT_EQ(nybaseGetTensorDataHandle(t, &data), 0u);
    // On this card, device storage is handed out at 4294967296 or above.
    EXPECT_GE(reinterpret_cast<uintptr_t>(data), uintptr_t{1} << 32);  // device address space
    EXPECT_EQ(nysim::liveBlocks().share, 1u);

    nybaseShape s = shapeOf({2, 3});
    // Shape and type are set apart, and the size is worked out again from both: 2*3 elements of 2
    // bytes give 12.
    ASSERT_EQ(nybaseSetTensorShape(t, &s), 0u);
    ASSERT_EQ(nybaseSetTensorDataType(t, nybaseDT_INT16), 0u);
    ASSERT_EQ(nybaseGetTensorSize(t, &size), 0u);
    EXPECT_EQ(size, 12u);
    nybaseShape got{};
    ASSERT_EQ(nybaseGetTensorShape(t, &got), 0u);
    EXPECT_EQ(got.ndims, 2u);
    EXPECT_EQ(got.shapes[1], 3);
    // ANY has no element size, so a tensor cannot take it.
    EXPECT_EQ(nybaseSetTensorDataType(t, nybaseDT_ANY), nybaseER_UNSUPPORTED_TYPE);

    // These shapes are, in order: no dims, too many dims, a zero dim, a negative dim, and a
    // product of INT64_MAX squared, which overflows 64 bits. Each must be refused both when
    // creating a tensor and when reshaping one.
    const std::vector<nybaseShape> bad = {shapeOf({}), shapeOf({1, 2, 3, 4, 5, 6, 7}), shapeOf({4, 0}), shapeOf({-1}),
                                          shapeOf({INT64_MAX, INT64_MAX})};
    for (const nybaseShape& b : bad) {
        nybaseTensor other = nullptr;
        EXPECT_EQ(nybaseCreateTensor(devInfo(), b, nybaseDT_UINT8, &other), nybaseER_INVALID_PARAM) << b.ndims;
        EXPECT_EQ(nybaseSetTensorShape(t, &b), nybaseER_INVALID_PARAM) << b.ndims;
    }
    // The tensor frees the storage it allocated itself, so the share count falls back to 0.
    EXPECT_EQ(nybaseDestroyTensor(t), 0u);
    EXPECT_EQ(nysim::liveBlocks().share, 0u);
}

TEST_F(NybaseTest, TensorWithDataHandleFreesOnlyWithAutoFree) {
    nybaseDataHandle kept = nullptr, owned = nullptr;
    // kept comes from the share zone and owned from the model zone. This lets liveBlocks and
    // badFrees show which block was released, and to which zone.
    ASSERT_EQ(nybaseMalloc(16, &kept), 0u);
    ASSERT_EQ(nybaseMallocModelInOut(16, &owned), 0u);
    nybaseTensor a = nullptr, b = nullptr;
    // With auto-free FALSE, tensor a leaves kept alone. With TRUE, b releases owned; the model
    // count of 0 and the badFrees count of 0 show it went back to its own zone.
    ASSERT_EQ(nybaseCreateTensorWithDataHandle(devInfo(), shapeOf({16}), nybaseDT_UINT8, kept, nybaseFALSE, &a), 0u);
    ASSERT_EQ(nybaseCreateTensorWithDataHandle(devInfo(), shapeOf({16}), nybaseDT_INT8, owned, nybaseTRUE, &b), 0u);
    EXPECT_EQ(nybaseDestroyTensor(a), 0u);
    EXPECT_EQ(nybaseDestroyTensor(b), 0u);
    EXPECT_EQ(nysim::liveBlocks().share, 1u);
    EXPECT_EQ(nysim::liveBlocks().model, 0u);
    EXPECT_EQ(nysim::badFrees(), 0u);
    // kept outlived its tensor and is still the caller's to free.
    EXPECT_EQ(nybaseFree(kept), 0u);

    // A host tensor owns host memory from the base runtime.
    nybaseTensor h = nullptr;
    // Eight UINT32 elements make 32 bytes of host storage, the span the memset fills.
    ASSERT_EQ(nybaseCreateTensor(nybaseDeviceInfo{nybaseDE_CPU, 0}, shapeOf({8}), nybaseDT_UINT32, &h), 0u);
    nybaseDataHandle hostData = nullptr;
    ASSERT_EQ(nybaseGetTensorDataHandle(h, &hostData), 0u);
    std::memset(hostData, 0xab, 32);
    EXPECT_EQ(nybaseDestroyTensor(h), 0u);
    // Host blocks are tracked, so the tensor's release leaves this second free with FREE_MEMORY.
    EXPECT_EQ(nybaseFreeHost(hostData), nybaseER_FREE_MEMORY);  // already released by the tensor
}

// ---- devices and contexts ----

TEST_F(NybaseTest, CurrentDeviceAndContextArePerThread) {
    // With three devices, indices 0 to 2 are valid, so 2 is accepted and 3 is refused.
    ASSERT_TRUE(nysim::setDeviceCount(3));
    ASSERT_EQ(nybaseSetDevice(2), 0u);
    EXPECT_EQ(nybaseSetDevice(3), nybaseER_INVALID_DEVICE);
    uint32_t dev = 99;
    ASSERT_EQ(nybaseGetDevice(&dev), 0u);
    EXPECT_EQ(dev, 2u);

    nybaseContext ctx = nullptr;
    ASSERT_EQ(nybaseCreateContext(1, &ctx), 0u);
    // Making a context on device 1 current changes what GetDevice reports from 2 to 1.
    ASSERT_EQ(nybaseSetCurrentContext(ctx), 0u);
    ASSERT_EQ(nybaseGetDevice(&dev), 0u);
    EXPECT_EQ(dev, 1u);

    uint32_t otherDev = 99;
    nybaseContext otherCtx = ctx;
    // A new thread starts with the defaults: device 0 and no context. otherDev is preset to 99 and
    // otherCtx to ctx, so a wrong value cannot come from a getter that writes nothing.
    std::thread([&] {
        nybaseGetDevice(&otherDev);
        nybaseGetCurrentContext(&otherCtx);
    }).join();
    EXPECT_EQ(otherDev, 0u);
    EXPECT_EQ(otherCtx, nullptr);

    nybaseContext cur = nullptr;
    ASSERT_EQ(nybaseGetCurrentContext(&cur), 0u);
    EXPECT_EQ(cur, ctx);
    // Destroying the thread's current context also clears it as current; GetCurrentContext then
    // gives null.
    ASSERT_EQ(nybaseDestroyContext(ctx), 0u);
    ASSERT_EQ(nybaseGetCurrentContext(&cur), 0u);
    EXPECT_EQ(cur, nullptr);

    uint32_t card = 0, die = 0, bus = 0;
    ASSERT_EQ(nybaseGetDeviceIdInfo(2, &card, &die, &bus), 0u);
    // On this card, device 2 is reported as card 1, die 0.
    EXPECT_EQ(card, 1u);
    EXPECT_EQ(die, 0u);
    EXPECT_EQ(nybaseResetDevice(2), 0u);
}

// ---- memory ----

TEST_F(NybaseTest, MemoryRoundTripAndBounds) {
    nybaseDataHandle dev = nullptr;
    // The 64-byte block sets the bounds that the 65-byte calls below overrun.
    ASSERT_EQ(nybaseMalloc(64, &dev), 0u);
    std::vector<uint8_t> in(64), out(64, 0);
    // Each byte is i*7+1 taken mod 256, so no byte is zero and neighbours differ. For example,
    // byte 32 is 225.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);

    // Copies name the source first and then the destination. The host vector comes first when
    // copying to the device, and the device handle comes first when copying from it.
    ASSERT_EQ(nybaseMemcpy(in.data(), dev, 64, nybaseCT_COPY_TO_DEVICE), 0u);
    ASSERT_EQ(nybaseMemcpy(dev, out.data(), 64, nybaseCT_COPY_FROM_DEVICE), 0u);
    EXPECT_EQ(in, out);

    std::vector<uint8_t> big(65);
    // 65 bytes overrun the 64-byte block in either direction, giving MEMORY_ACCESS. A zero length,
    // a null source or a copy kind outside the named ones gives INVALID_PARAM.
    EXPECT_EQ(nybaseMemcpy(big.data(), dev, 65, nybaseCT_COPY_TO_DEVICE), nybaseER_MEMORY_ACCESS);
    EXPECT_EQ(nybaseMemcpy(dev, big.data(), 65, nybaseCT_COPY_FROM_DEVICE), nybaseER_MEMORY_ACCESS);
    EXPECT_EQ(nybaseMemcpy(in.data(), dev, 0, nybaseCT_COPY_TO_DEVICE), nybaseER_INVALID_PARAM);
    EXPECT_EQ(nybaseMemcpy(nullptr, dev, 4, nybaseCT_COPY_TO_DEVICE), nybaseER_INVALID_PARAM);
    EXPECT_EQ(nybaseMemcpy(in.data(), dev, 4, static_cast<nybaseCopyMemType>(3)), nybaseER_INVALID_PARAM);

    // Device to device, fill, and the asynchronous forms (done at once).
    nybaseDataHandle dev2 = nullptr;
    // dev2 comes from the model zone, which the frees at the end rely on.
    ASSERT_EQ(nybaseMallocModelInOut(64, &dev2), 0u);
    // The asynchronous forms finish before they return, so the reads just after them already see
    // the results.
    ASSERT_EQ(nybaseMemcpyAsync(dev, dev2, 64, nybaseCT_COPY_DEVICE_TO_DEVICE, nullptr), 0u);
    // Only the first 32 bytes are filled. Byte 31 becomes 0x5a, while byte 32 keeps its pattern
    // value of 225.
    ASSERT_EQ(nybaseMemsetAsync(dev, 0x5a, 32, nullptr), 0u);
    ASSERT_EQ(nybaseMemcpy(dev2, out.data(), 64, nybaseCT_COPY_FROM_DEVICE), 0u);
    EXPECT_EQ(in, out);
    ASSERT_EQ(nybaseMemcpy(dev, out.data(), 64, nybaseCT_COPY_FROM_DEVICE), 0u);
    EXPECT_EQ(out[31], 0x5a);
    EXPECT_EQ(out[32], in[32]);
    // This copy brings dev2's unchanged bytes back over the fill, so dev again matches in.
    ASSERT_EQ(nybaseMemcpyDevices(dev2, 0, dev, 0, 64), 0u);  // source first
    ASSERT_EQ(nybaseMemcpy(dev, out.data(), 64, nybaseCT_COPY_FROM_DEVICE), 0u);
    EXPECT_EQ(in, out);
    EXPECT_EQ(nybaseMemset(dev, 0, 65), nybaseER_MEMORY_ACCESS);
    EXPECT_EQ(nybaseMemcpyDevices(dev, 0, dev2, 0, 65), nybaseER_MEMORY_ACCESS);
    // When 4 is passed as the fourth argument, the call answers INVALID_DEVICE, not a bounds
    // error.
    EXPECT_EQ(nybaseMemcpyDevices(dev, 0, dev2, 4, 8), nybaseER_INVALID_DEVICE);

    // Each free goes to the zone it came from; repeats and strangers refused.
    EXPECT_EQ(nybaseFree(dev2), nybaseER_FREE_MEMORY);
    EXPECT_EQ(nybaseFreeModelInOut(dev2), 0u);
    EXPECT_EQ(nybaseFree(dev), 0u);
    EXPECT_EQ(nybaseFree(dev), nybaseER_FREE_MEMORY);
    EXPECT_EQ(nybaseFree(nullptr), nybaseER_INVALID_PARAM);
    EXPECT_EQ(nysim::liveBlocks().total(), 0u);
    // A zero size or a null out pointer is refused before anything is allocated.
    EXPECT_EQ(nybaseMalloc(0, &dev), nybaseER_INVALID_PARAM);
    EXPECT_EQ(nybaseMalloc(8, nullptr), nybaseER_INVALID_PARAM);
}

TEST_F(NybaseTest, HostMemoryIsTracked) {
    nybaseDataHandle host = nullptr;
    // Host blocks are tracked too. A pointer that never came from MallocHost, or one already
    // freed, gives FREE_MEMORY.
    ASSERT_EQ(nybaseMallocHost(128, &host), 0u);
    std::memset(host, 1, 128);
    int stranger = 0;
    EXPECT_EQ(nybaseFreeHost(&stranger), nybaseER_FREE_MEMORY);
    EXPECT_EQ(nybaseFreeHost(host), 0u);
    EXPECT_EQ(nybaseFreeHost(host), nybaseER_FREE_MEMORY);
    EXPECT_EQ(nybaseMallocHost(0, &host), nybaseER_INVALID_PARAM);
}

// ---- events ----

TEST_F(NybaseTest, EventsLatchAndTimeOut) {
    nybaseEvent ev = nullptr;
    // The event is not yet set, so a wait with a time-out of 1 ends in WAIT_TIMEOUT.
    ASSERT_EQ(nybaseCreateEvent(1, &ev), 0u);
    EXPECT_EQ(nybaseWaitEvent(ev, 1), nybaseER_WAIT_TIMEOUT);
    EXPECT_EQ(nybaseWaitEvent(ev, 1), 101033u);

    // A set is latched until one wait takes it. The first zero-time wait succeeds at once, and the
    // second finds nothing left.
    ASSERT_EQ(nybaseSetEvent(ev), 0u);
    EXPECT_EQ(nybaseWaitEvent(ev, 0), 0u);                     // the earlier set is not lost
    EXPECT_EQ(nybaseWaitEvent(ev, 0), nybaseER_WAIT_TIMEOUT);  // and was consumed

    EXPECT_EQ(nybaseDestroyEvent(ev), 0u);

    // A wait, for good (-1) or with a time-out, ends within the wake bound of
    // a set that another thread makes while it waits (a timed wait that
    // slept to its time-out would still find the set), and a timed wait
    // within the bound of the event's destroy (one that slept to its
    // time-out would answer the same). The set or destroy comes once the wait
    // waits (nysim::eventWaiters). Where a wait for good misses its wake-up,
    // the test lets it go by destroying the event, and the wait's time fails
    // it.
    struct Row {
        // A time-out of -1 waits for good. kPatienceMs bounds a timed wait. answer is the result
        // the waiting thread must get.
        int32_t timeout;
        bool destroy;
        nybaseErr answer;
    };
    for (const Row& row : {Row{-1, false, 0}, Row{static_cast<int32_t>(nys_test::kPatienceMs), false, 0},
                           Row{static_cast<int32_t>(nys_test::kPatienceMs), true, nybaseER_INVALID_HANDLE}}) {
        const std::string what = "nybaseWaitEvent(" + std::to_string(row.timeout) + ") until " +
                                 (row.destroy ? "its event's destroy" : "a set") + " from another thread";
        SCOPED_TRACE(what);
        nybaseEvent waited = nullptr;
        ASSERT_EQ(nybaseCreateEvent(1, &waited), 0u);
        // The wait runs on its own thread, so this thread can set or destroy the event while it
        // waits.
        auto waiting = std::async(std::launch::async, [waited, &row] { return nybaseWaitEvent(waited, row.timeout); });
        // The test polls until the simulator counts the waiter. This makes sure the set comes
        // after the wait began; a set made earlier would be latched and pass without testing a
        // wake-up.
        EXPECT_TRUE(nys_test::eventually([] { return nysim::eventWaiters() == 1; }));
        EXPECT_EQ(row.destroy ? nybaseDestroyEvent(waited) : nybaseSetEvent(waited), 0u);
        try {
            // If woken throws MissedWakeUp, the event is destroyed so that a wait for good
            // returns. Without that, the std::async future would block in its destructor, since it
            // waits for its task. The exception is then rethrown to fail the test.
            EXPECT_EQ(nys_test::woken(what, waiting), row.answer);
        } catch (const nys_test::MissedWakeUp&) {
            if (!row.destroy) nybaseDestroyEvent(waited);
            throw;
        }
        // In the destroy row the event is already gone, so only the set rows destroy it here.
        if (!row.destroy) {
            EXPECT_EQ(nybaseDestroyEvent(waited), 0u);
        }
    }
}

// ---- half floats and types ----

uint32_t bitsOf(float f) {
    // Comparing the raw bits tells -0.0 from 0.0 and catches any change in the last bit, which ==
    // on floats cannot do.
    uint32_t b = 0;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

TEST_F(NybaseTest, HalfConversionEdgeValues) {
    struct Case {
        float value;
        uint16_t half;
    };
    // Near 65504 the half step is 32, so 65520 lies halfway to 65536. Below it the value rounds
    // down to 0x7bff; at the tie, the odd 0x7bff gives way to the even 0x7c00, which is infinity.
    // Near 1.0 the step is 2^-10, so 1+2^-11 is a tie that stays on 0x3c00. 1+3*2^-11 ties between
    // 0x3c01 and 0x3c02 and goes to the even 0x3c02. Adding 2^-20 breaks the tie, giving 0x3c01.
    const Case toHalf[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {65504.0f, 0x7bff},
        {65519.0f, 0x7bff},  // below the half-way point to 65536
        {65520.0f, 0x7c00},  // ties to even: rounds to infinity
        {1e10f, 0x7c00},
        {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},  // tie between 0 and 2^-24: even is 0
        {std::ldexp(1.5f, -25), 0x0001},
        {std::ldexp(3.0f, -25), 0x0002},                                 // tie between 1 and 2 ulps: even is 2
        {std::ldexp(1.0f, -14), 0x0400},                                 // smallest normal
        {1.0f + std::ldexp(1.0f, -11), 0x3c00},                          // tie: stays on even 1.0
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},                      // tie: goes up to even
        {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01},  // just above the tie
        {INFINITY, 0x7c00},
        {-INFINITY, 0xfc00},
    };
    for (const Case& c : toHalf) {
        // h is preset to a pattern that no row expects, so a call that writes nothing still fails.
        uint16_t h = 0x1234;
        ASSERT_EQ(nybaseFloat32ToFloat16(c.value, &h), 0u);
        EXPECT_EQ(h, c.half) << c.value;
    }

    // Every half in this list is exact in float, so the conversion must give the bits exactly.
    // 1023*2^-24 is the largest subnormal, 0x03ff.
    const Case toFloat[] = {
        {0.0f, 0x0000},
        {1.0f, 0x3c00},
        {65504.0f, 0x7bff},
        {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1023.0f, -24), 0x03ff},
        {INFINITY, 0x7c00},
        {-INFINITY, 0xfc00},
    };
    for (const Case& c : toFloat) {
        float f = 0;
        ASSERT_EQ(nybaseFloat16ToFloat32(c.half, &f), 0u);
        EXPECT_EQ(bitsOf(f), bitsOf(c.value)) << c.half;
    }
    float negZero = 1;
    // negZero starts as 1. Only a conversion that keeps the sign gives 0x80000000.
    ASSERT_EQ(nybaseFloat16ToFloat32(0x8000, &negZero), 0u);
    EXPECT_EQ(bitsOf(negZero), 0x80000000u);

    uint16_t h = 0;
    // For NaN only the class is checked, an all-ones exponent with a non-zero mantissa, not a
    // particular payload. The same holds for converting 0x7e00 back.
    ASSERT_EQ(nybaseFloat32ToFloat16(NAN, &h), 0u);
    EXPECT_EQ(h & 0x7c00, 0x7c00);
    EXPECT_NE(h & 0x03ff, 0);
    float f = 0;
    ASSERT_EQ(nybaseFloat16ToFloat32(0x7e00, &f), 0u);
    EXPECT_TRUE(std::isnan(f));
    EXPECT_EQ(nybaseFloat32ToFloat16(1.0f, nullptr), nybaseER_INVALID_PARAM);
    EXPECT_EQ(nybaseFloat16ToFloat32(0, nullptr), nybaseER_INVALID_PARAM);
}

TEST_F(NybaseTest, HalfRoundTripOfEveryPattern) {
    // All 65536 patterns go through float and back. Every non-NaN pattern, including both zeros,
    // the subnormals and both infinities, must return bit for bit. A NaN pattern, one with
    // exponent 0x1f and a non-zero mantissa, need only stay NaN.
    std::vector<uint16_t> all(65536), back(65536);
    std::vector<float> floats(65536);
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
    ASSERT_EQ(nybaseFloat16ToFloat32Array(all.data(), 65536, floats.data()), 0u);
    ASSERT_EQ(nybaseFloat32ToFloat16Array(floats.data(), 65536, back.data()), 0u);
    for (uint32_t i = 0; i < all.size(); ++i) {
        const bool nan = (i & 0x7c00) == 0x7c00 && (i & 0x03ff) != 0;
        if (nan) {
            ASSERT_TRUE(std::isnan(floats[i])) << i;
            ASSERT_EQ(back[i] & 0x7c00, 0x7c00) << i;
            ASSERT_NE(back[i] & 0x03ff, 0) << i;
        } else {
            ASSERT_EQ(back[i], all[i]) << i;
        }
    }
    // A null input array is refused.
    EXPECT_EQ(nybaseFloat16ToFloat32Array(nullptr, 4, floats.data()), nybaseER_INVALID_PARAM);
}

TEST_F(NybaseTest, DataTypes) {
    // FLOAT16 and BFLOAT are both 2 bytes; they differ only in how the bits are laid out.
    const std::pair<nybaseDType, uint32_t> sizes[] = {
        {nybaseDT_UINT8, 1},  {nybaseDT_INT8, 1},   {nybaseDT_UINT16, 2}, {nybaseDT_INT16, 2},   {nybaseDT_FLOAT16, 2},
        {nybaseDT_BFLOAT, 2}, {nybaseDT_UINT32, 4}, {nybaseDT_INT32, 4},  {nybaseDT_FLOAT32, 4},
    };
    for (const auto& [type, size] : sizes) {
        uint32_t got = 0;
        ASSERT_EQ(nybaseGetDataTypeSize(type, &got), 0u);
        EXPECT_EQ(got, size) << type;
    }

    struct Case {
        DLDataType dl;
        nybaseDType type;
    };
    // DLDataType is {code, bits, lanes}. In DLPack, code 0 is signed int, 1 unsigned int, 2 float,
    // 3 opaque handle and 4 bfloat. A 64-bit float, a 4-lane float or an opaque handle has no
    // match and must give ANY.
    const Case cases[] = {
        {{0, 8, 1}, nybaseDT_INT8},     {{0, 16, 1}, nybaseDT_INT16},   {{0, 32, 1}, nybaseDT_INT32},
        {{1, 8, 1}, nybaseDT_UINT8},    {{1, 16, 1}, nybaseDT_UINT16},  {{1, 32, 1}, nybaseDT_UINT32},
        {{2, 16, 1}, nybaseDT_FLOAT16}, {{2, 32, 1}, nybaseDT_FLOAT32}, {{4, 16, 1}, nybaseDT_BFLOAT},
        {{2, 64, 1}, nybaseDT_ANY},     {{2, 32, 4}, nybaseDT_ANY},     {{3, 64, 1}, nybaseDT_ANY},
    };
    for (const Case& c : cases) {
        // t is preset to UINT8. A failed mapping must still write ANY, so each row's type also
        // tells which return code to expect.
        nybaseDType t = nybaseDT_UINT8;
        const nybaseErr rc = nybaseDLDataTypeToDataType(c.dl, &t);
        EXPECT_EQ(t, c.type) << int(c.dl.code) << "/" << int(c.dl.bits) << "x" << c.dl.lanes;
        EXPECT_EQ(rc, c.type == nybaseDT_ANY ? nybaseER_UNSUPPORTED_TYPE : nybaseER_SUCCESS);
    }
}

// ---- logging ----

TEST_F(NybaseTest, LogCaptureKeepsEveryField) {
    // SetUp set the level to ERROR, yet the TRACE record below is kept. Capture records messages
    // whatever the level filter says.
    nysim::captureLogs(true);
    ASSERT_EQ(nybaseLogMessage(nybaseLC_OP, nybaseLL_TRACE, "nyopExecuteOp", "nyop_op_operate.cpp", 42,
                               "nyop: value %d, name %s", 7, "resize"),
              0u);
    // Called through a plain pointer: the format checker must not see the null.
    nybaseErr (*logFn)(nybaseLogChannel, nybaseLogLevel, const char*, const char*, uint32_t, const char*, ...) =
        nybaseLogMessage;
    // A null function, file and format are kept as empty strings rather than refused, as
    // records[1] shows.
    ASSERT_EQ(logFn(nybaseLC_MR, nybaseLL_WARN, nullptr, nullptr, 0, nullptr), 0u);
    nysim::captureLogs(false);
    // Capture is off by now, so this record is not kept and exactly two remain.
    ASSERT_EQ(nybaseLogMessage(nybaseLC_OP, nybaseLL_TRACE, "f", "x.cpp", 1, "not kept"), 0u);

    const std::vector<nysim::LogRecord> records = nysim::logRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].channel, nybaseLC_OP);
    EXPECT_EQ(records[0].level, nybaseLL_TRACE);
    EXPECT_EQ(records[0].function, "nyopExecuteOp");
    EXPECT_EQ(records[0].file, "nyop_op_operate.cpp");
    EXPECT_EQ(records[0].line, 42u);
    EXPECT_EQ(records[0].text, "nyop: value 7, name resize");
    EXPECT_EQ(records[1].channel, nybaseLC_MR);
    EXPECT_EQ(records[1].text, "");
    EXPECT_EQ(records[1].function, "");

    nysim::clearLogs();
    EXPECT_TRUE(nysim::logRecords().empty());
}

TEST_F(NybaseTest, LogLevelFilter) {
    nybaseBool on = nybaseFALSE;
    // Under SetUp's ERROR level, ERROR is enabled and WARN is not. TRACE is enabled only after the
    // level is lowered.
    ASSERT_EQ(nybaseLogLevelEnabled(nybaseLC_MR, nybaseLL_ERROR, &on), 0u);
    EXPECT_EQ(on, nybaseTRUE);
    ASSERT_EQ(nybaseLogLevelEnabled(nybaseLC_MR, nybaseLL_WARN, &on), 0u);
    EXPECT_EQ(on, nybaseFALSE);
    nysim::setLogLevel(nybaseLL_TRACE);
    ASSERT_EQ(nybaseLogLevelEnabled(nybaseLC_MR, nybaseLL_TRACE, &on), 0u);
    EXPECT_EQ(on, nybaseTRUE);
    EXPECT_EQ(nybaseInitLogger(), 0u);
}

TEST_F(NybaseTest, LogRecordsFromManyThreadsStayWhole) {
    nysim::captureLogs(true);
    std::vector<std::thread> threads;
    // Four threads each write 50 records, 200 in all. Each record carries its thread number both
    // as its line and at the head of its text.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                nybaseLogMessage(nybaseLC_APP, nybaseLL_INFO, "worker", "t.cpp", static_cast<uint32_t>(t), "%d-%d", t,
                                 i);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    nysim::captureLogs(false);
    const auto records = nysim::logRecords();
    ASSERT_EQ(records.size(), 200u);
    for (const auto& r : records) {
        // The part of the text before '-' must equal the line. A record whose pieces came from two
        // threads would break this.
        EXPECT_EQ(r.text.substr(0, r.text.find('-')), std::to_string(r.line));
    }
}

// ---- errors ----

TEST_F(NybaseTest, ErrorTextsAndNormalisation) {
    // The last code, 123456, is not a named code.
    const nybaseErr codes[] = {nybaseER_SUCCESS,
                               nybaseER_INVALID_PARAM,
                               nybaseER_INVALID_HANDLE,
                               nybaseER_INVALID_DEVICE,
                               nybaseER_OUT_OF_MEMORY,
                               nybaseER_INDEX_OUT_OF_RANGE,
                               nybaseER_WRONG_DATASET_MODE,
                               nybaseER_MEMORY_ACCESS,
                               nybaseER_FREE_MEMORY,
                               nybaseER_INVALID_CONTEXT,
                               nybaseER_UNSUPPORTED_TYPE,
                               nybaseER_DEVICE_RUNTIME,
                               nybaseER_DEVICE_RUN_FAILED,
                               nybaseER_DEVICE_TIMEOUT,
                               nybaseER_UNKNOWN_MODEL,
                               nybaseER_RUN_CANCELLED,
                               nybaseER_WAIT_TIMEOUT,
                               nybaseER_NOT_IMPLEMENT,
                               123456};
    std::vector<std::string> texts;
    for (nybaseErr code : codes) {
        char text[256] = {};
        ASSERT_EQ(nybaseGetErrDesc(code, text, sizeof text), 0u);
        // Every code, the unknown one included, must get a non-empty text. The unknown code's text
        // must contain its number.
        EXPECT_GT(std::strlen(text), 0u) << code;
        texts.emplace_back(text);
    }
    EXPECT_NE(texts.back().find("123456"), std::string::npos);
    // Only neighbours in the list are compared: each text must differ from the one after it.
    for (size_t i = 0; i + 1 < texts.size(); ++i) EXPECT_NE(texts[i], texts[i + 1]);

    char small[6];
    // The x fill shows that a terminator is written. Six bytes hold five characters and the
    // terminator, so the text is cut to "inval".
    std::memset(small, 'x', sizeof small);
    ASSERT_EQ(nybaseGetErrDesc(nybaseER_INVALID_PARAM, small, sizeof small), 0u);
    EXPECT_EQ(std::string(small), "inval");
    // A null buffer or a zero length is refused.
    EXPECT_EQ(nybaseGetErrDesc(0, nullptr, 256), nybaseER_INVALID_PARAM);
    EXPECT_EQ(nybaseGetErrDesc(0, small, 0), nybaseER_INVALID_PARAM);

    // Codes from the device runtime map onto base codes. Both kernel and bad-instruction codes
    // become DEVICE_RUN_FAILED. NO_MEMORY from either layer becomes OUT_OF_MEMORY. Any code the
    // map does not know, such as 424242, becomes DEVICE_RUNTIME.
    const std::pair<uint32_t, nybaseErr> map[] = {
        {0, nybaseER_SUCCESS},
        {NYDEVRT_ERR_INVALID_DEVICE, nybaseER_INVALID_DEVICE},
        {NYDEVRT_ERR_INVALID_ARG, nybaseER_INVALID_PARAM},
        {NYDEVRT_ERR_NO_MEMORY, nybaseER_OUT_OF_MEMORY},
        {NYDEVRT_ERR_OUT_OF_BOUNDS, nybaseER_MEMORY_ACCESS},
        {NYDEVRT_ERR_DOUBLE_FREE, nybaseER_FREE_MEMORY},
        {NYDEVRT_ERR_TIMEOUT, nybaseER_DEVICE_TIMEOUT},
        {NYDEV_ERR_BAD_INSTRUCTION, nybaseER_DEVICE_RUN_FAILED},
        {NYDEV_ERR_KERNEL, nybaseER_DEVICE_RUN_FAILED},
        {NYDEV_ERR_UNKNOWN_MODEL, nybaseER_UNKNOWN_MODEL},
        {NYDEV_ERR_CANCELLED, nybaseER_RUN_CANCELLED},
        {NYDEV_ERR_NO_MEMORY, nybaseER_OUT_OF_MEMORY},
        {NYDEVRT_ERR_NO_CALLBACK, nybaseER_DEVICE_RUNTIME},
        {424242, nybaseER_DEVICE_RUNTIME},
    };
    for (const auto& [device, expected] : map) {
        // code is preset to 1, a value that no row expects, so the test catches a call that writes
        // nothing.
        uint32_t code = 1;
        ASSERT_EQ(nybaseNormalizeErrorCode(device, &code), 0u);
        EXPECT_EQ(code, expected) << device;
    }

    const char* text = nullptr;
    uint32_t a = 9, b = 9, c = 9, d = 9;
    // Only the version text is checked. The four numbers are preset to 9 and may be anything.
    ASSERT_EQ(nybaseGetVersion(&text, &a, &b, &c, &d), 0u);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
    EXPECT_EQ(nybaseInitialize(nullptr), 0u);
    EXPECT_EQ(nybaseUninitialize(), 0u);
}

TEST_F(NybaseTest, FaultsAndJournal) {
    // The second call to nybaseGetDevice fails with 424242, once. The first and third calls
    // succeed, as the three calls below show.
    nysim::failCall("nybaseGetDevice", 2, 424242);
    nysim::clearJournal();
    uint32_t dev = 7;
    EXPECT_EQ(nybaseGetDevice(&dev), 0u);
    dev = 7;
    EXPECT_EQ(nybaseGetDevice(&dev), 424242u);
    // dev is set to 7 again before the failing call, so an unchanged 7 shows that the failed call
    // did not write its output.
    EXPECT_EQ(dev, 7u);  // a failed call does nothing else
    EXPECT_EQ(nybaseGetDevice(&dev), 0u);

    nysim::failCall("nybaseDLDataTypeToDataType", 1, nybaseER_DEVICE_RUNTIME);
    // t starts as FLOAT32, so reading ANY shows that the output was written even though the call
    // was made to fail.
    nybaseDType t = nybaseDT_FLOAT32;
    EXPECT_EQ(nybaseDLDataTypeToDataType(DLDataType{2, 32, 1}, &t), nybaseER_DEVICE_RUNTIME);
    EXPECT_EQ(t, nybaseDT_ANY);  // still written

    // The journal was cleared after the fault was set up, so entry 0 is the first GetDevice and
    // entry 1 the failed one. Entry 1 records its result and its pointer argument as an integer.
    const auto calls = nysim::journal();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1].function, "nybaseGetDevice");
    EXPECT_EQ(calls[1].result, 424242);
    ASSERT_EQ(calls[1].args.size(), 1u);
    EXPECT_EQ(calls[1].args[0], reinterpret_cast<uintptr_t>(&dev));
}

}  // namespace
