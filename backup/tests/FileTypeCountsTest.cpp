// Entries of a types list: their keys, group keys and group numbers, and the types list a
// backup folder builds from its file list.
#include <gtest/gtest.h>

#include <string>

#include "BackupDirectorySearch.h"
#include "CVConfiguration.h"
#include "FileTypeCounts.h"
#include "VelmorFileTypes.h"

namespace {

TEST(FileTypeCounts, KeysAndGroups)
{
    struct KeyCase {
        const char* key;
        const char* kept;
        bool group;
        int index;
    };
    const KeyCase cases[] = {
        {"GROUP-12", "GROUP-12", true, 12},
        {"GROUP-", "GROUP-", true, 0},
        {"GROUP-x", "GROUP-x", true, 0},
        {"GROUP-99999999999", "GROUP-99999999999", true, 0},
        {"group-3", "group-3", false, 3},
        {"GROUP3", "GROUP3", false, 0},
        {".jpg", ".jpg", false, 0},
        {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrs", false, 0},
        {"GROUP-1234567890123456789", "GROUP-1234567890123", true, 0},
        {"", "", false, 0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.key);
        FileTypeCounts entry(c.key);
        EXPECT_STREQ(c.kept, entry.Key());
        EXPECT_EQ(c.group, entry.IsGroup());
        EXPECT_EQ(c.index, entry.GetGroupIndex());
        EXPECT_EQ(0, entry.count);
        EXPECT_EQ(0, entry.size);
        EXPECT_EQ(typeUnchecked, entry.checkState);
        EXPECT_EQ(0, entry.extensions.Count());
    }
    EXPECT_STREQ("", FileTypeCounts().Key());
    EXPECT_STREQ("", FileTypeCounts(nullptr).Key());
    EXPECT_STREQ("GROUP-7", FileTypeCounts::GetKeyForGroup(7));
    EXPECT_EQ(13, FileTypeCounts::GetGroupIndex(FileTypeCounts::GetKeyForGroup(13)));
}

// A group key stands for every extension of its group, compared without letter case; other
// entries are taken as they are; a folder that does not take types has an empty list.
TEST(FileTypeCounts, TypesListOfABackupFolder)
{
    const int group = GetFileGroupForFile("a.mp3");
    ASSERT_NE(0, group);
    VelmorStringArray* extensions = GetExtensionsForGroup(group);
    ASSERT_GT(extensions->Count(), 1);

    BackupDirectoryConfig config;
    config.includeType.value = IncludeListedTypes;
    config.fileList.values.Append(FileTypeCounts::GetKeyForGroup(group));
    config.fileList.values.Append(".Own");
    BackupDirectorySearch search(&config, false);
    for (int i = 0; i < extensions->Count(); ++i) {
        std::string name = std::string("file") + static_cast<const char*>(*extensions->GetAt(i));
        EXPECT_EQ(fileIncluded, search.GetIncludeStateForFile("/d", name.c_str(), '/')) << name;
        for (char& c : name) {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(fileIncluded, search.GetIncludeStateForFile("/d", name.c_str(), '/')) << name;
    }
    EXPECT_EQ(fileIncluded, search.GetIncludeStateForFile("/d", "x.own", '/'));
    EXPECT_EQ(fileTypeExcluded, search.GetIncludeStateForFile("/d", "x.txt", '/'));
    EXPECT_EQ(fileTypeExcluded, search.GetIncludeStateForFile("/d", "mp3", '/'));
    EXPECT_EQ(fileTypeExcluded, search.GetIncludeStateForFile("/d", "x.mp3.part", '/'));

    // A type longer than a key holds is still told apart whole, in either letter case.
    config.fileList.values.Append(".averyveryverylongext");
    search.PopulateTypesList();
    EXPECT_EQ(fileIncluded, search.GetIncludeStateForFile("/d", "x.AveryVeryVeryLongExt", '/'));
    EXPECT_EQ(fileTypeExcluded, search.GetIncludeStateForFile("/d", "x.averyveryverylonge", '/'));
    EXPECT_EQ(fileTypeExcluded, search.GetIncludeStateForFile("/d", "x.averyveryverylongextra", '/'));
    config.includeType.value = ExcludeListedTypes;
    search.PopulateTypesList();
    EXPECT_EQ(fileTypeExcluded, search.GetIncludeStateForFile("/d", "x.averyveryverylongext", '/'));
    EXPECT_EQ(fileIncluded, search.GetIncludeStateForFile("/d", "x.averyveryverylonge", '/'));

    // The same list on a folder that takes all files is not used.
    config.includeType.value = IncludeAllFiles;
    search.PopulateTypesList();
    EXPECT_EQ(fileIncluded, search.GetIncludeStateForFile("/d", "x.txt", '/'));

    // Sync folders keep the group keys of their chosen types in the excluded folders.
    BackupDirectoryConfig sync;
    sync.includeType.value = ExcludeListedTypes;
    sync.excludeDirectories.values.Append(FileTypeCounts::GetKeyForGroup(group));
    BackupDirectorySearch syncSearch(&sync, true);
    EXPECT_EQ(fileTypeExcluded, syncSearch.GetIncludeStateForFile("/d", "song.MP3", '/'));
    EXPECT_EQ(fileIncluded, syncSearch.GetIncludeStateForFile("/d", "notes.txt", '/'));
    delete extensions;
}

}  // namespace
