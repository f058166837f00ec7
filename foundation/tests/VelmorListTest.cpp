// VelmorList: linking, the lock an iteration holds, exchanges, moves and the two sorts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "VFastMutex.h"
#include "VelmorList.h"

namespace {

// An item with two link pairs, so that it can be on a list of pair 0 and a list of pair 1 at once.
// The sequence number tells items of equal value apart, and the static counter shows which
// operations delete items.
struct Item {
    explicit Item(int v = 0, int s = 0) : value(v), seq(s) {}
    virtual ~Item() { ++destroyed; }

    int value;
    int seq;
    Item* m_Next[2] = {nullptr, nullptr};
    Item* m_Prev[2] = {nullptr, nullptr};

    static int destroyed;
};
int Item::destroyed = 0;

// The template's last argument picks the link pair. The two VNullMutex lists serve single-threaded
// tests, while SharedList has the real lock that the locking and threading tests observe.
typedef VelmorList<Item, VNullMutex, 0> List0;
typedef VelmorList<Item, VNullMutex, 1> List1;
typedef VelmorList<Item, VFastMutex, 0> SharedList;

// Checks every invariant of a list on pair N through the raw links and returns the values
// from front to rear.
template <class L, int N> std::vector<int> Values(const L& list)
{
    std::vector<int> forward;
    Item* last = nullptr;
    for (Item* item = list.GetFirst(); item != nullptr; item = item->m_Next[N]) {
        // For the front item the expected predecessor is null, so a stale backward link left there
        // by a removal is caught as well.
        EXPECT_EQ(last, item->m_Prev[N]) << "backward link of " << item->value;
        forward.push_back(item->value);
        last = item;
        // A cycle in the forward links would keep this loop going forever, so the walk stops as
        // soon as it has seen one item more than the list counts.
        if (static_cast<int>(forward.size()) > list.Count()) {
            ADD_FAILURE() << "more items linked than counted";
            break;
        }
    }
    // On an empty list the loop does not run and last stays null, so the rear must be null too.
    EXPECT_EQ(last, list.GetLast());
    EXPECT_EQ(static_cast<int>(forward.size()), list.Count());
    return forward;
}

// Besides being shorter, this spares the test macros a template argument list. The preprocessor
// would split an argument at the comma in Values<List0, 0>, which is why the direct calls
// elsewhere stand in extra parentheses.
std::vector<int> Values0(const List0& list)
{
    return Values<List0, 0>(list);
}

// Whether a second thread can take the list's lock right now.
template <class L> bool OtherThreadCanLock(const L& list)
{
    // The attempt has to come from another thread, because the lock can be taken again by the
    // thread that already holds it and a try from here would succeed regardless. Reading the
    // result after join keeps it free of a data race.
    bool taken = false;
    std::thread other([&] {
        taken = list.TryLock();
        // A lock taken here must be given back before the thread ends, or the caller's next list
        // operation would block.
        if (taken) {
            list.Unlock();
        }
    });
    other.join();
    return taken;
}

// Items owned by the test, numbered by their values.
struct Items {
    explicit Items(std::vector<int> values)
    {
        for (size_t i = 0; i < values.size(); ++i) {
            // The sequence number is the item's index, which the stability test later compares as
            // the original position.
            owned.emplace_back(new Item(values[i], static_cast<int>(i)));
        }
    }
    Item* operator[](size_t i) { return owned[i].get(); }
    // The tests that use Items with a list declare the Items first, so the list is destroyed
    // before the items it links.
    std::vector<std::unique_ptr<Item>> owned;
};

int CompareValues(Item* a, Item* b)
{
    // A negative, zero or positive result orders the pair. The subtraction cannot overflow with
    // the small values used here.
    return a->value - b->value;
}

// Not reset by the comparers, so a test sets it to zero right before the sort it measures.
int g_Comparisons = 0;
int CountingCompare(Item* a, Item* b)
{
    ++g_Comparisons;
    return a->value - b->value;
}
// The large sort passes pointers to item pointers, hence one more dereference than in the comparer
// for the small sort.
int CountingCompareLarge(Item** a, Item** b)
{
    ++g_Comparisons;
    return (*a)->value < (*b)->value ? -1 : ((*a)->value > (*b)->value ? 1 : 0);
}

}  // namespace

TEST(VelmorListTest, LinkingAndUnlinkingKeepTheEndsAndCount)
{
    Items items({1, 2, 3, 4});
    List0 list;
    EXPECT_EQ(nullptr, list.GetFirst());
    // Taking from either end of an empty list gives null and must not drive the count below zero.
    EXPECT_EQ(nullptr, list.RemoveFirst());
    EXPECT_EQ(nullptr, list.RemoveLast());
    EXPECT_EQ(nullptr, list.GetLast());
    EXPECT_EQ(0, list.Count());

    list.PutFront(items[1]);
    EXPECT_EQ((std::vector<int>{2}), Values0(list));
    list.PutRear(items[2]);
    list.PutFront(items[0]);
    list.PutRear(items[3]);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), Values0(list));

    list.Remove(items[0]);  // the front: its successor becomes the front
    EXPECT_EQ((std::vector<int>{2, 3, 4}), Values0(list));
    list.Remove(items[3]);  // the rear
    EXPECT_EQ((std::vector<int>{2, 3}), Values0(list));
    list.Remove(items[2]);  // the rear of two
    // Only item 2 is left here, so this removal has to clear the front and the rear together.
    EXPECT_EQ(items[1], list.RemoveLast());
    EXPECT_EQ((std::vector<int>{}), Values0(list));
    EXPECT_EQ(nullptr, list.GetFirst());

    List0 other;
    // Item 1 was removed above, so its pair 0 is free and another list may link it.
    other.PutRear(items[0]);
    EXPECT_EQ((std::vector<int>{1}), Values0(other));
    EXPECT_EQ(items[0], other.RemoveFirst());
    EXPECT_EQ(0, other.Count());
}

TEST(VelmorListTest, AnItemSitsOnTwoListsThroughItsTwoLinkPairs)
{
    Items items({1, 2, 3});
    List0 first;
    List1 second;
    for (int i = 0; i < 3; ++i) {
        first.PutRear(items[i]);
        // Filling one list at the rear and the other at the front gives opposite orders, so a list
        // that followed the wrong link pair would return the wrong sequence.
        second.PutFront(items[i]);
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), Values0(first));
    EXPECT_EQ((std::vector<int>{3, 2, 1}), (Values<List1, 1>(second)));

    second.Remove(items[1]);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), Values0(first)) << "pair 0 untouched";
    EXPECT_EQ((std::vector<int>{3, 1}), (Values<List1, 1>(second)));
    first.Remove(items[0]);
    EXPECT_EQ((std::vector<int>{3, 1}), (Values<List1, 1>(second)));
}

TEST(VelmorListTest, AnIterationHoldsTheLockUntilItEndsOrIsCancelled)
{
    Items items({1, 2, 3});
    SharedList list;

    // A caller that gets null here does not enter its loop, so neither NextItem nor
    // CancelIteration would follow to give the lock back.
    EXPECT_EQ(nullptr, list.BeginIteration());
    EXPECT_TRUE(OtherThreadCanLock(list)) << "a null Begin on an empty list leaves the lock free";
    Item* cursor = nullptr;
    EXPECT_EQ(nullptr, list.BeginRemovalIteration(cursor));
    EXPECT_TRUE(OtherThreadCanLock(list));
    EXPECT_EQ(nullptr, list.BeginReverseIteration());
    EXPECT_TRUE(OtherThreadCanLock(list));

    for (int i = 0; i < 3; ++i) {
        list.PutRear(items[i]);
    }

    std::vector<int> seen;
    // The lock is released by the NextItem call that returns null. A loop left early must
    // therefore call CancelIteration.
    for (Item* item = list.BeginIteration(); item != nullptr; item = list.NextItem(item)) {
        EXPECT_FALSE(OtherThreadCanLock(list)) << "held while visiting " << item->value;
        seen.push_back(item->value);
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), seen);
    EXPECT_TRUE(OtherThreadCanLock(list)) << "released at the end";

    seen.clear();
    for (Item* item = list.BeginReverseIteration(); item != nullptr; item = list.PrevItem(item)) {
        seen.push_back(item->value);
    }
    EXPECT_EQ((std::vector<int>{3, 2, 1}), seen);
    EXPECT_TRUE(OtherThreadCanLock(list));

    Item* first = list.BeginIteration();
    ASSERT_NE(nullptr, first);
    EXPECT_FALSE(OtherThreadCanLock(list));
    list.CancelIteration();
    EXPECT_TRUE(OtherThreadCanLock(list)) << "released by CancelIteration";

    // Nested iterations of one thread each hold one level.
    Item* outer = list.BeginIteration();
    // The same thread takes the lock a second time, so two cancels are needed before another
    // thread can get in.
    Item* inner = list.BeginReverseIteration();
    ASSERT_TRUE(outer != nullptr && inner != nullptr);
    list.CancelIteration();
    EXPECT_FALSE(OtherThreadCanLock(list)) << "the outer iteration still holds its level";
    list.CancelIteration();
    EXPECT_TRUE(OtherThreadCanLock(list));

    // The loop runs one index past the end on purpose. With three items, GetAt(3) finds nothing
    // and must release the lock on that path as well.
    for (int i = 0; i <= list.Count(); ++i) {
        list.GetAt(i);
        EXPECT_TRUE(OtherThreadCanLock(list)) << "GetAt(" << i << ")";
    }
    list.Clear(false);
}

TEST(VelmorListTest, IterationSeesItemsPutAtTheRearButNotAtTheFront)
{
    Items items({1, 2, 3, 4});
    List0 list;
    list.PutRear(items[0]);
    list.PutRear(items[1]);
    std::vector<int> seen;
    // The walk follows live links. While item 1 is visited the list becomes 4, 1, 2, 3: the new
    // rear still lies ahead, while the new front lies behind the current item and is missed.
    for (Item* item = list.BeginIteration(); item != nullptr; item = list.NextItem(item)) {
        seen.push_back(item->value);
        if (item->value == 1) {
            list.PutRear(items[2]);
            list.PutFront(items[3]);
        }
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), seen);
}

TEST(VelmorListTest, RemovalIterationsMayRemoveAndDeleteEveryItem)
{
    for (bool reverse : {false, true}) {
        SharedList list;
        for (int i = 0; i < 5; ++i) {
            list.PutRear(new Item(i));
        }
        // Set to zero for each direction, so that the 5 expected below counts this pass alone.
        Item::destroyed = 0;
        std::vector<int> seen;
        Item* cursor = nullptr;
        Item* item = reverse ? list.BeginReverseRemovalIteration(cursor) : list.BeginRemovalIteration(cursor);
        while (item != nullptr) {
            seen.push_back(item->value);
            list.Remove(item);
            delete item;
            // The step is given only the cursor. The item just visited is already deleted, so the
            // way onward must have been stored in the cursor before the loop body ran.
            item = reverse ? list.NextReverseRemovalIteration(cursor) : list.NextRemovalIteration(cursor);
        }
        EXPECT_EQ(reverse ? (std::vector<int>{4, 3, 2, 1, 0}) : (std::vector<int>{0, 1, 2, 3, 4}), seen);
        EXPECT_EQ(5, Item::destroyed);
        EXPECT_EQ(0, list.Count());
        EXPECT_EQ(nullptr, list.GetFirst());
        EXPECT_EQ(nullptr, list.GetLast());
        EXPECT_TRUE(OtherThreadCanLock(list));
    }
}

TEST(VelmorListTest, GetAtCountsFromTheFront)
{
    Items items({10, 20, 30});
    List0 list;
    for (int i = 0; i < 3; ++i) {
        list.PutRear(items[i]);
    }
    // Indexes outside 0 to Count() - 1 give null on both sides of the range.
    EXPECT_EQ(nullptr, list.GetAt(-1));
    EXPECT_EQ(items[0], list.GetAt(0));
    EXPECT_EQ(items[2], list.GetAt(2));
    EXPECT_EQ(nullptr, list.GetAt(3));
}

TEST(VelmorListTest, SwapLeavesAConsistentList)
{
    // The items start with values equal to their positions, 0 to count - 1. The fields a and b
    // name the two positions to exchange, and expected is the order afterwards, front to rear.
    struct Case {
        const char* name;
        int count;
        int a;
        int b;
        std::vector<int> expected;
    };
    // Neighbours are the delicate case: each is the other's predecessor or successor, so
    // exchanging their links blindly would leave an item pointing at itself. Cases at an end also
    // have to move the list's front or rear. For example, exchanging positions 0 and 2 of 0, 1, 2,
    // 3 gives 2, 1, 0, 3 and a new front.
    const Case cases[] = {
        {"adjacent", 4, 1, 2, {0, 2, 1, 3}},
        {"adjacent, given the later first", 4, 2, 1, {0, 2, 1, 3}},
        {"front with rear", 4, 0, 3, {3, 1, 2, 0}},
        {"rear with front", 4, 3, 0, {3, 1, 2, 0}},
        {"front with its successor, two items", 2, 0, 1, {1, 0}},
        {"rear with its predecessor, two items", 2, 1, 0, {1, 0}},
        {"front with its successor", 4, 0, 1, {1, 0, 2, 3}},
        {"rear with its predecessor", 4, 3, 2, {0, 1, 3, 2}},
        {"apart in the middle", 5, 1, 3, {0, 3, 2, 1, 4}},
        {"front with a middle item", 4, 0, 2, {2, 1, 0, 3}},
        {"itself", 3, 1, 1, {0, 1, 2}},
        {"only item with itself", 1, 0, 0, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> values;
        for (int i = 0; i < c.count; ++i) {
            values.push_back(i);
        }
        Items items(values);
        List0 list;
        for (int i = 0; i < c.count; ++i) {
            list.PutRear(items[i]);
        }
        list.Swap(items[c.a], items[c.b]);
        // Values0 walks the links in both directions, so a swap that repaired only the forward
        // chain fails here even if the order looks right.
        EXPECT_EQ(c.expected, Values0(list));
    }
}

TEST(VelmorListTest, AppendFromMovesAllItemsInOrder)
{
    Items items({1, 2, 3, 4});
    List0 target;
    List0 source;

    target.AppendFrom(&source);
    EXPECT_EQ(0, target.Count()) << "both empty";

    // The source is used again after being emptied, which works only if the move reset its ends
    // and its count.
    source.PutRear(items[0]);
    source.PutRear(items[1]);
    target.AppendFrom(&source);
    EXPECT_EQ((std::vector<int>{1, 2}), Values0(target)) << "into an empty list";
    EXPECT_EQ((std::vector<int>{}), Values0(source));

    target.AppendFrom(&source);
    EXPECT_EQ((std::vector<int>{1, 2}), Values0(target)) << "from an empty list";
    // A null source is accepted and changes nothing.
    target.AppendFrom(nullptr);
    EXPECT_EQ((std::vector<int>{1, 2}), Values0(target));

    source.PutRear(items[2]);
    source.PutRear(items[3]);
    target.AppendFrom(&source);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), Values0(target));
    EXPECT_EQ(0, source.Count());
    EXPECT_EQ(nullptr, source.GetFirst());
    EXPECT_EQ(nullptr, source.GetLast());
}

TEST(VelmorListTest, AppendFromBetweenSharedListsReleasesBothLocks)
{
    Items items({1, 2});
    SharedList target;
    SharedList source;
    target.PutRear(items[0]);
    source.PutRear(items[1]);
    // Two locks are involved, and each list is probed on its own because releasing one says
    // nothing about the other.
    target.AppendFrom(&source);
    EXPECT_TRUE(OtherThreadCanLock(target));
    EXPECT_TRUE(OtherThreadCanLock(source));
    target.Clear(false);
}

TEST(VelmorListTest, SmallSortIsStable)
{
    // Values with their original positions: equal values must keep them in order.
    Items items({3, 1, 2, 1, 3, 2, 1});
    List0 list;
    for (size_t i = 0; i < items.owned.size(); ++i) {
        list.PutRear(items[i]);
    }
    list.SmallSort(CompareValues);
    std::vector<std::pair<int, int>> order;
    for (Item* item = list.GetFirst(); item != nullptr; item = item->m_Next[0]) {
        order.emplace_back(item->value, item->seq);
    }
    // The second number is the original position. The ones came from positions 1, 3 and 6 and must
    // appear in that order, as must the twos from 2 and 5 and the threes from 0 and 4.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 1}, {1, 3}, {1, 6}, {2, 2}, {2, 5}, {3, 0}, {3, 4}}), order);
    // Called only for its checks of links and count; the returned values are not needed.
    Values0(list);

    Items three({3, 1, 2});
    List0 small;
    for (int i = 0; i < 3; ++i) {
        small.PutRear(three[i]);
    }
    small.SmallSort(CompareValues);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), Values0(small));

    List0 empty;
    empty.SmallSort(CompareValues);
    EXPECT_EQ(0, empty.Count());
    Items one({5});
    List0 single;
    single.PutRear(one[0]);
    g_Comparisons = 0;
    single.SmallSort(CountingCompare);
    // A single item has no neighbour to be compared with.
    EXPECT_EQ(0, g_Comparisons);
    EXPECT_EQ((std::vector<int>{5}), Values0(single));
}

TEST(VelmorListTest, SmallSortOfSortedInputMakesOnePass)
{
    const int n = 50;
    std::vector<int> values;
    for (int i = 0; i < n; ++i) {
        // Integer division gives 0, 0, 0, 1, 1, 1 and so on. An exchange of equal neighbours would
        // break stability and could cost a further pass.
        values.push_back(i / 3);  // equal neighbours too
    }
    Items items(values);
    List0 list;
    for (int i = 0; i < n; ++i) {
        list.PutRear(items[i]);
    }
    g_Comparisons = 0;
    list.SmallSort(CountingCompare);
    // One pass compares each of the 49 neighbouring pairs once and, finding nothing to exchange,
    // ends the sort.
    EXPECT_EQ(n - 1, g_Comparisons);
    EXPECT_EQ(values, Values0(list));
}

// The large sort's bound is shown by counting comparisons: for n items it stays within
// 2 n log2 n, where an exchange sort of the same reversed input needs n (n - 1) / 2.
TEST(VelmorListTest, LargeSortMakesOrderNLogNComparisons)
{
    // The fixed seed makes a failure repeatable, since the standard defines the sequence this
    // generator yields.
    std::mt19937 random(12345);
    for (int n : {1 << 10, 1 << 14}) {
        for (bool reversed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << (reversed ? " reversed" : " random"));
            std::vector<int> values;
            for (int i = 0; i < n; ++i) {
                // Random values fall in 0 to 999, so the run with 16384 items has many duplicates.
                // The reversed input counts down from n to 1.
                values.push_back(reversed ? n - i : static_cast<int>(random() % 1000));
            }
            Items items(values);
            SharedList list;
            for (int i = 0; i < n; ++i) {
                list.PutRear(items[i]);
            }
            g_Comparisons = 0;
            list.LargeSort(CountingCompareLarge);
            // For n = 1024 the limit is 2 x 1024 x 10 = 20480 comparisons, while an exchange sort
            // would need 523776 on the reversed input.
            EXPECT_LE(g_Comparisons, 2.0 * n * std::log2(n));
            std::vector<int> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            // Only values are compared with the std::sort result, so nothing is demanded of the
            // order among equal items.
            EXPECT_EQ(sorted, (Values<SharedList, 0>(list)));
            EXPECT_TRUE(OtherThreadCanLock(list));
            list.Clear(false);
        }
    }

    // The exchange sort, for contrast, on reversed input.
    const int n = 1000;
    std::vector<int> values;
    for (int i = 0; i < n; ++i) {
        values.push_back(n - i);
    }
    Items items(values);
    List0 list;
    for (int i = 0; i < n; ++i) {
        list.PutRear(items[i]);
    }
    g_Comparisons = 0;
    list.SmallSort(CountingCompare);
    // With 1000 items in reverse this is 499500.
    EXPECT_EQ(n * (n - 1) / 2, g_Comparisons);
}

TEST(VelmorListTest, ClearAndDestructionDeleteOnlyWhenAsked)
{
    Item::destroyed = 0;
    Items items({1, 2});
    {
        List0 list;
        list.PutRear(items[0]);
        list.PutRear(items[1]);
        list.Clear(false);
        EXPECT_EQ(0, list.Count());
        EXPECT_EQ(nullptr, list.GetFirst());
        list.PutRear(items[1]);  // a forgotten item can be linked in again
        list.PutRear(items[0]);
        EXPECT_EQ((std::vector<int>{2, 1}), Values0(list));
    }
    // The inner list is gone by now, but the vector of owners is still in scope, so a deletion
    // could only have come from the list.
    EXPECT_EQ(0, Item::destroyed) << "destroying a list leaves its items alive";

    List0 owning;
    owning.PutRear(new Item(7));
    owning.PutRear(new Item(8));
    owning.Clear(true);
    EXPECT_EQ(2, Item::destroyed);
    EXPECT_EQ(0, owning.Count());
}

TEST(VelmorListTest, DeleteVelmorListDeletesTheListAndNullsThePointer)
{
    List0* list = nullptr;
    // A null list pointer is accepted and stays null.
    DeleteVelmorList(list, true);
    EXPECT_EQ(nullptr, list);

    Item::destroyed = 0;
    list = new List0;
    list->PutRear(new Item(1));
    list->PutRear(new Item(2));
    DeleteVelmorList(list, true);
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(2, Item::destroyed);

    Items kept({3});
    list = new List0;
    list->PutRear(kept[0]);
    DeleteVelmorList(list, false);
    EXPECT_EQ(nullptr, list);
    // The count is still 2 from the deletion before, because the kept item was only unlinked. It
    // remains owned by the vector that frees it at the end.
    EXPECT_EQ(2, Item::destroyed);
}

TEST(VelmorListTest, ConcurrentLinkingOnASharedListKeepsItConsistent)
{
    const int threads = 4;
    const int perThread = 2000;
    SharedList list;
    // Sized for all threads up front, so adding items for a later thread does not move the inner
    // vector that a running thread is reading.
    std::vector<std::vector<std::unique_ptr<Item>>> owned(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < perThread; ++i) {
            owned[t].emplace_back(new Item(t * perThread + i));
        }
        // The thread number is captured by value because the loop changes it while workers run.
        // What is captured by reference outlives them, as they are joined below.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                if (i % 2 == 0) {
                    list.PutRear(owned[t][i].get());
                } else {
                    list.PutFront(owned[t][i].get());
                }
                // Removing the item just linked, from whichever end it went to, mixes unlinking
                // with the other threads' insertions at both ends.
                if (i % 3 == 0) {
                    list.Remove(owned[t][i].get());
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    int expected = 0;
    for (int i = 0; i < perThread; ++i) {
        // Of 2000 indexes, 667 are multiples of 3 and are removed again, which leaves 1333 per
        // thread and 5332 in all.
        expected += i % 3 != 0 ? 1 : 0;
    }
    std::vector<int> values = Values<SharedList, 0>(list);
    // The order depends on how the threads interleave, so only the number of items and the links
    // checked by Values are compared.
    EXPECT_EQ(threads * expected, static_cast<int>(values.size()));
    // The owning vectors are declared after the list and are destroyed before it, so the list is
    // emptied while its items still exist.
    list.Clear(false);
}
