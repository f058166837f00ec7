// VelmorBasicArray, VelmorArray, VelmorArrayLAS and VelmorTree: growth, removal, ownership,
// the sorts, the pooled array's reuse and the order of a node's children.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "CStrMgr.h"
#include "CVException.h"
#include "VFastMutex.h"
#include "VelmorArray.h"
#include "VelmorTree.h"

namespace {

// Saves the flag in the initializer list, before the body overwrites it, so the destructor
// restores what was in force and nested guards unwind in order.
class PoolsBypass {
public:
    explicit PoolsBypass(bool bypass) : m_Was(VelmorPoolsBypassed()) { VelmorSetPoolsBypassed(bypass); }
    ~PoolsBypass() { VelmorSetPoolsBypassed(m_Was); }

private:
    bool m_Was;
};

// Each destructor call counts, also that of an object on the stack, so a test sets destroyed to 0
// first and compares it before its own locals go away.
struct Counted {
    explicit Counted(int v = 0) : value(v) {}
    ~Counted() { ++destroyed; }
    int value;
    static int destroyed;
};
int Counted::destroyed = 0;

struct Row {
    int number = 0;
    CStr label;
    Row* m_Next[1] = {nullptr};
    Row* m_Prev[1] = {nullptr};
};

// A 16-byte address record: a plain value element.
struct Address {
    unsigned char bytes[16];
};

int g_Comparisons = 0;

// Compares instead of subtracting: a difference of two longs may not fit the int result. With a
// 64-bit long, 4294967296 - 0 would be cut to 0 and read as equal.
int CompareLongs(long* a, long* b)
{
    return *a < *b ? -1 : (*a > *b ? 1 : 0);
}

// The context points to an int, 1 for ascending or -1 for descending. For a = 3, b = 5 and -1 the
// result is -1 * -1 = 1, which puts 5 first. Each call is counted, so a test sets g_Comparisons to
// 0 just before the sort it measures.
int CompareWithContext(long a, long b, void* context)
{
    ++g_Comparisons;
    int direction = *static_cast<int*>(context);
    return direction * (a < b ? -1 : (a > b ? 1 : 0));
}

std::vector<long> Contents(const VelmorBasicArray<long>& array)
{
    std::vector<long> values;
    for (int i = 0; i < array.Count(); ++i) {
        values.push_back(array.GetAt(i));
    }
    return values;
}

}  // namespace

TEST(VelmorArrayTest, CapacityGrowsByThePercentage)
{
    // The arguments are the default value, the first capacity and the growth percentage. Growth
    // rounds down: 10 + 2 = 12, 12 + 3 = 15, 15 + 3 = 18, 18 + 4 = 22, 22 + 5 = 27, so the 27
    // appends below end with a full block.
    VelmorBasicArray<long> array(-1, 10, 25);
    std::vector<int> capacities;
    for (int i = 0; i < 27; ++i) {
        EXPECT_EQ(i, array.Append(i));
        if (capacities.empty() || capacities.back() != array.Capacity()) {
            capacities.push_back(array.Capacity());
        }
    }
    EXPECT_EQ((std::vector<int>{10, 12, 15, 18, 22, 27}), capacities);
    EXPECT_EQ(27, array.Count());

    // 25 percent of a capacity of 0 is 0, so the percentage alone could never make room here; the
    // needed index has to set the size.
    VelmorBasicArray<long> empty(0, 0, 25);
    EXPECT_EQ(0, empty.Capacity());
    empty.SetAt(5, 9);
    EXPECT_EQ(6, empty.Count());
    EXPECT_EQ(6, empty.Capacity()) << "the first store gives exactly index + 1";
    EXPECT_EQ((std::vector<long>{0, 0, 0, 0, 0, 9}), Contents(empty)) << "the gap reads as zero bytes";
}

TEST(VelmorArrayTest, OutOfRangeReadsGiveTheDefaultValue)
{
    // The default of -7 differs from the stored 1 and from zeroed memory, so a read of an unused
    // slot of the block would show.
    VelmorBasicArray<long> array(-7, 4, 25);
    array.Append(1);
    EXPECT_EQ(-7, array.GetAt(-1));
    EXPECT_EQ(-7, array.GetAt(1));
    EXPECT_EQ(1, array[0]);
    EXPECT_EQ(-7, array[5]);

    VelmorArray<Counted> pointers(false, 0, 25);
    EXPECT_EQ(nullptr, pointers.GetAt(0));
    EXPECT_EQ(nullptr, pointers.GetAt(-1));

    // Reads outside the range are answered, but stores at a negative index and removals outside it
    // throw. Index 1 equals the count here, the first one that is out of range.
    EXPECT_THROW(array.SetAt(-1, 3), CVException);
    EXPECT_THROW(array.RemoveAt(1), CVException);
    EXPECT_EQ((std::vector<long>{1}), Contents(array)) << "a refused call changes nothing";
}

TEST(VelmorArrayTest, RemoveAtClosesTheGapAndClearKeepsTheBlock)
{
    VelmorBasicArray<long> array(0, 4, 25);
    for (long v : {10, 20, 30}) {
        array.Append(v);
    }
    EXPECT_EQ(10, array.RemoveAt(0));
    EXPECT_EQ((std::vector<long>{20, 30}), Contents(array));
    EXPECT_EQ(30, array.RemoveAt(1));
    EXPECT_EQ((std::vector<long>{20}), Contents(array));

    for (int i = 0; i < 10; ++i) {
        array.Append(i);
    }
    int capacity = array.Capacity();
    array.Clear();
    EXPECT_EQ(0, array.Count());
    EXPECT_EQ(capacity, array.Capacity());
    EXPECT_EQ(0, array.Append(5));
    EXPECT_EQ(capacity, array.Capacity());
    // Before the Clear the block held 20, 0, 1, 2 and so on. Slots 1 and 2 are skipped by this
    // store, so an old 1 would come back in slot 2 if nothing had zeroed it.
    array.SetAt(3, 8);
    EXPECT_EQ((std::vector<long>{5, 0, 0, 8}), Contents(array)) << "Clear zeroed the whole block";

    VelmorBasicArray<Address> addresses(Address{}, 0, 25);
    Address a = {{1, 2, 3}};
    addresses.Append(a);
    EXPECT_EQ(3, addresses.GetAt(0).bytes[2]);
}

TEST(VelmorArrayTest, OwnershipDecidesWhatIsDeleted)
{
    Counted::destroyed = 0;
    {
        VelmorArray<Counted> owning(true, 2, 25);
        // The count of destroyed objects goes 1 after the first RemoveAt, 3 after Clear(false)
        // takes the objects 3 and 4, and 4 when the scope ends with object 5 still stored. The
        // null element never adds to it.
        owning.Append(new Counted(1));
        owning.Append(nullptr);
        owning.Append(new Counted(3));
        EXPECT_EQ(nullptr, owning.RemoveAt(0)) << "an owning array deletes what it removes";
        EXPECT_EQ(1, Counted::destroyed);
        EXPECT_EQ(nullptr, owning.RemoveAt(0)) << "a null element stays null";
        owning.Append(new Counted(4));
        owning.Clear(false);
        EXPECT_EQ(3, Counted::destroyed) << "Clear(false) still deletes what the array owns";
        owning.Append(new Counted(5));
    }
    EXPECT_EQ(4, Counted::destroyed) << "the destructor deletes what the array owns";

    Counted::destroyed = 0;
    // A stack object, so a delete by the borrowing array would be an error in itself. It outlives
    // the block, and its own destructor runs only after the last check of the counter.
    Counted kept(9);
    {
        VelmorArray<Counted> borrowing(false, 2, 25);
        borrowing.Append(&kept);
        EXPECT_EQ(&kept, borrowing.RemoveAt(0));
        borrowing.Append(&kept);
        borrowing.Clear(false);
        borrowing.Append(&kept);
        borrowing.Clear();
        borrowing.Append(&kept);
    }
    EXPECT_EQ(0, Counted::destroyed);
    // The argument true overrides the array's own setting for this call. The object is on the heap
    // because it really is deleted; the null beside it adds nothing to the count.
    VelmorArray<Counted> told(false, 2, 25);
    told.Append(new Counted(1));
    told.Append(nullptr);
    told.Clear(true);
    EXPECT_EQ(1, Counted::destroyed) << "Clear(true) deletes even when not owning";
    EXPECT_EQ(0, told.Count());
    Counted::destroyed = 0;
}

TEST(VelmorArrayTest, SortsAndBinarySearch)
{
    VelmorBasicArray<long> array(0, 0, 25);
    for (long v : {5, 3, 9, 1, 7}) {
        array.Append(v);
    }
    array.Sort(CompareLongs);
    EXPECT_EQ((std::vector<long>{1, 3, 5, 7, 9}), Contents(array));
    // The search relies on the order made by the same comparison just before. It returns the
    // index, or -1 both for a value that falls between two elements (4) and for one past the end
    // (10).
    EXPECT_EQ(2, array.BinarySearch(CompareLongs, 5));
    EXPECT_EQ(0, array.BinarySearch(CompareLongs, 1));
    EXPECT_EQ(4, array.BinarySearch(CompareLongs, 9));
    EXPECT_EQ(-1, array.BinarySearch(CompareLongs, 4));
    EXPECT_EQ(-1, array.BinarySearch(CompareLongs, 10));
    VelmorBasicArray<long> empty(0, 0, 25);
    EXPECT_EQ(-1, empty.BinarySearch(CompareLongs, 1));

    // The context sort, on random input with many equal values, in both directions.
    std::mt19937 random(7);
    // 3000 values drawn from 50 leave long runs of equal elements, and the fixed seed gives the
    // same input on each run.
    for (int direction : {1, -1}) {
        VelmorBasicArray<long> values(0, 0, 25);
        std::vector<long> expected;
        for (int i = 0; i < 3000; ++i) {
            long v = static_cast<long>(random() % 50);
            values.Append(v);
            expected.push_back(v);
        }
        values.Sort(CompareWithContext, &direction);
        // std::sort is the independent reference. Equal longs cannot be told apart, so it does not
        // matter whether either sort is stable.
        std::sort(expected.begin(), expected.end());
        if (direction < 0) {
            std::reverse(expected.begin(), expected.end());
        }
        EXPECT_EQ(expected, Contents(values));
    }
}

TEST(VelmorArrayTest, ContextSortOfSortedInputComparesNeighboursOnly)
{
    int ascending = 1;
    for (int n : {2, 3, 100}) {
        VelmorBasicArray<long> array(0, 0, 25);
        for (int i = 0; i < n; ++i) {
            array.Append(i / 2);  // equal neighbours count as in order
        }
        // The first rand() after a seed is noted and the seed set again. Had the sort drawn a
        // number, the rand() after it would give the second value of the sequence and not the
        // first.
        srand(99);
        int expectedRandom = rand();
        srand(99);
        g_Comparisons = 0;
        array.Sort(CompareWithContext, &ascending);
        EXPECT_EQ(n - 1, g_Comparisons) << "n=" << n;
        EXPECT_EQ(expectedRandom, rand()) << "rand() was not called";
    }
    VelmorBasicArray<long> one(0, 0, 25);
    one.Append(1);
    g_Comparisons = 0;
    one.Sort(CompareWithContext, &ascending);
    EXPECT_EQ(0, g_Comparisons);
}

TEST(VelmorArrayTest, PooledArrayReusesItsObjectsAfterClear)
{
    // Declared before the array, so it is destroyed after it: the array lives wholly under one
    // setting. Pooling must be on, or there would be no reuse to see.
    PoolsBypass pooled(false);
    VelmorArrayLAS<Row> rows(4, 25);
    for (int i = 0; i < 10; ++i) {
        int index = -1;
        Row* row = rows.Append(index);
        EXPECT_EQ(i, index);
        row->number = i;
        row->label.Format("row %d", i);
    }
    // More than one block is required first; otherwise the equal block count after the refill
    // would say little about reuse.
    int blocks = rows.Pool().BlockCount();
    EXPECT_GT(blocks, 1);
    EXPECT_EQ(7, rows.GetAt(7)->number);

    rows.Clear();
    EXPECT_EQ(0, rows.Count());
    std::vector<CStr> leftovers;
    // The rows come back without being reset, so a caller of Append has to set each field it later
    // reads.
    for (int i = 0; i < 10; ++i) {
        int index = -1;
        leftovers.push_back(rows.Append(index)->label);
    }
    EXPECT_EQ(blocks, rows.Pool().BlockCount()) << "no new pool block";
    EXPECT_STRNE("", leftovers.front()) << "a reused row keeps its previous fields";

    Row* removed = rows.RemoveAt(0);
    ASSERT_NE(nullptr, removed) << "handed back, not deleted";
    EXPECT_EQ(9, rows.Count());
}

TEST(VelmorArrayTest, SharedArrayTakesParallelAppends)
{
    // A capacity of 1 forces many reallocations while four threads append, which is where an
    // unlocked array would lose or tear elements.
    VelmorBasicArray<long, VFastMutex> array(0, 1, 25);
    const int threads = 4;
    const int perThread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&array, t] {
            for (int i = 0; i < perThread; ++i) {
                // Thread t writes t * 2000 to t * 2000 + 1999, so together the threads give each
                // number from 0 to 7999 exactly once. The copy of t is needed because the loop
                // goes on changing it.
                array.Append(t * perThread + i);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    ASSERT_EQ(threads * perThread, array.Count());
    std::vector<long> values;
    for (int i = 0; i < array.Count(); ++i) {
        values.push_back(array.GetAt(i));
    }
    // The order between threads is left to chance, so the values are sorted before each is
    // compared with its index.
    std::sort(values.begin(), values.end());
    for (int i = 0; i < threads * perThread; ++i) {
        ASSERT_EQ(i, values[i]);
    }
}

namespace {

struct Node : VelmorTreeNode<Node> {
    explicit Node(int i) : id(i) {}
    int id;
};

}  // namespace

TEST(VelmorTreeTest, ChildrenKeepTheOrderAddedAndKnowTheirParent)
{
    // The nodes live on the stack and are declared before the tree, so they outlast it.
    Node root(0), a(1), b(2), c(3), grandchild(4);
    root.m_Parent = &c;  // stale values that SetRootNode clears
    root.m_Next[0] = &a;
    VelmorTree<Node> tree;
    EXPECT_EQ(nullptr, tree.GetRootNode());
    tree.SetRootNode(&root);
    EXPECT_EQ(&root, tree.GetRootNode());
    EXPECT_EQ(nullptr, root.m_Parent);
    EXPECT_EQ(nullptr, root.m_Next[0]);

    tree.AddNode(&root, &a);
    tree.AddNode(&root, &b);
    tree.AddNode(&root, &c);
    tree.AddNode(&b, &grandchild);
    std::vector<int> order;
    for (Node* child = root.m_Children.BeginIteration(); child != nullptr; child = root.m_Children.NextItem(child)) {
        order.push_back(child->id);
        EXPECT_EQ(&root, child->m_Parent);
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
    EXPECT_EQ(&b, grandchild.m_Parent);

    // Pair 0 stays free for another list while the nodes sit in the tree.
    VelmorList<Node, VNullMutex, 0> other;
    // Filled in the opposite order to the children, c before a, so shared links would upset one of
    // the two lists. Removing b from the children must leave this list as it is.
    other.PutRear(&c);
    other.PutRear(&a);
    root.m_Children.Remove(&b);
    EXPECT_EQ(&a, root.m_Children.GetFirst());
    EXPECT_EQ(&c, root.m_Children.GetLast());
    EXPECT_EQ(2, other.Count());
    EXPECT_EQ(&c, other.GetFirst());
}
