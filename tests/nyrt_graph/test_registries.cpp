// Graph registry, op registry and the lazily made single instance.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

nyopOp* fakeOp(int& slot) { return reinterpret_cast<nyopOp*>(&slot); }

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

// Counts its constructions; the constructor is slow to widen the window in
// which a second thread could make another one.
struct Probe {
    static std::atomic<int> made;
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
        threads[i] = std::thread([&, i] {
            while (!go.load()) std::this_thread::yield();
            probes[i] = Singleton<Probe>::getInstance();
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
    EXPECT_EQ(Singleton<Probe>::getInstance(), probes[0]);
}

}  // namespace
