// The service-wide pages' rules without a display: the activity-log table, the cache folder's
// separator and emptiness rules (the service is asked, never the monitor's disk), the storage
// account removal question, and the bandwidth page's conversions.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "CVException.h"
#include "DirectoryList.h"
#include "GlobalSettingsRules.h"
#include "StubManager.h"

namespace {

// Answers the folder listing with the entries the test gives (null: no answer at all) and
// records the paths asked.
class ListingManager : public dialogs_test::StubManager {
public:
    // Each call records its path, then settles the outcome in a fixed order: fail throws, a false
    // answer gives null, and otherwise a list is built from entries. A test can therefore set fail
    // without first resetting answer.
    DirectoryList* GetLocalDirectoryListing(const char* path, bool includeFiles) override
    {
        // Recorded before any outcome is chosen, so a call that ends in null or an exception still
        // counts as asked.
        asked.push_back(path);
        EXPECT_TRUE(includeFiles) << "a folder holding only files is not empty";
        if (fail) {
            throw CVException(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", "%s", "gone");
        }
        if (!answer) {
            return nullptr;
        }
        // A new list is made for each call and no pointer to it is kept here, so it belongs to
        // whoever receives it.
        auto* list = new DirectoryList();
        for (const std::string& name : entries) {
            list->AddEntry(name.c_str(), false, 1, 0, 0);
        }
        return list;
    }
    // With the defaults the service answers with a list of no entries, which is a different reply
    // from the null given when this is false.
    bool answer = true;
    bool fail = false;
    std::vector<std::string> entries;
    // Grows over the whole test and is never cleared, so a comparison sees every earlier call in
    // order.
    std::vector<std::string> asked;
};

}  // namespace

TEST(GlobalSettingsRulesTest, ActivityLogEntriesAndStoredValues)
{
    const std::vector<std::string> labels = {"(Disabled)", "7 days", "30 days", "1 year", "Forever"};
    // Stops the test on a mismatch, because the loop below uses this count to index the five
    // labels.
    ASSERT_EQ(kLogDurationEntryCount, 5);
    for (int i = 0; i < kLogDurationEntryCount; ++i) {
        EXPECT_EQ(labels[static_cast<size_t>(i)], kLogDurationEntries[i].label);
    }
    struct Case {
        int stored;
        int position;
    };
    // A stored value must match an entry exactly. Anything else falls back to position 2, the 30
    // days entry, and not to the nearest one: 366 does not become 1 year and -1 does not become
    // disabled.
    for (const Case& c :
         std::vector<Case>{{0, 0}, {7, 1}, {30, 2}, {365, 3}, {2147483647, 4}, {14, 2}, {-1, 2}, {366, 2}}) {
        EXPECT_EQ(c.position, LogDurationPosition(c.stored)) << c.stored;
    }
    struct Written {
        int position;
        int days;
    };
    // Positions outside 0 to 4 also give 30 days. The two conversions do not always round-trip: a
    // stored 14 shows at position 2, which is written back as 30.
    for (const Written& w : std::vector<Written>{{0, 0}, {1, 7}, {2, 30}, {3, 365}, {4, INT_MAX}, {-1, 30}, {5, 30}}) {
        EXPECT_EQ(w.days, LogDurationForPosition(w.position)) << w.position;
    }
}

TEST(GlobalSettingsRulesTest, TheCacheFolderEndsWithTheSeparatorItsPathUses)
{
    struct Case {
        const char* typed;
        const char* folder;
    };
    // A trailing separator is not doubled, a path holding both kinds with the backslash last gets
    // a backslash, and empty input becomes "/".
    for (const Case& c : std::vector<Case>{{"/data/cache", "/data/cache/"},
                                           {"/data/cache/", "/data/cache/"},
                                           {"D:\\cache", "D:\\cache\\"},
                                           {"D:\\cache\\", "D:\\cache\\"},
                                           {"/mixed\\name", "/mixed\\name\\"},
                                           {"", "/"}}) {
        EXPECT_STREQ(c.folder, CacheFolderWithSeparator(c.typed).GetString()) << c.typed;
    }
}

TEST(GlobalSettingsRulesTest, ANewCacheFolderMustBeEmptyOnTheServicesMachine)
{
    ListingManager manager;
    // The stored folder already holds the caches: accepted without asking.
    manager.entries = {"bucket-a"};
    // The entries set above would make a listing fail the check, so acceptance here depends on
    // comparing the two paths first.
    EXPECT_TRUE(CheckCacheFolder(&manager, "/srv/cache/", "/srv/cache/"));
    EXPECT_TRUE(manager.asked.empty());

    // Any other folder is listed by the service, files included.
    EXPECT_FALSE(CheckCacheFolder(&manager, "/srv/other/", "/srv/cache/"));
    manager.entries.clear();
    EXPECT_TRUE(CheckCacheFolder(&manager, "/srv/empty/", "/srv/cache/"));
    manager.answer = false;  // a folder the service cannot list yet
    EXPECT_TRUE(CheckCacheFolder(&manager, "/srv/missing/", "/srv/cache/"));
    // Three paths for three checks: each folder was asked about once, and the stored one never.
    EXPECT_EQ((std::vector<std::string>{"/srv/other/", "/srv/empty/", "/srv/missing/"}), manager.asked);

    // "/" is not the stored folder and is never empty.
    manager.answer = true;
    manager.entries = {"etc", "usr"};
    EXPECT_FALSE(CheckCacheFolder(&manager, CacheFolderWithSeparator(""), "/srv/cache/"));

    // A service that cannot be asked is not taken as an empty folder.
    manager.fail = true;
    EXPECT_THROW(CheckCacheFolder(&manager, "/srv/new/", "/srv/cache/"), CVException);
}

TEST(GlobalSettingsRulesTest, TheRemovalQuestionNamesTheAccountsAndTheirDisks)
{
    struct Case {
        int selected;
        int disks;
        const char* text;
    };
    // The two counts work separately. The number selected picks "this account" or "these
    // accounts", with 0 worded like 1. The number of disks decides whether the warning appears,
    // and only from 2 up does it show a figure.
    for (const Case& c : std::vector<Case>{
             {1, 0, "Are you sure you want to remove this account?"},
             {0, 0, "Are you sure you want to remove this account?"},
             {2, 0, "Are you sure you want to remove these accounts?"},
             {1, 1,
              "Removing this account will also remove an online disk configuration and any backup job "
              "configurations for that disk. Are you sure you want to remove this account?"},
             {2, 3,
              "Removing these accounts will also remove 3 online disk configurations and any backup job "
              "configurations for each disk. Are you sure you want to remove these accounts?"},
             {1, 2,
              "Removing this account will also remove 2 online disk configurations and any backup job "
              "configurations for each disk. Are you sure you want to remove this account?"},
         }) {
        EXPECT_STREQ(c.text, AmazonAccountRemoveMessage(c.selected, c.disks).GetString())
            << c.selected << " " << c.disks;
    }
}

TEST(GlobalSettingsRulesTest, RatesStayInsideTheControlsBoundsAndTimesSnapToWholeHours)
{
    struct Rate {
        int stored;
        int shown;
    };
    // Values from 10 to 200000 pass unchanged and others move to the nearer bound. Zero gets no
    // special treatment and becomes 10.
    for (const Rate& r : std::vector<Rate>{
             {200, 200}, {10, 10}, {9, 10}, {0, 10}, {-5, 10}, {200000, 200000}, {200001, 200000}, {INT_MAX, 200000}}) {
        EXPECT_EQ(r.shown, ClampRateLimit(r.stored)) << r.stored;
    }
    struct Hour {
        int minutes;
        int position;
        int written;
    };
    // Minutes round down to the hour: 90 gives position 1 and is written as 60, and 1439 gives 23
    // and 1380. Values outside the day give -1. For -30 that needs a check on the sign, since
    // integer division by 60 would yield 0.
    for (const Hour& h : std::vector<Hour>{
             {0, 0, 0}, {59, 0, 0}, {60, 1, 60}, {90, 1, 60}, {1439, 23, 1380}, {1440, -1, 1440}, {-30, -1, -30}}) {
        EXPECT_EQ(h.position, HourPositionForMinutes(h.minutes)) << h.minutes;
        // The original minutes go in as the second argument so that position -1 can return them
        // untouched, keeping 1440 as 1440.
        EXPECT_EQ(h.written, MinutesForHourPosition(HourPositionForMinutes(h.minutes), h.minutes)) << h.minutes;
    }
}
