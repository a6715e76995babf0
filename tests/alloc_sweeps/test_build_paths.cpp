// Sweeps of paths on the caller's thread: making an op (nyopCreateOp),
// building a stream (nyrtBuildStream) and handing a loan of blocks back to
// an op's pool. Every allocation of the call is failed in turn: the call
// answers its status (and has made nothing) or success with everything it
// answered for working, never throws, and the next call works.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_epoch.h"
#include "nydevrt.h"
#include "nyop_exec_block_pool.h"
#include "nys_alloc_fail.h"
#include "nys_test_support.h"
#include "nyop_api.h"
#include "nyrt_api.h"
#include "stream_test_support.h"

// The program is one unity build: its names stay in a namespace of their own.
namespace build_paths {
namespace {

using nys_alloc::Outcome;
using nys_alloc::Point;
using nys_alloc::Threads;
using nys_test::Setting;

// What an exception caught while armed was (read once disarmed: the
// handler itself must not allocate); "" for none.
std::string described(const std::exception_ptr& caught) {
    if (!caught) return "";
    try {
        std::rethrow_exception(caught);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception";
    }
}

// ---- nyopCreateOp ----

// Settings with which an op of the key runs, for the keys a sweep runs
// (the others are only asked what they are).
std::vector<Setting> runnableOpSettings(int key) {
    const std::vector<Setting> norm = {{"mean0", 0.485, nyopDT_FLOAT}, {"mean1", 0.456, nyopDT_FLOAT},
                                       {"mean2", 0.406, nyopDT_FLOAT}, {"std0", 0.229, nyopDT_FLOAT},
                                       {"std1", 0.224, nyopDT_FLOAT},  {"std2", 0.225, nyopDT_FLOAT},
                                       {"norma_type", 3},              {"tensor_type0", 1}};
    const std::vector<Setting> rgbIn = {{"iimage_width", 64}, {"iimage_height", 48}, {"iimage_width_pitch", 64},
                                        {"iimage_height_pitch", 48}, {"color_cvt_code", 3}, {"color_space", 0}};
    std::vector<Setting> s;
    auto add = [&s](const std::vector<Setting>& more) { s.insert(s.end(), more.begin(), more.end()); };
    switch (key) {
        case nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR:
            add(rgbIn);
            add(norm);
            break;
        case nyopOP_FUSION_OP_RGB_CROP_RESIZE_CVTCOLOR_NORM_TENSOR:
            add(rgbIn);
            add(norm);
            add({{"iimage_format", 5000}, {"crop_x", 0}, {"crop_y", 0}, {"crop_width", 32}, {"crop_height", 24},
                 {"oimage_width", 16}, {"oimage_height", 16}, {"resize_type", 1}});
            break;
        case nyopOP_RESIZE:
            add({{"iimage_width", 64}, {"iimage_height", 48}, {"iimage_width_pitch", 64}, {"iimage_height_pitch", 48},
                 {"oimage_width", 32}, {"oimage_height", 32}, {"oimage_width_pitch", 32}, {"oimage_height_pitch", 32},
                 {"resize_type", 5}, {"iimage_format", 0}, {"oimage_format", 5000}});
            break;
        default:
            break;
    }
    return s;
}

// What an op answers of itself, read through the C API: equal for two
// sound ops of one key.
std::vector<uint64_t> opFacts(nyopOp* op) {
    std::vector<uint64_t> facts;
    for (const char* name : {"op_type", "config_count", "input_count", "output_count", "buffer_count"}) {
        uint32_t value = 0;
        EXPECT_EQ(nyopGetOpAttr(op, name, nyopDT_UINT_32, &value), 0u) << name;
        facts.push_back(value);
    }
    int32_t typeId = 0;
    EXPECT_EQ(nyopGetOpAttr(op, "type_id", nyopDT_INT, &typeId), 0u);
    facts.push_back(static_cast<uint64_t>(typeId));
    return facts;
}

// An op that answered 0 works: it answers what a sound op of its key
// answers, and one the sweep runs takes its settings and runs.
void expectWorkingOp(nyopOp* op, int key, const std::vector<uint64_t>& soundFacts) {
    EXPECT_EQ(opFacts(op), soundFacts);
    const std::vector<Setting> settings = runnableOpSettings(key);
    if (settings.empty()) return;
    nys_test::applyAll(op, settings);
    nys_test::Datasets data(1, 1, nys_test::runBytes(op, 4096));
    EXPECT_EQ(nyopExecuteOp(op, data.input, data.output), 0u);
}

// Every key the op library registers: the graph's input and run-model ops,
// the copy-memory op, the customized op, the classic image ops and the
// fused ops.
std::vector<int> registeredKeys() {
    std::vector<int> keys = {1, 2, nyopOP_MEM_COPY_OP, nyopOP_CUSTOMIZED_OP};
    for (int key = nyopOP_RESIZE; key <= nyopOP_COPY_MAKE_BOARDER; ++key) keys.push_back(key);
    for (int key = nyopOP_FUSION_OP_YUV_NV12_RESIZE_2RGB_NORM_TENSOR;
         key <= nyopOP_FUSION_OP_RGB_LETTERBOX_CVTCOLOR_NORM_TENSOR; ++key) {
        keys.push_back(key);
    }
    return keys;
}

class CreateOpSweep : public nys_test::CardTest {};

TEST_F(CreateOpSweep, EveryKeyAnswersTheCreateFailureOrAWorkingOp) {
    for (const int key : registeredKeys()) {
        std::vector<uint64_t> soundFacts;
        {
            nyopOp* sound = nullptr;
            ASSERT_EQ(nyopCreateOp(static_cast<nyopOpType>(key), &sound), 0u) << key;
            soundFacts = opFacts(sound);
            EXPECT_EQ(nyopDestroyOp(sound), 0u);
        }
        const std::string row = "nyopCreateOp " + std::to_string(key);
        nys_alloc::sweep(row.c_str(), Threads::caller, 3, [&](const Point& p) {
            nyopOp* const untouched = reinterpret_cast<nyopOp*>(uintptr_t{0x5a5a0});
            nyopOp* op = untouched;
            nyopErr rc = 0;
            std::exception_ptr caught;
            p.arm();
            try {
                rc = nyopCreateOp(static_cast<nyopOpType>(key), &op);
            } catch (...) {
                caught = std::current_exception();
            }
            const Outcome outcome = nys_alloc::disarm();
            const std::string thrown = described(caught);
            EXPECT_EQ(thrown, "") << "nyopCreateOp threw";
            if (thrown.empty() && rc == 0) {
                expectWorkingOp(op, key, soundFacts);
                EXPECT_EQ(nyopDestroyOp(op), 0u);
            } else if (thrown.empty()) {
                EXPECT_EQ(rc, 200009u);
                EXPECT_EQ(op, untouched);
            }
            // The next create works.
            nyopOp* next = nullptr;
            EXPECT_EQ(nyopCreateOp(static_cast<nyopOpType>(key), &next), 0u);
            if (next != nullptr) {
                expectWorkingOp(next, key, soundFacts);
                EXPECT_EQ(nyopDestroyOp(next), 0u);
            }
            EXPECT_EQ(nysim::liveBlocks().share, 0u) << "device memory of a run left behind";
            return outcome;
        });
        if (HasFailure()) return;
    }
}

// A key no op registered leaves the call as the std::invalid_argument it
// always was, whatever allocation fails; only when that exception itself
// cannot be made is it the create failure.
TEST_F(CreateOpSweep, AnUnregisteredKeyStillThrowsItsInvalidArgument) {
    nys_alloc::sweep("nyopCreateOp unregistered key", Threads::caller, 1, [&](const Point& p) {
        nyopOp* const untouched = reinterpret_cast<nyopOp*>(uintptr_t{0x5a5a0});
        nyopOp* op = untouched;
        nyopErr rc = 0;
        std::exception_ptr invalid, other;
        p.arm();
        try {
            rc = nyopCreateOp(static_cast<nyopOpType>(30), &op);
        } catch (const std::invalid_argument&) {
            invalid = std::current_exception();
        } catch (...) {
            other = std::current_exception();
        }
        const Outcome outcome = nys_alloc::disarm();
        EXPECT_EQ(described(other), "") << "nyopCreateOp threw other than std::invalid_argument";
        if (!other && !invalid) {
            EXPECT_EQ(rc, 200009u);
        } else if (invalid) {
            EXPECT_EQ(described(invalid), "the op key is not exist!");
        }
        EXPECT_EQ(op, untouched);
        EXPECT_THROW(nyopCreateOp(static_cast<nyopOpType>(30), &op), std::invalid_argument);
        return outcome;
    });
}

// ---- a loan handed back to an op ----

class HandBackSweep : public nys_test::CardTest {};

// The runtime hands a loan of an op's stream blocks back once the card is
// done with it ("recycle_stream_block"); told the hand-back failed, it frees
// the blocks itself. So the pool takes the loan back whole or not at all:
// never some of its blocks kept for the next upload while they are freed.
TEST_F(HandBackSweep, ALoanComesBackWholeOrNotAtAll) {
    using nyvex::nyop::BlockMemory;
    using nyvex::nyop::OpBlockPool;
    const uint64_t sizes[] = {16, 32, 48, 64};  // a free list of its own for each
    nys_alloc::sweep("OpBlockPool::giveBackLoan", Threads::caller, 1, [&](const Point& p) {
        OpBlockPool pool(OpBlockPool::LentAtRelease::forget);
        std::vector<uint64_t> blocks;
        pool.openLoan(7);
        for (const uint64_t size : sizes) {
            uint64_t address = 0;
            EXPECT_EQ(nydevrt_malloc_stream(0, 0, size, &address), 0);
            pool.lend(BlockMemory::stream, 0, size, address, nyvex::deviceEpoch(0));
            blocks.push_back(address);
        }
        pool.closeLoan(true);
        uint64_t token = 0;
        EXPECT_TRUE(pool.takeToken(&token));
        bool back = false;
        std::exception_ptr caught;
        p.arm();
        try {
            back = pool.giveBackLoan(token);
        } catch (...) {
            caught = std::current_exception();
        }
        const Outcome outcome = nys_alloc::disarm();
        if (caught) {
            // As it was: every block lent, the loan open, its token good.
            EXPECT_EQ(described(caught), "std::bad_alloc");
            EXPECT_EQ(pool.lentCount(), 4u);
            EXPECT_EQ(pool.keptCount(), 0u);
            EXPECT_EQ(pool.loanCount(), 1u);
            back = pool.giveBackLoan(token);
        }
        EXPECT_TRUE(back);
        EXPECT_FALSE(pool.giveBackLoan(token));  // spent
        EXPECT_EQ(pool.lentCount(), 0u);
        EXPECT_EQ(pool.keptCount(), 4u);
        // Each block kept once.
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(pool.take(BlockMemory::stream, 0, sizes[i]), blocks[i]);
            EXPECT_EQ(pool.take(BlockMemory::stream, 0, sizes[i]), 0u);
            EXPECT_TRUE(pool.giveBack(blocks[i]));
        }
        pool.release();
        EXPECT_EQ(nysim::liveBlocks().stream, 0u);
        EXPECT_EQ(nysim::badFrees(), 0u);
        return outcome;
    });
}

// ---- nyrtBuildStream ----

class BuildStreamSweep : public nys_test::StreamTest {};

// The README's consumer pipeline (input op -> fused op -> run-model op,
// reports subscribed), armed right before nyrtBuildStream: the build
// answers 301031 and the stream is not built (a second build works), or it
// answers 0; either way the stream then runs and gives the model's output.
TEST_F(BuildStreamSweep, ABuildThatCannotLearnWhatItNeedsFailsAndBuildsNothing) {
    constexpr uint32_t kBatch = 2;
    nyrtModel* model = nullptr;
    nys_alloc::sweep("nyrtBuildStream", Threads::caller, 2, [&](const Point& p) {
        nextModel = model;  // one model for every point
        Pipeline& pipe = pipeline(kBatch, /*subscribe=*/true, /*reportFused=*/false, /*build=*/false);
        model = pipe.model;
        nysim::clearLogs();  // a failure shows this point's records
        nyrtErr rc = 0;
        std::exception_ptr caught;
        p.arm();
        try {
            rc = nyrtBuildStream(pipe.stream);
        } catch (...) {
            caught = std::current_exception();
        }
        const Outcome outcome = nys_alloc::disarm();
        EXPECT_EQ(described(caught), "") << "nyrtBuildStream threw";
        if (rc != 0) {
            EXPECT_EQ(rc, 301031u);
            // Built nothing: not built, and the next build builds it.
            nybaseDataset output = nullptr;
            EXPECT_EQ(nyrtRequestOutputDataset(pipe.stream, &output), 301024u);
            EXPECT_EQ(nyrtBuildStream(pipe.stream), 0u) << ::testing::PrintToString(nys_test::rtLogs());
        }
        uint32_t cache = 0;
        EXPECT_EQ(nyrtGetStreamCacheNumber(pipe.stream, &cache), 0u);
        EXPECT_EQ(cache, kBatch);
        const std::vector<Input*> ins = inputs(pipe, kBatch);
        EXPECT_EQ(submit(pipe, ins, /*async=*/true), batchPattern(kBatch, kBatch))
            << ::testing::PrintToString(nys_test::rtLogs());
        EXPECT_EQ(nys_test::syncStream(pipe.stream), 0u);
        expectEachReportedOnce(pipe, ins);
        releaseAll();
        return outcome;
    });
}

}  // namespace
}  // namespace build_paths
