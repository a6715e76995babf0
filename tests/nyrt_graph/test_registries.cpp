// Graph registry, op registry and the lazily made single instance.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fake_stream_op.h"
#include "op_graph_controller.h"
#include "op_manager.h"
#include "utils/singleton.h"

namespace {

using nys_test::FakeStreamOp;
using nyvex::nyrt::OpDGNode;
using nyvex::nyrt::OpDirectedGraph;
using nyvex::nyrt::OpGraphController;
using nyvex::nyrt::OpManager;
using nyvex::nyrt::Singleton;

// Each int slot gives its own op handle, so distinct slots are distinct keys and one slot always
// gives the same key.
nyopOp* fakeOp(int& slot) { return reinterpret_cast<nyopOp*>(&slot); }

// releaseGraph deletes only graphs that createGraph made and that are still registered. A graph on
// the stack, null, or one already released is refused with false.
TEST(GraphRegistry, ReleasesOnlyWhatItMade) {
    OpDirectedGraph* graph = OpGraphController::createGraph();
    EXPECT_TRUE(OpGraphController::find(graph));
    OpDirectedGraph stranger;
    EXPECT_FALSE(OpGraphController::releaseGraph(&stranger));
    EXPECT_FALSE(OpGraphController::releaseGraph(nullptr));
    EXPECT_TRUE(OpGraphController::releaseGraph(graph));
    EXPECT_FALSE(OpGraphController::find(graph));
    EXPECT_FALSE(OpGraphController::releaseGraph(graph));  // a second release deletes nothing
}

// A second registration of the same op answers true but keeps the first graph and node. A null op,
// graph or node is refused, and unRegisterOp succeeds only once.
TEST(OpRegistry, FirstRegistrationWins) {
    OpManager manager;
    OpDirectedGraph a, b;
    OpDGNode nodeA(nullptr), nodeB(nullptr);
    int slot = 0;
    EXPECT_TRUE(manager.registerOp(fakeOp(slot), &a, &nodeA));
    EXPECT_TRUE(manager.registerOp(fakeOp(slot), &b, &nodeB));
    EXPECT_EQ(manager.findGraph(fakeOp(slot)), &a);
    EXPECT_EQ(manager.findNode(fakeOp(slot)), &nodeA);

    EXPECT_FALSE(manager.registerOp(nullptr, &a, &nodeA));
    EXPECT_FALSE(manager.registerOp(fakeOp(slot), nullptr, &nodeA));
    EXPECT_FALSE(manager.registerOp(fakeOp(slot), &a, nullptr));
    EXPECT_EQ(manager.findGraph(nullptr), nullptr);
    EXPECT_EQ(manager.findNode(nullptr), nullptr);

    EXPECT_TRUE(manager.unRegisterOp(fakeOp(slot)));
    EXPECT_FALSE(manager.unRegisterOp(fakeOp(slot)));
    EXPECT_EQ(manager.findGraph(fakeOp(slot)), nullptr);
}

// One node may stand for several ops. unRegisterGraphOps drops every op mapped to that graph, and
// clearOps drops the rest.
TEST(OpRegistry, UnregisteringOneGraphKeepsTheOthers) {
    OpManager manager;
    OpDirectedGraph a, b;
    OpDGNode node(nullptr);
    int s1 = 0, s2 = 0, s3 = 0;
    manager.registerOp(fakeOp(s1), &a, &node);
    manager.registerOp(fakeOp(s2), &b, &node);
    manager.registerOp(fakeOp(s3), &a, &node);
    manager.unRegisterGraphOps(&a);
    EXPECT_EQ(manager.findGraph(fakeOp(s1)), nullptr);
    EXPECT_EQ(manager.findGraph(fakeOp(s3)), nullptr);
    EXPECT_EQ(manager.findGraph(fakeOp(s2)), &b);
    EXPECT_TRUE(manager.clearOps());
    EXPECT_EQ(manager.findGraph(fakeOp(s2)), nullptr);
}

// joinBelow checks the parent first, so a row that fails both checks reports parentNotInGraph. On
// success it moves the stream op into a new node of the parent's graph, links the parent node to
// it and registers the child. On refusal nothing changes.
TEST(OpRegistry, JoinBelowChecksAndJoinsInOneStep) {
    using Join = OpManager::Join;
    int parentSlot = 0, childSlot = 0, otherSlot = 0;
    nyopOp* const parent = fakeOp(parentSlot);
    nyopOp* const child = fakeOp(childSlot);
    const struct {
        const char* name;
        bool parentRegistered, childRegistered;
        Join result;
    } rows[] = {
        {"free child", true, false, Join::joined},
        {"parent in no graph", false, false, Join::parentNotInGraph},
        {"child in another graph", true, true, Join::childInGraph},
        {"parent in no graph, child in another", false, true, Join::parentNotInGraph},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh manager and fresh graphs, so rows cannot see each other's
        // registrations.
        OpManager manager;
        OpDirectedGraph home, other;
        auto* parentNode = new OpDGNode(new FakeStreamOp(1, parent));
        home.addNode(*parentNode);
        auto* otherNode = new OpDGNode(new FakeStreamOp(3, child));
        other.addNode(*otherNode);
        if (row.parentRegistered) manager.registerOp(parent, &home, parentNode);
        if (row.childRegistered) manager.registerOp(child, &other, otherNode);

        std::unique_ptr<nyvex::nyrt::IStreamOp> streamOp(new FakeStreamOp(2, child));
        // The raw pointer is kept to recognise the stream op after ownership has left the
        // unique_ptr.
        nyvex::nyrt::IStreamOp* const made = streamOp.get();
        const OpManager::Joined joined = manager.joinBelow(parent, child, streamOp);
        EXPECT_EQ(joined.result, row.result);
        // The other graph never grows, whether the join succeeds or is refused.
        EXPECT_EQ(other.size(), 1u);
        if (row.result != Join::joined) {
            // Nothing changed; the stream op is still the caller's.
            EXPECT_EQ(streamOp.get(), made);
            EXPECT_EQ(home.size(), 1u);
            EXPECT_TRUE(parentNode->getEdges().empty());
            EXPECT_EQ(manager.findGraph(child), row.childRegistered ? &other : nullptr);
            continue;
        }
        EXPECT_EQ(streamOp, nullptr);
        EXPECT_EQ(joined.parentNode, parentNode);
        ASSERT_EQ(home.size(), 2u);
        // The new node is appended after the parent node.
        OpDGNode* node = *(home.begin() + 1);
        EXPECT_EQ(node->getStreamOp(), made);
        ASSERT_EQ(parentNode->getEdges().size(), 1u);
        EXPECT_EQ(parentNode->getEdges()[0]->getTargetNode(), node);
        EXPECT_EQ(manager.findGraph(child), &home);
        EXPECT_EQ(manager.findNode(child), node);
        // A second join of the child, even below another parent, is refused.
        manager.registerOp(fakeOp(otherSlot), &other, otherNode);
        std::unique_ptr<nyvex::nyrt::IStreamOp> again(new FakeStreamOp(4, child));
        EXPECT_EQ(manager.joinBelow(fakeOp(otherSlot), child, again).result, Join::childInGraph);
        EXPECT_NE(again, nullptr);
        EXPECT_EQ(other.size(), 1u);
        EXPECT_TRUE(otherNode->getEdges().empty());
    }
}

// Counts its constructions; the constructor is slow to widen the window in
// which a second thread could make another one.
struct Probe {
    static std::atomic<int> made;
    // The 20 ms sleep keeps the first construction in progress long enough for the second thread
    // to arrive while it runs.
    Probe() {
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};
std::atomic<int> Probe::made{0};

TEST(Singleton, TwoThreadsMakingTheFirstInstanceShareIt) {
    std::atomic<bool> go{false};
    Probe* probes[2] = {nullptr, nullptr};
    OpManager* managers[2] = {nullptr, nullptr};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        // Both threads spin on `go`, so their first getInstance calls start close together; made
        // stays at 1 only if Singleton constructs once under that race.
        threads[i] = std::thread([&, i] {
            while (!go.load()) std::this_thread::yield();
            probes[i] = Singleton<Probe>::getInstance();
            // OpManager goes through the same race as Probe, so both threads must receive the same
            // registry.
            managers[i] = Singleton<OpManager>::getInstance();
        });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(Probe::made.load(), 1);
    EXPECT_NE(probes[0], nullptr);
    EXPECT_EQ(probes[0], probes[1]);
    EXPECT_NE(managers[0], nullptr);
    EXPECT_EQ(managers[0], managers[1]);
    // A later call from the main thread returns the same instance, with no further construction.
    EXPECT_EQ(Singleton<Probe>::getInstance(), probes[0]);
}

}  // namespace
