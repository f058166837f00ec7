// VelmorLAS: block growth, reuse of released objects, ReleaseAll, destruction, the heap bypass
// of the sanitizer build, and sharing a pool between threads.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorLAS.h"
#include "VelmorList.h"

namespace {

// Sets the heap bypass of pools for one test and restores it. Pools read the switch when they
// are made, so the guard must outlive the pools of the test.
class PoolsBypass {
public:
    // The old setting is read in the initializer list, before the body overwrites it, so the
    // destructor restores what was in force even when guards nest.
    explicit PoolsBypass(bool bypass) : m_Was(VelmorPoolsBypassed()) { VelmorSetPoolsBypassed(bypass); }
    ~PoolsBypass() { VelmorSetPoolsBypassed(m_Was); }

private:
    bool m_Was;
};

struct Record {
    Record() { ++constructed; }
    ~Record() { ++destroyed; }

    int value = 0;
    CStr text;
    // One link pair, index 0, is all VelmorList<Record, VNullMutex, 0> needs to chain records.
    Record* m_Next[1] = {nullptr};
    Record* m_Prev[1] = {nullptr};

    // Both counters are shared by all the tests, so a test that compares them sets them back to
    // zero before it makes its pool.
    static int constructed;
    static int destroyed;
};
int Record::constructed = 0;
int Record::destroyed = 0;

typedef VelmorLAS<Record, Record, VNullMutex> Pool;

std::vector<int> BlockSizes(const Pool& pool)
{
    std::vector<int> sizes;
    for (int i = 0; i < pool.BlockCount(); ++i) {
        sizes.push_back(pool.BlockSize(i));
    }
    return sizes;
}

}  // namespace

TEST(VelmorLASTest, BlocksGrowByAQuarterOfTheTotal)
{
    PoolsBypass pooled(false);
    Pool pool(10, 25);
    EXPECT_EQ((std::vector<int>{10}), BlockSizes(pool));
    for (int i = 0; i < 51; ++i) {
        pool.Get();
    }
    // Each new block is total x 25 / 100 in integer arithmetic: 10 gives 2, 12 gives 3, 15 gives
    // 3, 18 gives 4, and so on up to 41, which gives 10. The sizes add up to 51, so the 51 calls
    // of Get leave nothing free and the next one must grow the pool.
    EXPECT_EQ((std::vector<int>{10, 2, 3, 3, 4, 5, 6, 8, 10}), BlockSizes(pool));
    EXPECT_EQ(51, pool.TotalCount());
    EXPECT_EQ(0, pool.FreeCount());
    pool.Get();
    EXPECT_EQ(12, pool.BlockSize(9)) << "51 x 25 / 100";

    Pool empty(0, 25);
    EXPECT_EQ((std::vector<int>{0}), BlockSizes(empty)) << "one empty block";
    for (int i = 0; i < 9; ++i) {
        empty.Get();
    }
    // Below 8 objects the quarter rounds down to 0 and is raised to 1, or an empty pool could not
    // grow. The ninth Get finds 8 objects, and 8 x 25 / 100 is 2.
    EXPECT_EQ((std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 1, 2}), BlockSizes(empty))
        << "one object per block until the pool holds 8";
}

TEST(VelmorLASTest, ObjectsAreReusedLastInFirstOutAndKeepTheirFields)
{
    PoolsBypass pooled(false);
    Record::constructed = 0;
    Pool pool(4, 25);
    EXPECT_EQ(4, Record::constructed);
    EXPECT_EQ(4, pool.FreeCount());

    Record* first = pool.Get();
    Record* second = pool.Get();
    EXPECT_EQ(second + 1, first) << "a fresh block is handed out from its last object down";

    first->value = 42;
    first->text = "left behind";
    pool.Release(first);
    Record* again = pool.Get();
    EXPECT_EQ(first, again);
    EXPECT_EQ(42, again->value) << "no reset on Get";
    EXPECT_STREQ("left behind", again->text);
    EXPECT_EQ(4, Record::constructed) << "no construction on Get";
    pool.Release(again);
    pool.Release(second);
}

TEST(VelmorLASTest, ReleaseAllFreesEveryObjectWithoutNewBlocks)
{
    PoolsBypass pooled(false);
    Pool pool(8, 25);
    for (int i = 0; i < 11; ++i) {
        pool.Get();
    }
    // Eight objects grow by 2 and 2 to 12 for the 11 calls of Get, so one object is still free
    // when ReleaseAll runs. It must not be entered twice, which the set of distinct pointers below
    // would reveal.
    int total = pool.TotalCount();
    int blocks = pool.BlockCount();
    pool.ReleaseAll();
    EXPECT_EQ(total, pool.FreeCount());
    std::set<Record*> handed;
    for (int i = 0; i < total; ++i) {
        handed.insert(pool.Get());
    }
    EXPECT_EQ(static_cast<size_t>(total), handed.size()) << "each object once";
    EXPECT_EQ(blocks, pool.BlockCount());
}

TEST(VelmorLASTest, DestructionDestroysEveryObjectOnce)
{
    for (bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bypassed" : "pooled");
        PoolsBypass mode(bypass);
        Record::constructed = 0;
        // Reset in each pass, since the pass before left its own counts.
        Record::destroyed = 0;
        {
            Pool pool(3, 25);
            Record* held = pool.Get();
            Record* released = pool.Get();
            pool.Get();
            // A quarter of 3 rounds to 0, so this block holds one object and the pool has made 4.
            pool.Get();  // a second block when pooled
            pool.Release(released);
            held->value = 1;
        }
        EXPECT_GT(Record::constructed, 0);
        // When bypassed, Release already destroyed one object, and the pool's destructor must
        // account for the three still held.
        EXPECT_EQ(Record::constructed, Record::destroyed);
    }
}

TEST(VelmorLASTest, BypassedPoolHandsEveryObjectToTheHeap)
{
    PoolsBypass bypassed(true);
    Record::constructed = 0;
    Record::destroyed = 0;
    Pool pool(10, 25);
    EXPECT_TRUE(pool.Bypassed());
    EXPECT_EQ(0, Record::constructed) << "no objects kept in advance";
    EXPECT_EQ(0, pool.BlockCount());

    Record* a = pool.Get();
    Record* b = pool.Get();
    EXPECT_EQ(2, Record::constructed);
    EXPECT_EQ(2, pool.TotalCount());
    pool.Release(a);
    EXPECT_EQ(1, Record::destroyed) << "a released object goes straight back to the heap";
    EXPECT_EQ(0, pool.FreeCount());
    // Writing to b after a was released shows that b kept its own memory.
    b->value = 5;

    pool.ReleaseAll();
    EXPECT_EQ(2, Record::destroyed) << "ReleaseAll reclaims objects still held";
    EXPECT_EQ(0, pool.TotalCount());
}

TEST(VelmorLASTest, PooledObjectsMoveOnAndOffLists)
{
    PoolsBypass pooled(false);
    Pool pool(2, 25);
    VelmorList<Record, VNullMutex, 0> list;
    for (int i = 0; i < 5; ++i) {
        Record* record = pool.Get();
        record->value = i;
        list.PutRear(record);
    }
    int expected = 0;
    for (Record* record = list.BeginIteration(); record != nullptr; record = list.NextItem(record)) {
        EXPECT_EQ(expected++, record->value);
    }
    while (Record* record = list.RemoveFirst()) {
        // RemoveFirst unlinks the record before it goes back, so the pool gets no object that a
        // list still refers to.
        pool.Release(record);
    }
    EXPECT_EQ(pool.TotalCount(), pool.FreeCount());
}

TEST(VelmorLASTest, SharedPoolNeverHandsOneObjectToTwoThreads)
{
    for (bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bypassed" : "pooled");
        PoolsBypass mode(bypass);
        VelmorLAS<Record, Record, VFastMutex> pool(4, 25);
        // Four threads holding three objects each can need 12 at once from a pool that starts with
        // 4, so blocks may be added while other threads are calling Get.
        const int threads = 4;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&pool, t] {
                for (int round = 0; round < 500; ++round) {
                    Record* mine[3];
                    for (Record*& record : mine) {
                        record = pool.Get();
                        // The round stays below 500, so values of different threads cannot
                        // coincide. An object handed out twice would be overwritten, and the
                        // comparison before Release would fail.
                        record->value = t * 1000000 + round;
                    }
                    for (Record* record : mine) {
                        EXPECT_EQ(t * 1000000 + round, record->value);
                        pool.Release(record);
                    }
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        // After the joins no thread holds an object. A bypassed pool passes with 0 on both sides.
        EXPECT_EQ(pool.TotalCount(), pool.FreeCount()) << "every object back";
    }
}
