// The typed property store on its own.
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "nyop_op_property.h"
#include "test_support.h"

namespace nyoptest {
namespace {

using nyvex::nyop::EXPR_FLAG;
using nyvex::nyop::getter;
using nyvex::nyop::OpProperty;
using nyvex::nyop::setter;
using Names = std::unordered_set<std::string>;

class PropertyTest : public LogTest {
protected:
    // Collects the names the store reports as unconfigured, into a fresh set on each call.
    Names unconfigured() {
        Names names;
        store_.getUnconfiguredProperties(names);
        return names;
    }
    // An int32_t store, made fresh for each test.
    OpProperty<int32_t> store_;
};

TEST_F(PropertyTest, ScalarAndIndexedAccessorsAreSeparate) {
    int32_t scalar = 0;
    // A scalar setter answers only the two-argument set. The indexed call set("w", 0, 5) finds no
    // accessor, returns -1 and logs.
    store_.configAccessor(setter, "w", [&](int32_t& v) { return scalar = v, 0; }, false);
    store_.configAccessor(getter, "arr", [](int, int32_t& v) { return v = 8, 0; }, false);
    int32_t v = 0;
    EXPECT_EQ(0, store_.set("w", 5));
    EXPECT_EQ(5, scalar);
    EXPECT_EQ(-1, store_.set("w", 0, 5));
    // The reverse also holds: the indexed getter "arr" is reached only through the call that
    // passes an index.
    EXPECT_EQ(-1, store_.get("arr", v));
    EXPECT_EQ(0, store_.get("arr", 3, v));
    EXPECT_EQ(8, v);
    const std::vector<std::string> expected = {
        "Failed to set value of property \"w\": incorrect porperty name or value data type.\n",
        "Failed to get value of property \"arr\": incorrect porperty name or value data type.\n"};
    EXPECT_EQ(expected, opLogs());
    for (const auto& rec : nysim::logRecords()) {
        // The failure lines are logged from the store's own header, not from the caller's file.
        EXPECT_NE(std::string::npos, rec.file.find("nyop_op_property.h")) << rec.file;
    }
}

TEST_F(PropertyTest, LaterRegistrationReplacesButKeepsRequired) {
    // Re-registering a name replaces its accessor, and the getter's required flag plays no part in
    // the unconfigured list.
    store_.configAccessor(getter, "g", [](int32_t& v) { return v = 1, 0; }, true);
    store_.configAccessor(getter, "g", [](int32_t& v) { return v = 2, 0; }, false);
    int32_t v = 0;
    EXPECT_EQ(0, store_.get("g", v));
    EXPECT_EQ(2, v);
    store_.configAccessor(setter, "s", [](int32_t&) { return 0; }, true);
    // The name stays required after a non-required re-registration. Only setters are listed.
    store_.configAccessor(setter, "s", [](int32_t&) { return 1; }, false);
    EXPECT_EQ((Names{"s"}), unconfigured());  // a required getter is not required
    EXPECT_EQ(1, store_.set("s", 0));         // the second setter answers
    EXPECT_TRUE(unconfigured().empty());      // and a refusal marks the name
}

TEST_F(PropertyTest, RequiredRules) {
    // Indexed registrations make a name required whatever the flag, which
    // counts for a scalar setter of that name; indexed setters alone never
    // show up as unconfigured.
    store_.configAccessor(setter, "idx", [](int, int32_t&) { return 0; }, true);
    // "shared" becomes required through its indexed getter, so its scalar setter, registered with
    // false, must still be called. "plain" is never required.
    store_.configAccessor(getter, "shared", [](int, int32_t&) { return 0; }, true);
    store_.configAccessor(setter, "shared", [](int32_t&) { return 0; }, false);
    store_.configAccessor(setter, "plain", [](int32_t&) { return 0; }, false);
    EXPECT_EQ((Names{"shared"}), unconfigured());
    // One successful set of "shared" removes it from the unconfigured list.
    EXPECT_EQ(0, store_.set("shared", 1));
    EXPECT_TRUE(unconfigured().empty());
}

TEST_F(PropertyTest, ThrowingIndexedAccessors) {
    // The out_of_range thrown by an indexed accessor is caught: its message is logged and the call
    // returns -1.
    store_.configAccessor(setter, "a", [](int i, int32_t&) -> int { throw std::out_of_range("bad " + std::to_string(i)); },
                          true);
    // A required scalar setter of the same name coexists with the indexed one.
    store_.configAccessor(setter, "a", [](int32_t&) { return 0; }, true);
    store_.configAccessor(getter, "a", [](int, int32_t&) -> int { throw std::out_of_range("worse"); }, false);
    int32_t v = 0;
    EXPECT_EQ(-1, store_.set("a", 7, 1));
    EXPECT_EQ(-1, store_.get("a", 7, v));
    // The set and get messages differ in punctuation (a comma versus a colon), so each is matched
    // exactly.
    const std::vector<std::string> expected = {"Failed to set value of property \"a\",error bad 7\n",
                                               "Failed to get value of property \"a\": error worse\n"};
    EXPECT_EQ(expected, opLogs());
    EXPECT_EQ((Names{"a"}), unconfigured());  // the throwing setter did not mark it
    // A scalar accessor's exception is not caught.
    store_.configAccessor(setter, "t", [](int32_t&) -> int { throw std::runtime_error("x"); }, false);
    EXPECT_THROW(store_.set("t", 1), std::runtime_error);
}

TEST_F(PropertyTest, UnknownFlagRegistersNothing) {
    // The value 2 is neither setter nor getter.
    const auto bad = static_cast<EXPR_FLAG>(2);
    // With the unknown flag, configAccessor returns false and stores nothing: "x" stays unknown
    // and set fails. The rejected indexed call also does not make "y" required.
    EXPECT_FALSE(store_.configAccessor(bad, "x", [](int32_t&) { return 0; }, true));
    EXPECT_FALSE(store_.configAccessor(bad, "y", [](int, int32_t&) { return 0; }, true));
    store_.configAccessor(setter, "y", [](int32_t&) { return 0; }, false);
    EXPECT_TRUE(unconfigured().empty());
    EXPECT_EQ(-1, store_.set("x", 1));
}

}  // namespace
}  // namespace nyoptest
