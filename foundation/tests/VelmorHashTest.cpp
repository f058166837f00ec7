// VelmorHash: equal keys, removal iterations, Map, bucket locking, and the hash and compare
// functions against reference values.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "CVException.h"
#include "VFastMutex.h"
#include "VelmorHash.h"

namespace {

// Item for the tables keyed by text. It brings its own link fields, and the tables hand back the
// address that was inserted, so an item must stay alive and in place while it is in a table. The
// key is kept as a pointer, so its text has to outlive the item as well.
struct Named {
    Named(const char* k, int v) : key(k), value(v) {}
    // Counts destructions so that ClearDeletesOnlyWhenAsked can tell whether the table deleted its
    // items.
    virtual ~Named() { ++destroyed; }
    const char* Key() const { return key; }

    const char* key;
    int value;
    Named* m_Next[1] = {nullptr};
    Named* m_Prev[1] = {nullptr};

    // Shared by the whole binary and raised by items of other tests too, so a test has to set it
    // to 0 before it counts.
    static int destroyed;
};
int Named::destroyed = 0;

// Item for the tables keyed by number. With IntHash the bucket of a key from 0 upwards is the key
// modulo the table size, which lets the tests choose buckets.
struct Numbered {
    explicit Numbered(int k) : key(k) {}
    int Key() const { return key; }

    int key;
    Numbered* m_Next[1] = {nullptr};
    Numbered* m_Prev[1] = {nullptr};
};

// Has 20 buckets. The tests repeat that number when they compute an index with StringHash or call
// AllBucketsFree, so it must be changed in those places too.
typedef VelmorHash<Named, const char*, const char*, 20, VFastMutex, 0> NameTable;
// Has 10 buckets, so the last digit of a key that is not negative is its bucket: 3 and 13 share
// bucket 3.
typedef VelmorHash<Numbered, int, int, 10, VFastMutex, 0> NumberTable;

// Tells whether a bucket is locked by trying it from a new thread. The calling thread cannot ask
// for itself, since it may be the holder, and a holder can still get in, as
// BucketLockHoldsALookupAndItsUse shows.
template <class Table> bool OtherThreadCanLockBucket(const Table& table, int index)
{
    bool taken = false;
    std::thread other([&] {
        taken = table.GetBucket(index).TryLock();
        if (taken) {
            // Released on the thread that took it, before that thread ends, so the probe leaves
            // the bucket as it found it.
            table.GetBucket(index).Unlock();
        }
    });
    // The join also makes the write to taken visible here before it is returned.
    other.join();
    return taken;
}

// N has to be given by hand and must match the table's bucket count; a smaller number would leave
// buckets untested.
template <class Table, int N> bool AllBucketsFree(const Table& table)
{
    for (int i = 0; i < N; ++i) {
        if (!OtherThreadCanLockBucket(table, i)) {
            return false;
        }
    }
    return true;
}

// Map goes on while its callback returns true. The size is tested after the push, so the third
// item is recorded and then ends the walk.
bool StopAtThird(Numbered* item, void* context)
{
    std::vector<int>* seen = static_cast<std::vector<int>*>(context);
    seen->push_back(item->key);
    return seen->size() < 3;
}

bool ThrowAtTwo(Numbered* item, void*)
{
    if (item->key == 2) {
        CV_THROW(xFailed, "callback failed");
    }
    return true;
}

// A Map callback gets only the item and one pointer, so the table to remove from has to travel in
// the context.
struct RemoveContext {
    NumberTable* table;
    int removed;
};

// Removes the very item Map is visiting and lets the walk go on, which needs Map to have no
// further use for that item's links.
bool RemoveOdd(Numbered* item, void* context)
{
    RemoveContext* c = static_cast<RemoveContext*>(context);
    if (item->key % 2 != 0) {
        c->table->Remove(item);
        ++c->removed;
    }
    return true;
}

}  // namespace

// Reference values of Jenkins's one-at-a-time hash: "a" and the pangram are the hash's
// published test values; the others were computed apart from this code from the mixing rule.
TEST(VelmorHashTest, HashFunctionsMatchReferenceValues)
{
    // full is the result for modulus 0, which means no reduction; the other two are full modulo
    // 100 and 5000. For "a", 0xCA2E9442 is 3392050242, giving 42 and 242.
    struct Case {
        const char* text;
        unsigned int full;
        unsigned int mod100;
        unsigned int mod5000;
    };
    const Case strings[] = {
        {"", 0u, 0u, 0u},
        {"a", 0xCA2E9442u, 42u, 242u},
        {"abc", 0xED131F5Bu, 3u, 3403u},
        {"ABC", 0xBF6856E1u, 41u, 1241u},
        {"The quick brown fox jumps over the lazy dog", 0x519E91F5u, 49u, 1549u},
        {"/Photos/2019", 0x3292266Bu, 91u, 3891u},
        {"\xC3\xA9t\xC3\xA9", 0x46FDBF25u, 61u, 4661u},  // bytes above 127 count as 0..255
    };
    for (const Case& c : strings) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.full, StringHash(c.text, 0));
        EXPECT_EQ(c.mod100, StringHash(c.text, 100));
        EXPECT_EQ(c.mod5000, StringHash(c.text, 5000));
        EXPECT_EQ(c.mod100, CStrHash(CStr(c.text), 100));
        EXPECT_EQ(c.full,
                  ByteHash(reinterpret_cast<const unsigned char*>(c.text), static_cast<int>(strlen(c.text)), 0));
    }

    // Case-insensitive: folded before mixing.
    EXPECT_EQ(0xED131F5Bu, IStringHash("ABC", 0));
    // Differs from the 0x519E91F5 above because the capital T is folded. Folding goes to lower
    // case, since "ABC" gives the value listed for "abc".
    EXPECT_EQ(0x2D1643CEu, IStringHash("The quick brown fox jumps over the lazy dog", 0));
    EXPECT_EQ(IStringHash("abc", 100), IStringHash("ABC", 100));
    EXPECT_EQ(0, IStringCompare("ABC", "abc"));

    // A buffer hashes its embedded zero; a length of 0 or less hashes nothing.
    const unsigned char withZero[] = {'a', 0, 'b'};
    EXPECT_EQ(0x5B21E716u, ByteHash(withZero, 3, 0));
    EXPECT_EQ(2u, ByteHash(withZero, 3, 100));
    EXPECT_EQ(0u, ByteHash(withZero, 0, 0));
    EXPECT_EQ(0u, ByteHash(withZero, -1, 0));
    // A null string hashes to 0, the same as an empty one.
    EXPECT_EQ(0u, StringHash(nullptr, 100));

    EXPECT_EQ(5u, IntHash(-1, 10));  // 4294967295 mod 10
    EXPECT_EQ(7u, IntHash(7, 10));
    EXPECT_EQ(2u, UIntHash(7u, 5));
    EXPECT_EQ(1u, ULongHash(0x100000005ul, 10));  // 4294967301 mod 10, in 64 bits
    // Keys that differ only in their upper 32 bits therefore share a bucket: this one lands where
    // 5 does. The compare function has to tell them apart.
    EXPECT_EQ(5u, Int64Hash(0x100000005l, 10));   // low 32 bits only
    EXPECT_EQ(3u, Int64Hash(-1l, 7));             // 4294967295 mod 7
}

// A table needs only zero or not zero from these. The sign is not uniform: the integer functions
// are positive when the second key is larger, the string functions when the first is.
TEST(VelmorHashTest, CompareFunctionsAreZeroExactlyForEqualKeys)
{
    EXPECT_EQ(-2, IntCompare(5, 3));
    EXPECT_EQ(2, IntCompare(3, 5));
    EXPECT_EQ(0, IntCompare(-7, -7));
    // The result is the second key minus the first: 2147483647 + 2147483648 is 4294967295, which
    // is -1 in 32 bits. It is still not zero, which is what matters for unequal keys.
    EXPECT_EQ(-1, IntCompare(INT_MIN, INT_MAX));  // wraps
    EXPECT_EQ(-1, UIntCompare(1u, 0u));
    EXPECT_EQ(0, UIntCompare(9u, 9u));
    EXPECT_EQ(1, Int64Compare(3, 5));
    EXPECT_EQ(-1, Int64Compare(5, 3));
    EXPECT_EQ(0, Int64Compare(1l << 40, 1l << 40));
    // Shows that all 64 bits take part: the difference, 2^40 - 1, cut to 32 bits would be -1, not
    // 1.
    EXPECT_EQ(1, ULongCompare(1ul, 1ul << 40));
    EXPECT_EQ(-1, ULongCompare(1ul << 40, 1ul));
    EXPECT_EQ(0, ULongCompare(4ul, 4ul));
    EXPECT_LT(StringCompare("a", "b"), 0);
    EXPECT_NE(0, StringCompare("abc", "ABC"));
    EXPECT_EQ(0, CStrCompare(CStr("x"), CStr("x")));
    EXPECT_GT(IStringCompare("b", "A"), 0);
}

// With equal keys the earliest inserted item is found first, and removing it uncovers the next.
TEST(VelmorHashTest, EqualKeysKeepInsertionOrder)
{
    NameTable table(StringHash, StringCompare);
    Named first("photo", 1);
    Named second("photo", 2);
    Named other("music", 3);
    table.Insert(&first);
    table.Insert(&other);
    table.Insert(&second);
    EXPECT_EQ(3, table.Count());

    EXPECT_EQ(&first, table.Lookup("photo"));
    // Removes by address, so the second item with the same key stays.
    table.Remove(&first);
    EXPECT_EQ(&second, table.Lookup("photo"));
    EXPECT_EQ(&second, table.RemoveAndReturn("photo"));
    EXPECT_EQ(nullptr, table.Lookup("photo"));
    EXPECT_EQ(1, table.Count());

    EXPECT_EQ(nullptr, table.Lookup("absent"));
    EXPECT_TRUE(OtherThreadCanLockBucket(table, static_cast<int>(StringHash("absent", 20))))
        << "a failed lookup leaves its bucket unlocked";
    EXPECT_EQ(&other, table.Lookup("music"));
    EXPECT_TRUE((AllBucketsFree<NameTable, 20>(table)));

    EXPECT_EQ(nullptr, table.RemoveAndReturn("absent"));
    EXPECT_EQ(1, table.Count());
    EXPECT_TRUE((AllBucketsFree<NameTable, 20>(table)));
    // The items are on the stack, so the table must not delete them. They are also destroyed
    // before the table, which was declared first, so it is emptied while they still exist.
    table.Clear(false);
}

TEST(VelmorHashTest, CaseInsensitiveTablesFindKeysInAnyCase)
{
    // Both functions have to ignore case. With a plain StringCompare the bucket would be right,
    // but "DOCUMENTS" would not match "Documents".
    VelmorHash<Named, const char*, const char*, 100, VNullMutex, 0> table(IStringHash, IStringCompare);
    Named item("Documents", 1);
    table.Insert(&item);
    EXPECT_EQ(&item, table.Lookup("DOCUMENTS"));
    EXPECT_EQ(&item, table.Lookup("documents"));
    table.Clear(false);
}

TEST(VelmorHashTest, BucketLockHoldsALookupAndItsUse)
{
    NameTable table(StringHash, StringCompare);
    Named item("k", 1);
    table.Insert(&item);
    int bucket = static_cast<int>(StringHash("k", 20));
    table.LockBucket("k");
    // The look-up runs on the thread that already holds the bucket, and the check below shows that
    // it does not release that outer lock.
    EXPECT_EQ(&item, table.Lookup("k"));
    EXPECT_FALSE(OtherThreadCanLockBucket(table, bucket));
    table.UnlockBucket("k");
    EXPECT_TRUE(OtherThreadCanLockBucket(table, bucket));
    table.Clear(false);
}

TEST(VelmorHashTest, RemovalIterationVisitsEveryItemAndMayRemoveEach)
{
    NumberTable table(IntHash, IntCompare);
    Numbered* cursor = nullptr;
    // A value that is no valid index, so that any write by the call on the empty table would be
    // noticed.
    int bucket = -5;
    EXPECT_EQ(nullptr, table.BeginRemovalIteration(cursor, bucket));
    EXPECT_EQ(-5, bucket) << "an empty table does not set the bucket index";

    // Key 9 falls in the last of the 10 buckets, so the search has to pass nine empty ones to find
    // it.
    Numbered last(9);
    table.Insert(&last);
    EXPECT_EQ(&last, table.BeginRemovalIteration(cursor, bucket));
    EXPECT_EQ(9, bucket);
    EXPECT_FALSE(OtherThreadCanLockBucket(table, 9));
    // Leaving an iteration early needs this call, because the current bucket stays locked between
    // steps.
    table.CancelIteration(bucket);
    EXPECT_TRUE(OtherThreadCanLockBucket(table, 9));
    table.Remove(&last);

    std::vector<std::unique_ptr<Numbered>> items;
    for (int key : {3, 13, 1, 21, 0, 7, 17, 27}) {
        items.emplace_back(new Numbered(key));
        table.Insert(items.back().get());
    }
    std::vector<int> seen;
    for (Numbered* item = table.BeginRemovalIteration(cursor, bucket); item != nullptr;
         item = table.NextRemovalIteration(cursor, bucket)) {
        EXPECT_EQ(item->key % 10, bucket);
        EXPECT_FALSE(OtherThreadCanLockBucket(table, bucket)) << "the current bucket is held";
        seen.push_back(item->key);
        // The current item may go because cursor and bucket carry the position between calls, not
        // the item.
        table.Remove(item);
    }
    // The keys went in as 3, 13, 1, 21, 0, 7, 17, 27; by last digit that gives 0, then 1 and 21,
    // then 3 and 13, then 7, 17 and 27.
    EXPECT_EQ((std::vector<int>{0, 1, 21, 3, 13, 7, 17, 27}), seen) << "bucket order, insertion order within";
    EXPECT_EQ(0, table.Count());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(0, table.GetBucket(i).Count()) << "bucket " << i;
    }
    EXPECT_TRUE((AllBucketsFree<NumberTable, 10>(table)));
    EXPECT_EQ(nullptr, table.NextRemovalIteration(cursor, bucket)) << "after the end";
}

TEST(VelmorHashTest, MapStopsEarlyAndMayRemove)
{
    NumberTable table(IntHash, IntCompare);
    std::vector<std::unique_ptr<Numbered>> items;
    // Keys 0 to 7 each get a bucket of their own, so Map meets them in ascending order.
    for (int key = 0; key < 8; ++key) {
        items.emplace_back(new Numbered(key));
        table.Insert(items.back().get());
    }
    std::vector<int> seen;
    table.Map(StopAtThird, &seen);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), seen);
    EXPECT_TRUE((AllBucketsFree<NumberTable, 10>(table)));

    EXPECT_THROW(table.Map(ThrowAtTwo, nullptr), CVException);
    EXPECT_TRUE((AllBucketsFree<NumberTable, 10>(table))) << "a throwing callback leaves no bucket locked";

    RemoveContext context = {&table, 0};
    // Removes 1, 3, 5 and 7 and leaves 0, 2, 4 and 6, hence 4 in both counts.
    table.Map(RemoveOdd, &context);
    EXPECT_EQ(4, context.removed);
    EXPECT_EQ(4, table.Count());
    EXPECT_EQ(nullptr, table.Lookup(3));
    EXPECT_EQ(items[4].get(), table.Lookup(4));
    EXPECT_TRUE((AllBucketsFree<NumberTable, 10>(table)));
    table.Clear(false);
}

TEST(VelmorHashTest, ClearDeletesOnlyWhenAsked)
{
    NameTable table(StringHash, StringCompare);
    NameTable other(StringHash, StringCompare);
    Named kept("kept", 1);
    table.Insert(&kept);
    table.Clear(false);
    EXPECT_EQ(0, table.Count());
    EXPECT_EQ(nullptr, table.Lookup("kept"));
    other.Insert(&kept);  // reusable in another table
    EXPECT_EQ(&kept, other.Lookup("kept"));
    other.Clear(false);

    // Reset just before the two heap items are made; kept is still alive, so only their
    // destruction is counted.
    Named::destroyed = 0;
    table.Insert(new Named("x", 1));
    table.Insert(new Named("y", 2));
    table.Clear(true);
    EXPECT_EQ(2, Named::destroyed);
    EXPECT_EQ(0, table.Count());
    Named::destroyed = 0;
}

TEST(VelmorHashTest, ParallelInsertsAndRemovalsKeepTheCountExact)
{
    const int threads = 4;
    const int perThread = 3000;
    VelmorHash<Numbered, int, int, 100, VFastMutex, 0> table(IntHash, IntCompare);
    // Sized in full at the start, so the outer vector never moves while running threads read it.
    // Each thread uses only its own inner vector, filled before that thread starts.
    std::vector<std::vector<std::unique_ptr<Numbered>>> owned(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < perThread; ++i) {
            // The key ranges do not overlap: thread 1 has 3000 to 5999. Each key is unique, so
            // RemoveAndReturn must give back exactly the item just inserted.
            owned[t].emplace_back(new Numbered(t * perThread + i));
        }
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                table.Insert(owned[t][i].get());
                if (i % 2 == 0) {
                    EXPECT_EQ(owned[t][i].get(), table.RemoveAndReturn(t * perThread + i));
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Each thread removes its 1500 even positions and leaves 1500, so 6000 remain. An update lost
    // between threads would make this total or the bucket sum below differ.
    EXPECT_EQ(threads * perThread / 2, table.Count());
    long inBuckets = 0;
    for (int i = 0; i < 100; ++i) {
        inBuckets += table.GetBucket(i).Count();
    }
    EXPECT_EQ(table.Count(), inBuckets);
    // The unique_ptrs own the items and are destroyed before the table, so it lets go of them here
    // without deleting.
    table.Clear(false);
}
