// The stream blocks an op keeps between its executions: later runs ask the
// card for nothing, the card reads the same bytes as from fresh blocks, a
// destroy hands every block back, and a failed run leaves the kept blocks
// usable.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device_epoch.h"
#include "exec_support.h"
#include "nyop_exec_block_pool.h"

using namespace nyexec_test;
using nys_test::opLogs;

namespace {

struct Op {
    nyopOp* op = nullptr;
    Op() { EXPECT_EQ(0u, nyopCreateOp(static_cast<nyopOpType>(kProbeKey), &op)); }
    ~Op() { destroy(); }
    ProbeOp* probe() { return probeOf(op); }
    nyvex::nyop::OpBlockPool& blocks() { return probe()->execBlocks(); }
    void destroy() {
        nyopDestroyOp(op);
        op = nullptr;
    }
};

size_t countCalls(const std::string& name) {
    size_t n = 0;
    for (const std::string& c : nysim::journalNames()) n += c == name ? 1 : 0;
    return n;
}

size_t countLogs(const std::string& text, int level) {
    size_t n = 0;
    for (const std::string& t : opLogs(level)) n += t.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// What the card read in one run, with the addresses of the blocks of the run
// itself left out: header, the records' bytes in list order, the input and
// output addresses, the instruction without its argument address, and the
// size of every block.
struct RunImage {
    std::vector<uint8_t> header;
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint64_t> dataAddrs;
    std::vector<uint8_t> instruction;
    size_t argumentBlockSize = 0;

    bool operator==(const RunImage& o) const {
        return header == o.header && records == o.records && dataAddrs == o.dataAddrs &&
               instruction == o.instruction && argumentBlockSize == o.argumentBlockSize;
    }
};

RunImage imageOf(const nysim::RunSnapshot& snap, uint32_t configCount, const std::vector<size_t>& recordSizes) {
    RunImage image;
    const std::vector<uint8_t>& args = snap.arguments.at(0);
    image.header.assign(args.begin(), args.begin() + 24);
    for (uint32_t i = 0; i < configCount; ++i) {
        const uint64_t addr = load64(&args[24 + 8 * i]);
        std::vector<uint8_t> bytes;
        if (addr != 0) {
            const std::vector<uint8_t>& block = snap.blocks.at(addr);
            // The block's size, then the record it carries (its rounding tail
            // is not written).
            bytes.push_back(static_cast<uint8_t>(block.size()));
            bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(recordSizes[i]));
        }
        image.records.push_back(bytes);
    }
    for (size_t off = 24 + 8 * configCount; off + 8 <= args.size(); off += 8) image.dataAddrs.push_back(load64(&args[off]));
    image.instruction = snap.instructions;
    std::memset(&image.instruction[28], 0, 8);  // the argument address
    image.argumentBlockSize = snap.blocks.at(load64(&snap.instructions[28])).size();
    return image;
}

const std::vector<size_t> kRecordSizes = {10, sizeof(quant_config_t), sizeof(mean_std_t)};

void setRecords(ProbeOp* p, uint8_t seed) {
    for (size_t i = 0; i < sizeof(p->blob_); ++i) p->blob_[i] = static_cast<uint8_t>(seed + i);
    std::memset(&p->quant_, seed ^ 0x5a, sizeof(p->quant_));
    std::memset(&p->meanStd_, seed ^ 0xa5, sizeof(p->meanStd_));
}

}  // namespace

// After the first run the op asks the card for no stream block: the journal
// and the live-block count stay flat; the destroy frees each block once.
TEST_F(ExecTest, LaterRunsAskTheCardForNothing) {
    Op op;
    Datasets data(1, 1);
    ASSERT_EQ(0u, nyopExecuteOp(op.op, data.input, data.output));
    const uint64_t liveAfterFirst = nysim::liveBlocks().stream;
    EXPECT_EQ(5u, op.blocks().keptCount());  // three records, arguments, instruction
    EXPECT_EQ(0u, op.blocks().lentCount());
    EXPECT_EQ(5u, countLogs("nyop: malloc configure DDR on device [0].", nybaseLL_TRACE));

    nysim::clearJournal();
    for (int run = 0; run < 4; ++run) {
        ASSERT_EQ(0u, nyopExecuteOp(op.op, data.input, data.output)) << run;
        EXPECT_EQ(liveAfterFirst, nysim::liveBlocks().stream) << run;
        EXPECT_EQ(5u, op.blocks().keptCount()) << run;
    }
    EXPECT_EQ(0u, countCalls("nydevrt_malloc_stream"));
    EXPECT_EQ(0u, countCalls("nydevrt_free_stream"));
    EXPECT_EQ(4u, countCalls("nydevrt_run_stream_sync"));
    EXPECT_EQ(24u, countCalls("nydevrt_memcpy"));  // 3 + 2 + 1 per run
    // Allocation and free records only when the card is asked.
    EXPECT_EQ(5u, countLogs("nyop: malloc configure DDR on device [0].", nybaseLL_TRACE));
    EXPECT_EQ(0u, countLogs("nyop: free op config/args on Device [0].", nybaseLL_TRACE));
    EXPECT_EQ(15u, countLogs("Copy input config from host to device for Op ProbeOp.", nybaseLL_TRACE));

    data.release();
    nysim::clearJournal();
    op.destroy();
    EXPECT_EQ(5u, countCalls("nydevrt_free_stream"));
    EXPECT_EQ(5u, countLogs("nyop: free op config/args on Device [0].", nybaseLL_TRACE));
    EXPECT_EQ(0u, nysim::liveBlocks().total());
    EXPECT_EQ(0u, nysim::badFrees());
}

// A reset of the device releases the blocks an op keeps (and the card may
// hand their addresses to anyone): a run after it takes fresh blocks from the
// card instead of handing out, and writing, the released ones; the destroy,
// after that run or with none between, frees the fresh ones, each once, and
// none the reset released.
TEST_F(ExecTest, AResetReleasesTheKeptBlocks) {
    for (const bool runAfter : {true, false}) {
        SCOPED_TRACE(runAfter ? "a run after the reset" : "the op destroyed with no run after the reset");
        nysim::clearLogs();
        const uint64_t badBefore = nysim::badFrees();
        Op op;
        {
            Datasets before(1, 1);
            ASSERT_EQ(0u, nyopExecuteOp(op.op, before.input, before.output));
            EXPECT_EQ(5u, op.blocks().keptCount());
            ASSERT_EQ(0u, nybaseResetDevice(0));
            before.forget();
        }
        size_t fresh = 0;
        if (runAfter) {
            Datasets data(1, 1);
            nysim::clearJournal();
            ASSERT_EQ(0u, nyopExecuteOp(op.op, data.input, data.output));
            EXPECT_EQ(5u, countCalls("nydevrt_malloc_stream"));
            EXPECT_EQ(5u, op.blocks().keptCount());
            fresh = 5;
            data.release();
        }
        nysim::clearJournal();
        op.destroy();
        EXPECT_EQ(fresh, countCalls("nydevrt_free_stream"));
        EXPECT_EQ(0u, nysim::liveBlocks().total());
        EXPECT_EQ(badBefore, nysim::badFrees());
        EXPECT_EQ(opLogs(), std::vector<std::string>{});
    }
}

// A reset of the device in the middle of an op's execution, as another
// thread's reset falls: between a block's allocation (or its take from the
// op's kept blocks) and the copy into it, or before the run. The card refuses
// the copy (the execution answers 200010) or the run (200012), and nothing
// the reset released is freed, since the card may have handed it to anyone:
// not the block whose copy failed, nor the intermediate buffer the execution
// took before. The next execution takes fresh blocks and runs, and the
// destroy frees each of those once.
TEST_F(ExecTest, AResetDuringAnExecutionFreesNothingItReleased) {
    struct Row {
        const char* name;
        bool warm;             // the op ran before: its blocks come from what it keeps
        const char* function;  // the call the reset comes before
        uint32_t nth;
        uint32_t expected;
        const char* error;  // the ERROR of the failure
    };
    // Copies of a run: 1-3 records, 4-5 the argument list (its header, then
    // its addresses), 6 the instruction.
    const char* const copyFailed = "nyop: failed to copy op config from Host to Device.";
    const Row rows[] = {
        {"a record's copy into a fresh block", false, "nydevrt_memcpy", 1, 200010, copyFailed},
        {"the argument list's second copy into a fresh block", false, "nydevrt_memcpy", 5, 200010, copyFailed},
        {"the instruction's copy into a fresh block", false, "nydevrt_memcpy", 6, 200010, copyFailed},
        {"a record's copy into a kept block", true, "nydevrt_memcpy", 2, 200010, copyFailed},
        {"the run", true, "nydevrt_run_stream_sync", 1, 200012, "nyop: run stream sync returned"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t badBefore = nysim::badFrees();
        Op op;
        op.probe()->extraBuffers_ = 1;
        if (row.warm) {
            Datasets first(1, 1);
            ASSERT_EQ(0u, nyopExecuteOp(op.op, first.input, first.output));
        }
        nysim::clearLogs();
        {
            Datasets data(1, 1);
            nysim::resetAtCall(row.function, row.nth, 0);
            EXPECT_EQ(row.expected, nyopExecuteOp(op.op, data.input, data.output));
            data.forget();  // went with the reset
        }
        EXPECT_EQ(1u, countLogs(row.error, nybaseLL_ERROR));
        EXPECT_EQ(badBefore, nysim::badFrees());
        EXPECT_EQ(0u, op.blocks().lentCount());
        EXPECT_EQ(0u, nysim::liveBlocks().total());

        Datasets data(1, 1);
        nysim::clearJournal();
        ASSERT_EQ(0u, nyopExecuteOp(op.op, data.input, data.output));
        EXPECT_EQ(5u, countCalls("nydevrt_malloc_stream"));
        EXPECT_EQ(1u, countCalls("nydevrt_free_ddr_share"));  // the intermediate buffer
        data.release();
        nysim::clearJournal();
        op.destroy();
        EXPECT_EQ(5u, countCalls("nydevrt_free_stream"));
        EXPECT_EQ(0u, nysim::liveBlocks().total());
        EXPECT_EQ(badBefore, nysim::badFrees());
    }
}

// A reset of the device that comes while the op asks the card for a block:
// the block's epoch is unknown (it may have been had before the reset and
// released by it, or after), so it is never handed out again nor freed. Here
// the card gave it after the reset: the run, whose inputs went with the
// reset, fails on the card; the next run asks the card for a block in its
// place, and the destroy frees every other block once and leaves that one on
// the card (the cost of not knowing).
TEST_F(ExecTest, ABlockHadWhileAResetRanIsNeitherHandedOutNorFreed) {
    Op op;
    {
        Datasets data(1, 1);
        nysim::resetAtCall("nydevrt_malloc_stream", 1, 0);
        EXPECT_NE(0u, nyopExecuteOp(op.op, data.input, data.output));
        data.forget();
    }
    EXPECT_EQ(5u, op.blocks().keptCount());
    Datasets data(1, 1);
    nysim::clearJournal();
    ASSERT_EQ(0u, nyopExecuteOp(op.op, data.input, data.output));
    EXPECT_EQ(1u, countCalls("nydevrt_malloc_stream"));
    data.release();
    nysim::clearJournal();
    op.destroy();
    EXPECT_EQ(5u, countCalls("nydevrt_free_stream"));
    EXPECT_EQ(1u, nysim::liveBlocks().stream);
    EXPECT_EQ(0u, nysim::badFrees());
}

// Every run of one op, with its records changed between runs, hands the card
// what a fresh op with the same settings hands it from fresh blocks.
TEST_F(ExecTest, KeptBlocksCarryWhatFreshBlocksCarry) {
    struct Case {
        uint8_t seed;
        uint32_t inputs;
        bool nullSecond;
    };
    const Case cases[] = {{1, 1, false}, {2, 1, false}, {3, 2, false}, {4, 1, true}, {5, 2, false}, {6, 1, false}};
    Op reused;
    Datasets one(1, 1), two(2, 1);
    for (const Case& c : cases) {
        // Two inputs make a longer argument array: a block of another size.
        Datasets& data = c.inputs == 1 ? one : two;
        SCOPED_TRACE(static_cast<int>(c.seed));
        ProbeOp* p = reused.probe();
        setRecords(p, c.seed);
        p->inputs_ = c.inputs;
        p->nullSecondRecord_ = c.nullSecond;
        nysim::clearSnapshots();
        ASSERT_EQ(0u, nyopExecuteOp(reused.op, data.input, data.output));
        const RunImage kept = imageOf(nysim::snapshots().at(0), 3, kRecordSizes);

        Op fresh;
        ProbeOp* f = fresh.probe();
        setRecords(f, c.seed);
        f->inputs_ = c.inputs;
        f->nullSecondRecord_ = c.nullSecond;
        nysim::clearSnapshots();
        ASSERT_EQ(0u, nyopExecuteOp(fresh.op, data.input, data.output));
        const RunImage first = imageOf(nysim::snapshots().at(0), 3, kRecordSizes);
        EXPECT_TRUE(kept == first);
        EXPECT_EQ(first.records[0], kept.records[0]);
        EXPECT_EQ(first.header, kept.header);
        EXPECT_EQ(first.instruction, kept.instruction);
    }
    one.release();
    two.release();
    reused.destroy();
    EXPECT_EQ(0u, nysim::liveBlocks().total());
    EXPECT_EQ(0u, nysim::badFrees());
}

// A run that fails part-way leaves no block lent and none lost: the next run
// succeeds with the right bytes, and the destroy leaves the card empty.
TEST_F(ExecTest, FailedRunKeepsThePoolSound) {
    struct Case {
        const char* name;
        const char* function;
        uint32_t nth;
        uint32_t expected;
    };
    // Calls of a run on warm blocks: memcpy 1-3 records, 4-5 arguments, 6
    // instruction; one run.
    const Case cases[] = {
        {"SecondRecordCopy", "nydevrt_memcpy", 2, 200010},
        {"ArgumentListCopy", "nydevrt_memcpy", 5, 200010},
        {"InstructionCopy", "nydevrt_memcpy", 6, 200010},
        {"Run", "nydevrt_run_stream_sync", 1, 200012},
        {"ExtraRelease", "nydevrt_free_ddr_share", 1, 200012},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Op op;
            op.probe()->extraBuffers_ = 1;
            Datasets data(1, 1);
            setRecords(op.probe(), 7);
            ASSERT_EQ(0u, nyopExecuteOp(op.op, data.input, data.output));
            nysim::clearSnapshots();

            nysim::failCall(c.function, c.nth, 7003);
            EXPECT_EQ(c.expected, nyopExecuteOp(op.op, data.input, data.output));
            EXPECT_EQ(0u, op.blocks().lentCount());
            // A block the card refused a copy into was freed, not kept.
            EXPECT_EQ(nysim::liveBlocks().stream, op.blocks().keptCount());

            setRecords(op.probe(), 9);
            nysim::clearSnapshots();
            ASSERT_EQ(0u, nyopExecuteOp(op.op, data.input, data.output));
            const RunImage after = imageOf(nysim::snapshots().at(0), 3, kRecordSizes);
            std::vector<uint8_t> blob(op.probe()->blob_, op.probe()->blob_ + 10);
            blob.insert(blob.begin(), uint8_t{12});
            EXPECT_EQ(blob, after.records[0]);
            EXPECT_EQ(5u, op.blocks().keptCount());

            data.release();
            op.destroy();
            // The failed extra release leaves its one buffer; nothing else stays.
            EXPECT_EQ(0u, nysim::liveBlocks().stream);
            EXPECT_EQ(std::string(c.name) == "ExtraRelease" ? 1u : 0u, nysim::liveBlocks().share);
            EXPECT_EQ(0u, nysim::badFrees());
        }
        nysim::reset();
        nysim::captureLogs(true);
        ASSERT_EQ(0u, nybaseSetDevice(0));
    }
}

// Blocks taken on a device stay on that device's list and go back to it.
TEST_F(ExecTest, KeptBlocksStayWithTheirDevice) {
    ASSERT_TRUE(nysim::setDeviceCount(2));
    Op op;
    Datasets on0(1, 1);
    ASSERT_EQ(0u, nyopExecuteOp(op.op, on0.input, on0.output));
    ASSERT_EQ(0u, nybaseSetDevice(1));
    Datasets on1(1, 1);
    nysim::clearJournal();
    ASSERT_EQ(0u, nyopExecuteOp(op.op, on1.input, on1.output));
    EXPECT_EQ(5u, countCalls("nydevrt_malloc_stream"));  // nothing of device 0 is used on device 1
    ASSERT_EQ(0u, nyopExecuteOp(op.op, on1.input, on1.output));
    ASSERT_EQ(0u, nybaseSetDevice(0));
    ASSERT_EQ(0u, nyopExecuteOp(op.op, on0.input, on0.output));
    EXPECT_EQ(5u, countCalls("nydevrt_malloc_stream"));
    EXPECT_EQ(5u, nysim::liveBlocks(0).stream);
    EXPECT_EQ(5u, nysim::liveBlocks(1).stream);
    on0.release();
    on1.release();
    op.destroy();
    EXPECT_EQ(0u, nysim::liveBlocks().total());
    EXPECT_EQ(0u, nysim::badFrees());
}

// Ops executed on several threads at once each keep their own blocks.
TEST_F(ExecTest, OpsOnSeveralThreadsKeepTheirOwnBlocks) {
    constexpr int kThreads = 4;
    constexpr int kRuns = 20;
    std::vector<Op> ops(kThreads);
    Datasets data(1, 1);
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            nybaseSetDevice(0);
            for (int r = 0; r < kRuns; ++r) {
                if (nyopExecuteOp(ops[t].op, data.input, data.output) != 0) ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, failures[t]) << t;
        EXPECT_EQ(5u, ops[t].blocks().keptCount()) << t;
    }
    EXPECT_EQ(5u * kThreads, nysim::liveBlocks().stream);
    data.release();
    for (Op& op : ops) op.destroy();
    EXPECT_EQ(0u, nysim::liveBlocks().total());
    EXPECT_EQ(0u, nysim::badFrees());
}

// A reset of the device releases the blocks a pool keeps, and a card may
// hand a released address out again at once, for any kind and size (the
// simulated card does so only after going round its zone: the address is
// lent to the pool here as such a card would hand it out). The pool takes
// the released block's record over for the new block, as lent: it is handed
// out to nobody else, comes back to the pool and serves its new kind and size
// again; nothing of it is freed meanwhile.
TEST_F(ExecTest, PoolTakesOverTheRecordOfAReleasedAddressLentAgain) {
    using nyvex::nyop::BlockMemory;
    struct Row {
        const char* name;
        BlockMemory memory;
        uint64_t size;
    };
    const Row rows[] = {
        {"the same kind and size", BlockMemory::stream, 16},
        {"another size", BlockMemory::stream, 32},
        {"another kind", BlockMemory::ddrShare, 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t badBefore = nysim::badFrees();
        nyvex::nyop::OpBlockPool pool(nyvex::nyop::OpBlockPool::LentAtRelease::forget);
        uint64_t a = 0;
        ASSERT_EQ(0, nydevrt_malloc_stream(0, 0, 16, &a));
        pool.lend(BlockMemory::stream, 0, 16, a, nyvex::deviceEpoch(0));
        ASSERT_TRUE(pool.giveBack(a));
        ASSERT_EQ(1u, pool.keptCount());
        ASSERT_EQ(0u, nybaseResetDevice(0));

        nysim::clearJournal();
        pool.lend(row.memory, 0, row.size, a, nyvex::deviceEpoch(0));
        EXPECT_EQ(1u, pool.lentCount());
        EXPECT_EQ(0u, pool.keptCount());
        EXPECT_EQ(0u, pool.take(BlockMemory::stream, 0, 16));
        EXPECT_TRUE(pool.giveBack(a));
        EXPECT_EQ(a, pool.take(row.memory, 0, row.size));
        pool.drop(a);  // its holder's from here on (the card did not hand it out: nobody frees it)
        pool.release();
        EXPECT_EQ(0u, nysim::journal().size());
        EXPECT_EQ(badBefore, nysim::badFrees());
    }
}

// A stream pool's records of many blocks at once: lent, handed back in
// another order, dropped between, taken again by kind, device and size; an
// address it did not lend, or one handed back twice, is refused; its release
// frees the kept blocks, each once, and leaves the lent ones to their holders.
TEST_F(ExecTest, StreamPoolKeepsManyBlocksByKindDeviceAndSize) {
    using nyvex::nyop::BlockMemory;
    nyvex::nyop::OpBlockPool pool(nyvex::nyop::OpBlockPool::LentAtRelease::forget);
    std::vector<uint64_t> stream, share;
    for (int i = 0; i < 300; ++i) {
        uint64_t a = 0, b = 0;
        ASSERT_EQ(0, nydevrt_malloc_stream(0, 0, 16, &a));
        ASSERT_EQ(0, nydevrt_malloc_ddr_share(0, 0, 32, &b));
        pool.lend(BlockMemory::stream, 0, 16, a, nyvex::deviceEpoch(0));
        pool.lend(BlockMemory::ddrShare, 0, 32, b, nyvex::deviceEpoch(0));
        stream.push_back(a);
        share.push_back(b);
    }
    EXPECT_EQ(600u, pool.lentCount());
    // Every third stream block is dropped (its holder frees it), the rest handed back from the end.
    for (size_t i = 0; i < stream.size(); i += 3) {
        pool.drop(stream[i]);
        EXPECT_EQ(0, nydevrt_free_stream(0, stream[i]));
    }
    for (size_t i = stream.size(); i-- > 0;) {
        EXPECT_EQ(i % 3 != 0, pool.giveBack(stream[i])) << i;
        EXPECT_FALSE(pool.giveBack(stream[i])) << i;  // not lent any more
    }
    for (uint64_t b : share) EXPECT_TRUE(pool.giveBack(b));
    EXPECT_FALSE(pool.giveBack(0x10));
    EXPECT_EQ(0u, pool.lentCount());
    EXPECT_EQ(200u + 300u, pool.keptCount());
    // Taken by kind and size only: no other kind, size or device serves.
    EXPECT_EQ(0u, pool.take(BlockMemory::stream, 0, 32));
    EXPECT_EQ(0u, pool.take(BlockMemory::stream, 1, 16));
    const uint64_t s = pool.take(BlockMemory::stream, 0, 16);
    const uint64_t d = pool.take(BlockMemory::ddrShare, 0, 32);
    EXPECT_NE(std::find(stream.begin(), stream.end(), s), stream.end());
    EXPECT_NE(std::find(share.begin(), share.end(), d), share.end());
    EXPECT_EQ(2u, pool.lentCount());

    nysim::clearJournal();
    pool.release();
    EXPECT_EQ(199u, countCalls("nydevrt_free_stream"));
    EXPECT_EQ(299u, countCalls("nydevrt_free_ddr_share"));
    EXPECT_EQ(0u, pool.keptCount() + pool.lentCount());
    EXPECT_EQ(0, nydevrt_free_stream(0, s));  // the holders' own
    EXPECT_EQ(0, nydevrt_free_ddr_share(0, d));
    EXPECT_EQ(0u, nysim::badFrees());
}
