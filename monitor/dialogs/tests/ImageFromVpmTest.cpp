// The embedded pictures' decoder: the in-place conversion of the data words (exact for every
// length, done once), the type word, the blank image for data that is no picture, and every
// packed picture against its PNG file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <wx/log.h>
#include <wx/mstream.h>

#include "DialogsTestSupport.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"

namespace {

// An array as the packer writes it: length, type, flag 0, then the bytes as big-endian words.
std::vector<uint32_t> Pack(const std::string& bytes, uint32_t type)
{
    std::vector<uint32_t> words = {static_cast<uint32_t>(bytes.size()), type, 0};
    // Takes four bytes at a time and fills a short last word with zeros: "abcde" becomes
    // 0x61626364 and 0x65000000, while the length word stays 5. No bytes at all leave just the
    // three header words.
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t word = 0;
        for (size_t j = 0; j < 4; ++j) {
            // The cast to unsigned char comes before the widening; otherwise a byte such as 0x89
            // could be sign-extended and set all the higher bits of the word.
            unsigned char byte = i + j < bytes.size() ? static_cast<unsigned char>(bytes[i + j]) : 0;
            word |= static_cast<uint32_t>(byte) << (24 - 8 * j);
        }
        words.push_back(word);
    }
    return words;
}

// Opened as binary so that no line ending is translated, which would change the size and the
// bytes. A file that cannot be opened gives an empty string, so a caller has to check for that.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small picture with distinct pixels, as PNG bytes.
std::string SmallPng(int width, int height)
{
    wxImage image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The colours must fit in a byte, which limits this to 7 columns and 5 rows. The tests
            // use 5 by 3 and 4 by 4.
            image.SetRGB(x, y, 40 * x, 60 * y, 200);
        }
    }
    wxMemoryOutputStream out;
    EXPECT_TRUE(image.SaveFile(out, wxBITMAP_TYPE_PNG));
    std::string bytes(out.GetSize(), '\0');
    out.CopyTo(&bytes[0], bytes.size());
    return bytes;
}

// Checks the size before the pixels, and stops at the first pixel byte that is not zero. A failed
// ASSERT returns from this helper only; the calling test goes on.
void ExpectBlank(const wxImage& image)
{
    ASSERT_TRUE(image.IsOk());
    EXPECT_EQ(16, image.GetWidth());
    EXPECT_EQ(16, image.GetHeight());
    for (int i = 0; i < 16 * 16 * 3; ++i) {
        ASSERT_EQ(0, image.GetData()[i]) << "byte " << i;
    }
}

class ImageFromVpmTest : public ::testing::Test {
protected:
    // PNG is the only reader registered here. The cases below that expect a blank image for JPEG
    // and GIF data rely on that, so registering another reader would change what they test.
    void SetUp() override { dialogs_test::RegisterPngReader(); }
};

TEST_F(ImageFromVpmTest, ConversionGivesTheFileBytesExactlyForEveryLengthAndOnlyOnce)
{
    // Lengths around the word size: the last, partly filled word is converted too, and the
    // bytes past the length stay zero.
    const std::string file = "\x89PNG\r\n\x1a\nabcdefgh";
    // Lengths 4 and 8 fill their last word exactly, while 1, 5 and 9 leave three spare bytes in
    // it.
    for (size_t length : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u}) {
        SCOPED_TRACE(length);
        std::string bytes = file.substr(0, length);
        std::vector<uint32_t> words = Pack(bytes, 0);
        // Checks the helper's own array first: three header words plus the length rounded up to
        // whole words, so 5 bytes give 3 + (5 + 3) / 4 = 5.
        ASSERT_EQ(3 + (length + 3) / 4, words.size());

        // Converts the words inside the array passed in and sets the flag in word 2 from 0 to 1.
        // The length comes back in bytes, without the padding.
        VpmImageBytes first = PrepareVpmImage(words.data());
        EXPECT_EQ(1u, words[2]);
        EXPECT_EQ(length, first.length);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data), first.length), bytes);
        // Covers the rest of the last word: with 5 bytes in two data words these are bytes 5 to 7.
        // For a length that is a multiple of 4 the loop does not run.
        for (size_t pad = length; pad < (words.size() - 3) * 4; ++pad) {
            EXPECT_EQ(0, first.data[pad]) << "padding byte " << pad;
        }

        // Taken after the first call so that the whole array, flag included, can be compared after
        // the second. On a little-endian machine converting twice would swap the bytes back:
        // "abcd" would turn into "dcba".
        std::vector<uint32_t> converted = words;
        VpmImageBytes second = PrepareVpmImage(words.data());
        EXPECT_EQ(converted, words) << "the second call converted again";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data), second.length), bytes);
    }
}

TEST_F(ImageFromVpmTest, TypeWordChoosesTheReaderAndUnknownTypesReadAsPng)
{
    // Only 1 and 2 choose another reader. The values 3, 7 and the largest 32-bit number are all
    // unknown and read as PNG, like 0.
    struct Case {
        uint32_t word;
        wxBitmapType type;
    } cases[] = {{0, wxBITMAP_TYPE_PNG}, {1, wxBITMAP_TYPE_JPEG}, {2, wxBITMAP_TYPE_GIF},
                 {3, wxBITMAP_TYPE_PNG}, {7, wxBITMAP_TYPE_PNG}, {0xffffffffu, wxBITMAP_TYPE_PNG}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.type, VpmBitmapType(c.word)) << c.word;
    }

    const std::string png = SmallPng(5, 3);
    // Type 7 takes the fallback through the complete decoder, not just through the function that
    // maps the type word.
    std::vector<uint32_t> words = Pack(png, 7);
    wxImage expected;
    wxMemoryInputStream stream(png.data(), png.size());
    ASSERT_TRUE(expected.LoadFile(stream, wxBITMAP_TYPE_PNG));

    wxImage decoded = ImageFromVpm(words.data());
    EXPECT_TRUE(dialogs_test::SamePixels(expected, decoded));
    // The first decoding has already converted this array in place, so this call works on the
    // converted bytes and must still give the same picture.
    wxImage again = ImageFromVpm(words.data());
    EXPECT_TRUE(dialogs_test::SamePixels(expected, again)) << "the second decoding differs";
}

TEST_F(ImageFromVpmTest, DataThatIsNoPictureGivesABlankImageWithoutAMessage)
{
    // Installed before the first decoding so that messages from all the cases, including the empty
    // array at the end, are recorded.
    dialogs_test::RecordingLog log;
    const std::string html = "<html><head><title>502 Bad Gateway</title></head><body>Bad Gateway</body></html>";
    const std::string png = SmallPng(4, 4);
    // The last row holds a complete, valid PNG but announces GIF. It must come out blank, which
    // shows that the type word decides and the content is not probed for a format that would fit.
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t type;
    } cases[] = {
        {"an HTML page", html, 0},
        {"a PNG cut short", png.substr(0, png.size() / 2), 0},
        {"a JPEG without a reader", "\xff\xd8\xff\xe0 not really", 1},
        {"GIF data without a reader", "GIF89a", 2},
        {"a PNG announced as GIF", png, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Packed anew for each case, because decoding changes the array.
        std::vector<uint32_t> words = Pack(c.bytes, c.type);
        ExpectBlank(ImageFromVpm(words.data()));
    }
    // The array ends after its header, so with a length of 0 the decoder must not read a fourth
    // word.
    std::vector<uint32_t> empty = {0, 0, 0};
    ExpectBlank(ImageFromVpm(empty.data()));
    // Messages the toolkit has held back reach the recording target only with this call; without
    // it the check could pass too early.
    wxLog::FlushActive();
    EXPECT_TRUE(log.messages.empty()) << log.messages.front();
}

TEST_F(ImageFromVpmTest, PackedArraysHoldTheFileAsBigEndianWords)
{
    // As packed, before any decoding: length and type as native integers, flag 0, the file's
    // first byte the most significant of word 3, the last word filled with zero bits.
    for (size_t i = 0; i < kEmbeddedImageCount; ++i) {
        const EmbeddedImage& entry = kEmbeddedImages[i];
        SCOPED_TRACE(entry.name);
        // Decoding converts the arrays in place, so a converted one no longer has the packed form.
        // The test that decodes them all is defined after this one and by default also runs later;
        // in another order, or when tests are repeated, entries are skipped here.
        if (entry.words[2] != 0) {
            continue;  // decoded by an earlier test of this process
        }
        // Cuts the "_vpm" ending to get the picture's file name: "up_vpm" is compared with
        // "up.png".
        std::string stem(entry.name, strlen(entry.name) - strlen("_vpm"));
        std::string file = ReadFile(std::string(DIALOGS_PICTURES_DIR) + "/" + stem + ".png");
        // Word 0 counts the file's bytes, not its words. The ASSERT also keeps the index of the
        // last word, which is worked out from the file, inside the array.
        ASSERT_EQ(file.size(), entry.words[0]);
        EXPECT_EQ(0u, entry.words[1]);
        // Compared as a native number, so the value matches only if the file's first byte, 0x89,
        // is the most significant one.
        EXPECT_EQ(0x89504e47u, entry.words[3]) << "\\x89 P N G";
        EXPECT_EQ(0x0d0a1a0au, entry.words[4]) << "CR LF SUB LF";
        std::vector<uint32_t> expected = Pack(file, 0);
        // The packed copy includes the three header words, so its last index is valid for the
        // entry too. A file of 10 bytes would give 6 words, with the last two file bytes in the
        // upper half of word 5 and zeros below.
        ASSERT_EQ(expected.back(), entry.words[expected.size() - 1]) << "the last, partly filled word";
    }
}

TEST_F(ImageFromVpmTest, EveryEmbeddedPictureDecodesToItsPngFile)
{
    // The arrays in the order and with the names the monitor's windows use.
    const char* const names[] = {
        "corvane_vpm", "pipe_vpm", "connect_no_vpm", "aws_logo_small_vpm", "kgpg_identity_vpm",
        "trashcan_empty_vpm", "trashcan_empty_green_vpm", "encrypted_vpm", "nfs_unmount_vpm", "autobackup_vpm",
        "trashcan_full_vpm", "trashcan_new_vpm", "apply_vpm", "clock_vpm", "kcmsystem_vpm", "network_vpm",
        "trashcan_configure_vpm", "korganizer_vpm", "changeChannel_vpm", "kcontrol_vpm", "view_text_vpm",
        "help_vpm", "chat_vpm", "kdmconfig_vpm", "kaboodle_vpm", "configure_vpm", "save_all_vpm",
        "trashcan_add_vpm", "up_vpm", "down_vpm", "duparrow_vpm", "cancel_vpm", "edit_add_vpm",
        "aws_logo_48_vpm", "kfm_vpm", "kfmbw_vpm", "filesync_vpm", "nfs_mount_vpm", "newjob32_vpm",
        "filesave32_vpm", "edit_remove32_vpm", "duparrow32_vpm", "cancel32_vpm", "kgpg_show32_vpm",
        "twodownarrow32_vpm", "player_play32_vpm", "player_pause32_vpm", "changeChannel32_vpm",
        "kcontrol32_vpm", "player_stop32_vpm", "connect_creating_vpm", "kfm32_vpm", "syncstart32_vpm",
        "backupstart32_vpm", "syncpause32_vpm", "backupstop32_vpm", "backuppause32_vpm", "restore32_vpm",
        "filesharingusers22_vpm", "error_vpm", "info_vpm", "warning_vpm", "key_vpm", "bullet_green_vpm",
        "cart_vpm", "encrypted16_vpm", "us_vpm", "europeanunion_vpm", "bullet_orange_vpm", "bullet_red_vpm",
        "kcmsystem16_vpm", "kgpg_identity16_vpm", "network16_vpm", "pipe16_vpm", "trashcan_empty16_vpm",
        "configure16_vpm", "nfs_unmount16_vpm", "viewmag16_vpm", "save_all16_vpm", "autobackup16_vpm",
        "korganizer16_vpm", "clock16_vpm", "changeChannel16_vpm", "kcontrol16_vpm", "view_text16_vpm",
        "trashcan_add16_vpm", "taskbar16_vpm", "ktip_vpm", "kdmconfig16_vpm", "folder_delete_vpm",
        "folder_vpm", "folder_user_vpm", "folder_star_vpm", "drive_vpm", "computer_vpm", "drive_network_vpm",
        "group_vpm", "cb_redx_vpm", "cb_checked_thick_graybg_vpm", "cb_checked_vpm", "cb_checked_gray_vpm",
        "cb_checked_graybg_vpm", "cb_checked_thick_vpm", "cb_unchecked_vpm", "cb_unchecked_gray_vpm",
        "twodownarrow16_vpm", "player_pause16_vpm", "player_play16_vpm", "player_stop16_vpm",
        "folder_heart_vpm", "folder_image_vpm", "folder_camera_vpm", "folder_table_vpm", "folder_page_vpm",
        "folder_wrench_vpm", "desktop_vpm", "folder_music_vpm", "folder_font_vpm", "trashcan_empty_gray_vpm",
        "trashcan_empty_green16_vpm", "down_arrow_vpm", "kfm16_vpm", "kfmbw16_vpm", "filesync16_vpm",
        "nfs_mount16_vpm", "folder_up_vpm", "syncstart16_vpm", "backupstart16_vpm", "backupstop16_vpm",
        "backuppause16_vpm", "syncpause16_vpm", "restore16_vpm", "kuser16_vpm", "config_top_vpm",
        "logo48_vpm", "logo128_vpm", "idle32_vpm", "idle16_vpm", "active16_vpm", "offline16_vpm",
        "error16_vpm", "connecting16_vpm"};
    ASSERT_EQ(142u, std::size(names));
    // Has to hold before the loop, which uses one index for both tables. A new picture needs its
    // name at the same position in the list above and a new count in the check before this one.
    ASSERT_EQ(std::size(names), kEmbeddedImageCount);

    int lastWordPartlyFilled = 0;
    for (size_t i = 0; i < kEmbeddedImageCount; ++i) {
        const EmbeddedImage& entry = kEmbeddedImages[i];
        SCOPED_TRACE(entry.name);
        // Compares by position, so two swapped entries fail even though both pictures exist.
        EXPECT_STREQ(names[i], entry.name);
        EXPECT_EQ(0u, entry.words[1]) << "every embedded picture is a PNG file";

        std::string stem(entry.name, strlen(entry.name) - strlen("_vpm"));
        std::string file = ReadFile(std::string(DIALOGS_PICTURES_DIR) + "/" + stem + ".png");
        ASSERT_FALSE(file.empty());
        ASSERT_EQ(file.size(), entry.words[0]);
        // Adds 1 for each file whose size is not a multiple of 4. The check after the loop makes
        // sure there was at least one.
        lastWordPartlyFilled += file.size() % 4 != 0;

        wxImage expected;
        wxMemoryInputStream stream(file.data(), file.size());
        ASSERT_TRUE(expected.LoadFile(stream, wxBITMAP_TYPE_PNG));
        // The size is the number at the end of the name, 48 for names without one.
        size_t digits = stem.find_last_not_of("0123456789") + 1;
        // "kuser16" gives 16 and "filesharingusers22" gives 22. In "aws_logo_small" the last
        // character is no digit, so the position found is the end of the name and 48 applies.
        int side = digits < stem.size() ? std::stoi(stem.substr(digits)) : 48;
        EXPECT_EQ(side, expected.GetWidth());
        EXPECT_EQ(side, expected.GetHeight());

        // Passes the table's own array rather than a copy, so the entry stays converted for the
        // rest of the process. The second call then decodes the converted form.
        EXPECT_TRUE(dialogs_test::SamePixels(expected, ImageFromVpm(entry.words)));
        EXPECT_TRUE(dialogs_test::SamePixels(expected, ImageFromVpm(entry.words))) << "second decoding";
    }
    // Without such a file the loop would pass even if the decoder mishandled the end of the data,
    // so this guards the test's own coverage when pictures are replaced.
    EXPECT_GT(lastWordPartlyFilled, 0) << "no picture exercises a partly filled last word";
}

}  // namespace
