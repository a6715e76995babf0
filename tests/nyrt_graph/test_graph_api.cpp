// C API of the runtime: version, op graph creation and destruction, and the
// boundary guard of every export.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "fake_stream_op.h"
#include "nyrt_api.h"
#include "nyrt_api_impl.h"
#include "nyrt_log.h"
#include "nys_runtime_support.h"
#include "nys_test_support.h"
#include "op_graph_controller.h"
#include "op_manager.h"

namespace {

using nys_test::rtLogs;
using nyvex::nyrt::OpDGNode;
using nyvex::nyrt::OpManager;
using nyvex::nyrt::Singleton;

class RuntimeApiTest : public nys_test::CardTest {};

TEST_F(RuntimeApiTest, VersionTextAndUnwrittenNumbers) {
    const char* ver = nullptr;
    uint32_t numbers[4] = {11, 22, 33, 44};
    for (int call = 0; call < 2; ++call) {  // the parse is tried again and still finds no number
        EXPECT_EQ(nyrtGetVersion(&ver, &numbers[0], &numbers[1], &numbers[2], &numbers[3]), 0u);
        EXPECT_STREQ(ver, "NYRT API , Commit: python_support:258c5c1, Built: Fri 11 Nov 2022 13:30:59");
    }
    EXPECT_EQ(nyrtGetVersion(&ver, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(numbers[0], 11u);
    EXPECT_EQ(numbers[1], 22u);
    EXPECT_EQ(numbers[2], 33u);
    EXPECT_EQ(numbers[3], 44u);
    EXPECT_TRUE(rtLogs().empty());

    EXPECT_EQ(nyrtGetVersion(nullptr, &numbers[0], nullptr, nullptr, nullptr), 301002u);
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"Invalid parameter: NULL != ver"});
    EXPECT_EQ(numbers[0], 11u);
}

}  // namespace

// version.cpp built once more with the number "2.1.1.3" (CMakeLists.txt).
namespace nyvex_numbered_version {
namespace nyrt {
const char* nyrtGetVersion(uint32_t* major, uint32_t* minor, uint32_t* rev, uint32_t* bn);
}
}  // namespace nyvex_numbered_version

namespace {

TEST(RuntimeVersion, NumbersAreWrittenOnceTheyParse) {
    uint32_t n[4] = {0, 0, 0, 0};
    EXPECT_STREQ(nyvex_numbered_version::nyrt::nyrtGetVersion(&n[0], nullptr, &n[2], &n[3]),
                 "NYRT API 2.1.1.3, Commit: c, Built: t");
    EXPECT_EQ(n[0], 2u);
    EXPECT_EQ(n[1], 0u);  // a null pointer is skipped
    EXPECT_EQ(n[2], 1u);
    EXPECT_EQ(n[3], 3u);
}

TEST_F(RuntimeApiTest, CreateAndDestroyGraph) {
    EXPECT_EQ(nyrtCreateOpGraph(nullptr), 301002u);
    EXPECT_EQ(nyrtDestroyOpGraph(nullptr), 301002u);
    EXPECT_EQ(rtLogs(), (std::vector<std::string>{"Invalid parameter: NULL != graph", "Invalid parameter: NULL != graph"}));
    nysim::clearLogs();

    nyrtOpGraph* graph = nullptr;
    ASSERT_EQ(nyrtCreateOpGraph(&graph), 0u);
    ASSERT_NE(graph, nullptr);
    nyvex::nyrt::OpDirectedGraph* inner = graph->ptr_;
    EXPECT_TRUE(nyvex::nyrt::OpGraphController::find(inner));
    EXPECT_EQ(inner->size(), 0u);

    nyrtOpGraph* same = graph;  // only a null *graph receives a new graph
    EXPECT_EQ(nyrtCreateOpGraph(&same), 0u);
    EXPECT_EQ(same, graph);

    EXPECT_EQ(nyrtDestroyOpGraph(graph), 0u);
    EXPECT_EQ(graph->ptr_, nullptr);
    EXPECT_FALSE(nyvex::nyrt::OpGraphController::find(inner));
    EXPECT_EQ(nyrtDestroyOpGraph(graph), 0u);  // the emptied box stays safe to pass
    EXPECT_TRUE(rtLogs().empty());
    // The runtime keeps the emptied box for the rest of the process (its
    // registry holds the address): the caller never frees it.

    // A box the runtime did not issue: refused with an ERROR, left alone.
    nyvex::nyrt::OpDirectedGraph stranger;
    nyrtOpGraph box{&stranger};
    EXPECT_EQ(nyrtDestroyOpGraph(&box), 301002u);
    EXPECT_EQ(box.ptr_, &stranger);
    ASSERT_EQ(rtLogs().size(), 1u);
    EXPECT_NE(rtLogs()[0].find("is not an op graph handle of the runtime"), std::string::npos);
}

TEST_F(RuntimeApiTest, DestroyingOneGraphKeepsTheOtherGraphsOps) {
    nyrtOpGraph* a = nullptr;
    nyrtOpGraph* b = nullptr;
    ASSERT_EQ(nyrtCreateOpGraph(&a), 0u);
    ASSERT_EQ(nyrtCreateOpGraph(&b), 0u);
    int slotA = 0, slotB = 0;
    auto* opA = reinterpret_cast<nyopOp*>(&slotA);
    auto* opB = reinterpret_cast<nyopOp*>(&slotB);
    auto* nodeA = new OpDGNode(new nys_test::FakeStreamOp(1, opA));
    auto* nodeB = new OpDGNode(new nys_test::FakeStreamOp(2, opB));
    a->ptr_->addNode(*nodeA);
    b->ptr_->addNode(*nodeB);
    OpManager* ops = Singleton<OpManager>::getInstance();
    ops->registerOp(opA, a->ptr_, nodeA);
    ops->registerOp(opB, b->ptr_, nodeB);

    EXPECT_EQ(nyrtDestroyOpGraph(a), 0u);
    EXPECT_EQ(ops->findGraph(opA), nullptr);
    EXPECT_EQ(ops->findGraph(opB), b->ptr_);  // B can still take children below opB
    EXPECT_EQ(ops->findNode(opB), nodeB);

    EXPECT_EQ(nyrtDestroyOpGraph(b), 0u);
    EXPECT_EQ(ops->findGraph(opB), nullptr);
}

// An export written like the library's own.
nyrtErr guardedExport(int what) {
    NYRT_API_BEGIN();
    if (what == 1) throw std::runtime_error("boom");
    if (what == 2) throw 42;
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

TEST_F(RuntimeApiTest, BoundaryGuardLogsAndReturnsTheFailureCode) {
    EXPECT_EQ(guardedExport(0), 0u);
    EXPECT_EQ(guardedExport(1), 301005u);
    EXPECT_EQ(guardedExport(2), 301005u);
    EXPECT_EQ(rtLogs(), (std::vector<std::string>{"Caught exception in guardedExport: boom\n",
                                                  "Caught exception in guardedExport: unknown exception\n"}));
    const std::vector<nysim::LogRecord> records = nysim::logRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().function, "guardedExport");
    EXPECT_EQ(records.back().level, nybaseLL_ERROR);
}

}  // namespace
