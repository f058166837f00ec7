// VelmorStringDict: replacing, owning and not owning values, null values, key listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorStringDict.h"

namespace {

// The static count of destructor calls shows how many values a dictionary has deleted. It carries
// over from one test to the next, so a test that checks it sets it to zero first.
struct Value {
    explicit Value(int v) : value(v) {}
    ~Value() { ++destroyed; }
    int value;
    static int destroyed;
};
int Value::destroyed = 0;

// Sorts the copied keys, so that expectations do not depend on the order in which AllKeys lists
// them.
std::vector<std::string> Keys(const VelmorStringArray& keys)
{
    std::vector<std::string> out;
    for (int i = 0; i < keys.Count(); ++i) {
        out.push_back(keys.GetAt(i)->GetString());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(VelmorStringDictTest, OwningDictionaryDeletesReplacedAndRemainingValues)
{
    Value::destroyed = 0;
    {
        VelmorStringDict<Value> dict(true);
        dict.SetValueForKey("key", new Value(1));
        dict.SetValueForKey("key", new Value(2));
        EXPECT_EQ(1, Value::destroyed) << "the replaced value";
        EXPECT_EQ(2, dict.GetValueForKey("key")->value);
        // The caller owns the array that AllKeys returns, hence the unique_ptr.
        std::unique_ptr<VelmorStringArray> keys(dict.AllKeys());
        EXPECT_EQ((std::vector<std::string>{"key"}), Keys(*keys)) << "one pair per key";

        Value* same = dict.GetValueForKey("key");
        // A dictionary that deleted the old value without comparing pointers would now hold a
        // dangling one.
        dict.SetValueForKey("key", same);
        EXPECT_EQ(1, Value::destroyed) << "storing the held value again keeps it alive";
        EXPECT_EQ(2, dict.GetValueForKey("key")->value);

        // A null value is stored but adds nothing to the count: value 1 on replacement, then 2 and
        // 3 at the end of the scope, make 3.
        dict.SetValueForKey("empty", nullptr);
        dict.SetValueForKey("other", new Value(3));
    }
    EXPECT_EQ(3, Value::destroyed) << "each remaining non-null value once";
}

TEST(VelmorStringDictTest, NonOwningDictionaryLeavesValuesAlive)
{
    Value::destroyed = 0;
    // These live on the stack, so deleting them through the dictionary would be undefined
    // behaviour. They are still in scope when the count is read, so it must be 0.
    Value a(1), b(2);
    {
        VelmorStringDict<Value> dict(false);
        dict.SetValueForKey("a", &a);
        dict.SetValueForKey("a", &b);
        EXPECT_EQ(&b, dict.GetValueForKey("a"));
        dict.Clear();
        EXPECT_EQ(nullptr, dict.GetValueForKey("a"));
        // Stored again after Clear so that the destructor, too, meets a value it must leave alone.
        dict.SetValueForKey("a", &a);
    }
    EXPECT_EQ(0, Value::destroyed);
}

TEST(VelmorStringDictTest, KeysAreCaseSensitiveAndNullValuesCount)
{
    VelmorStringDict<Value, VFastMutex> dict(true);
    dict.SetValueForKey("Name", new Value(1));
    dict.SetValueForKey("set member", nullptr);
    EXPECT_EQ(nullptr, dict.GetValueForKey("name"));
    EXPECT_FALSE(dict.ContainsKey("name"));
    EXPECT_TRUE(dict.ContainsKey("Name"));
    EXPECT_TRUE(dict.ContainsKey("set member"));
    // Null is also what an absent key gives; only ContainsKey tells the two apart.
    EXPECT_EQ(nullptr, dict.GetValueForKey("set member"));
    EXPECT_FALSE(dict.ContainsKey("absent"));

    std::unique_ptr<VelmorStringArray> keys(dict.AllKeys());
    EXPECT_EQ((std::vector<std::string>{"Name", "set member"}), Keys(*keys));

    void* cursor = nullptr;
    int bucket = 0;
    const char* first = dict.BeginKeyRemovalIteration(cursor, bucket);
    ASSERT_NE(nullptr, first);
    dict.CancelIteration(bucket);
    // The insert runs on a second thread because a lock still held by this one might not stop this
    // thread itself. The three keys are the two above and this one.
    std::thread other([&] { dict.SetValueForKey("from another thread", nullptr); });
    other.join();
    EXPECT_EQ(3, dict.Count()) << "the cancelled iteration released its bucket";
}
