// The encryption pages of the configuration window against a real service (DiskPagesTestSupport.h):
// the 2.0 page changes, disables and enables the password of a disk on the peer and returns to
// the page that fits the new key; the 1.0 page opens only with the storage secret key and edits
// the personal key and the previous keys in the working copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <wx/button.h>
#include <wx/hyperlink.h>

#include "AccountPrompts.h"
#include "BindingTestSupport.h"
#include "BucketManager.h"
#include "CVMMultilineTextDialog.h"
#include "CVStaticText.h"
#include "CorvaneBase.h"
#include "DiskPagesTestSupport.h"
#include "EncryptionPanels.h"

using config_test::AnsweredBoxes;
using config_test::Check;
using config_test::Choose;
using config_test::FindItem;
using config_test::Label;
using config_test::Press;
using corvane_test::ModalSequence;
using corvane_test::WxTestHarness;

namespace {

// Opens and ServiceKey ask the manager, not the window, so a test can tell what the service and
// the storage hold from what the working copy shows. Both put the object they are given into a
// unique_ptr, so it is freed when the call returns.
class EncryptionPagesServiceTest : public config_test::DiskPagesTest {
protected:
    // Whether password opens the key object of the disk stored under name.
    bool Opens(const std::string& name, const char* password)
    {
        std::unique_ptr<BucketConfig> disk(DiskConfig(name));
        return manager->CheckBucketPassword(disk.get(), password);
    }
    // Reads the key from the service's active settings. The disk found is used without a null
    // check, so bucketID must belong to a disk the service knows. The CStr is built as the return
    // value before active frees the configuration it is read from.
    CStr ServiceKey(int bucketID)
    {
        std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
        return active->GetBucketConfigByID(bucketID)->encryptionKey.value;
    }
    // Sends the link's event directly, with no mouse click. ProcessEvent is synchronous, so a
    // modal dialog opened by the handler has already ended when Follow returns; its answer has to
    // be set up beforehand.
    void Follow(wxHyperlinkCtrl* link)
    {
        wxHyperlinkEvent event(link, link->GetId(), link->GetURL());
        link->GetEventHandler()->ProcessEvent(event);
    }
};

// The contents of a file handed to the disk's write.
struct TextSource {
    explicit TextSource(std::string data) : text(std::move(data)) {}
    // Hands out the next piece of text, at most capacity bytes, and returns false once nothing is
    // left. A 70-byte text read with capacity 32 gives 32, 32 and 6 bytes, then 0 with false. It
    // is static because the object arrives through the context pointer.
    static bool Supply(char* buffer, int* produced, int capacity, void* context)
    {
        auto* self = static_cast<TextSource*>(context);
        // offset grows only by count, which is capped by what remains, so it cannot pass the size
        // and the subtraction cannot wrap around.
        const size_t count = std::min<size_t>(static_cast<size_t>(capacity), self->text.size() - self->offset);
        memcpy(buffer, self->text.data() + self->offset, count);
        self->offset += count;
        *produced = static_cast<int>(count);
        return count > 0;
    }
    std::string text;
    // Bytes already handed out. Nothing sets it back, so one TextSource serves a single write.
    size_t offset = 0;
};

// Turns the array into plain strings, so that a comparison checks content and order together and a
// failure prints both lists.
std::vector<std::string> Keys(const VelmorStringArray& keys)
{
    std::vector<std::string> out;
    for (int i = 0; i < keys.Count(); ++i) {
        out.push_back(keys.GetAt(i)->GetString());
    }
    return out;
}

}  // namespace

// One disk goes through the whole cycle, and each stage starts from the key the stage before left:
// kDocsPassword, "new-pw", no key, "again-pw". The stages therefore cannot be reordered or run
// alone.
TEST_F(EncryptionPagesServiceTest, The20PasswordChangesOnlyWithTheOldOneAndThePageFollowsTheKey)
{
    OpenDialog();
    auto* page = ShowPage<EncryptionCV20Panel>(kPageEncryption, docsID);
    ASSERT_NE(nullptr, page);
    for (wxTextCtrl* field : {page->oldPasswordField, page->newPasswordField, page->confirmPasswordField}) {
        EXPECT_TRUE(field->HasFlag(wxTE_PASSWORD));
    }
    EXPECT_FALSE(page->changeButton->IsEnabled());
    page->oldPasswordField->SetValue("wrong-pw");
    page->newPasswordField->SetValue("new-pw");
    page->confirmPasswordField->SetValue("New-pw");
    EXPECT_FALSE(page->changeButton->IsEnabled()) << "the confirmation differs in case";
    page->confirmPasswordField->SetValue("new-pw");
    // "wrong-pw" is still in the old password field here, so the button depends on the new pair
    // matching and not on the old password being right. That is found out only by pressing.
    EXPECT_TRUE(page->changeButton->IsEnabled());
    Shoot(dialog.get(), "EncryptionPagesServiceTest.Encryption20");

    // A wrong old password: said, and nothing changes anywhere.
    AnsweredBoxes boxes;
    Press(page->changeButton);
    EXPECT_EQ(std::vector<std::string>{"Password Not Changed: Old password is incorrect."}, boxes.shown);
    // Points into the working copy and is read before the successful change below, after which the
    // window follows the service to new settings.
    BucketConfig* docs = dialog->GetWorkingConfiguration()->GetBucketConfigByID(docsID);
    EXPECT_EQ(CStr(kDocsPassword), docs->encryptionKey.value);
    EXPECT_FALSE(dialog->GetWorkingConfiguration()->Modified());
    EXPECT_TRUE(Opens(docsName, kDocsPassword));

    // The right one: the key object, the service's settings and the window all take the new one.
    boxes.shown.clear();
    // Emptied before the press, so that the events gathered afterwards come from this change.
    events.Clear();
    page->oldPasswordField->SetValue(kDocsPassword);
    Press(page->changeButton);
    EXPECT_EQ(std::vector<std::string>{"Password Changed: Password successfully changed."}, boxes.shown);
    EXPECT_TRUE(Opens(docsName, "new-pw"));
    // The old password has to stop working as well; a key object that opened with both would pass
    // the line above.
    EXPECT_FALSE(Opens(docsName, kDocsPassword));
    EXPECT_EQ(CStr("new-pw"), ServiceKey(docsID));
    FollowTheService();
    wxTreeCtrl* tree = dialog->GetTree();
    EXPECT_EQ("Encryption", Label(tree, tree->GetSelection()));
    EXPECT_EQ("Docs Online Disk", Label(tree, tree->GetItemParent(tree->GetSelection())));
    // The panel is fetched again because following the service can replace it; the earlier pointer
    // must not be used from here on.
    page = dynamic_cast<EncryptionCV20Panel*>(dialog->GetCurrentPanel());
    ASSERT_NE(nullptr, page);

    // Decryption keys of an upgraded 1.0 disk: blank lines are no keys.
    boxes.shown.clear();
    {
        // Set up before the link is followed, because the keys dialog runs inside Follow.
        ModalSequence keys({[&](wxDialog& shown) {
            auto* text = WxTestHarness::Find<wxTextCtrl>(&shown);
            ASSERT_NE(nullptr, text);
            // Split at the newlines this gives "legacy-1", "", "\r", "legacy-2" and "". A line
            // holding just a carriage return counts as blank, so two keys remain.
            text->SetValue("legacy-1\n\n\r\nlegacy-2\n");
            Press(shown.FindWindow(wxID_OK));
        }});
        Follow(WxTestHarness::Find<wxHyperlinkCtrl>(page));
        EXPECT_TRUE(keys.Done());
    }
    EXPECT_EQ(std::vector<std::string>{"Manage Legacy Keys: 2 keys added."}, boxes.shown);

    // Disabled: no question, the key leaves the settings and the page becomes the enable page.
    events.Clear();
    Press(page->FindWindow(EncryptionCV20Panel::ID_DISABLE));
    EXPECT_EQ(CStr(""), ServiceKey(docsID));
    FollowTheService();
    // The type of the current panel tells which page the window chose; null here would mean it
    // still shows another one.
    auto* disabled = dynamic_cast<EncryptionCV20DisabledPanel*>(dialog->GetCurrentPanel());
    ASSERT_NE(nullptr, disabled);
    Shoot(dialog.get(), "EncryptionPagesServiceTest.Encryption20Disabled");

    // Enabling needs two equal, non-empty passwords.
    boxes.shown.clear();
    // The first pair differs only in case and fails the comparison. The two empty passwords below
    // are equal, so they get past it and meet the second refusal. The boxes are compared after
    // both presses, which also fixes their order.
    disabled->passwordPanel->SetPasswords("again-pw", "again-PW");
    Press(disabled->FindWindow(EncryptionCV20DisabledPanel::ID_ENABLE));
    disabled->passwordPanel->SetPasswords("", "");
    Press(disabled->FindWindow(EncryptionCV20DisabledPanel::ID_ENABLE));
    EXPECT_EQ((std::vector<std::string>{"Password mismatch: The two passwords you entered do not match.\n\nPlease try "
                                        "again.",
                                        "No password supplied: Please enter a password."}),
              boxes.shown);
    // Neither refusal reached the service.
    EXPECT_EQ(CStr(""), ServiceKey(docsID));

    events.Clear();
    disabled->passwordPanel->SetPasswords("again-pw", "again-pw");
    Press(disabled->FindWindow(EncryptionCV20DisabledPanel::ID_ENABLE));
    EXPECT_EQ(CStr("again-pw"), ServiceKey(docsID));
    EXPECT_TRUE(Opens(docsName, "again-pw"));
    FollowTheService();
    EXPECT_NE(nullptr, dynamic_cast<EncryptionCV20Panel*>(dialog->GetCurrentPanel()));
}

// Adding legacy keys keeps the disk's password: the key file stays protected by it and what is
// written afterwards is still stored encrypted.
TEST_F(EncryptionPagesServiceTest, LegacyKeysAreAddedWithoutTurningEncryptionOff)
{
    const std::string marker = "plain-marker-7f3a9c";
    OpenDialog();
    auto* page = ShowPage<EncryptionCV20Panel>(kPageEncryption, docsID);
    ASSERT_NE(nullptr, page);
    AnsweredBoxes boxes;
    {
        ModalSequence keys({[&](wxDialog& shown) {
            auto* text = WxTestHarness::Find<wxTextCtrl>(&shown);
            ASSERT_NE(nullptr, text);
            text->SetValue("legacy-1\nlegacy-2\n");
            Press(shown.FindWindow(wxID_OK));
        }});
        Follow(WxTestHarness::Find<wxHyperlinkCtrl>(page));
        EXPECT_TRUE(keys.Done());
    }
    EXPECT_EQ(std::vector<std::string>{"Manage Legacy Keys: 2 keys added."}, boxes.shown);
    // The disk still has its own password in the service's settings; the legacy keys did not take
    // its place.
    EXPECT_EQ(CStr(kDocsPassword), ServiceKey(docsID));
    EXPECT_TRUE(Opens(docsName, kDocsPassword));
    // The negative check matters: a key file without protection might accept any password, and the
    // line above would not notice.
    EXPECT_FALSE(Opens(docsName, "not-the-password")) << "the key file lost its password";

    // A file written through the service's disk after the change.
    BucketManager* disk = manager->GetBucketByID(docsID);
    ASSERT_NE(nullptr, disk);
    ASSERT_NE(nullptr, disk->GetCorvaneBase());
    TextSource content(marker + " contents of a file written after the keys were added");
    // The length announced here equals what Supply hands out in total. content is passed by
    // address as the context, so it has to outlive the call.
    disk->GetCorvaneBase()->WriteFile("/after-keys.txt", static_cast<int64_t>(content.text.size()), TextSource::Supply,
                                      &content, true, false, nullptr, nullptr, nullptr, 0, nullptr);

    // What the storage holds: the key file under the password, the new file's bytes enciphered.
    S3Request raw;
    // A bare storage request that goes round the disk object, so the bytes read below are as
    // stored and not deciphered on the way.
    peerS3.Configure(raw);
    // Keeps what stands before the first slash: "bucket/disk" gives "bucket". Without a slash find
    // returns npos and the whole name is kept.
    const std::string bucket = docsName.substr(0, docsName.find('/'));
    raw.SetBucket(bucket.c_str(), raw.IsBucketUS(bucket.c_str()));
    // The checks in the loop would all pass on an empty listing; the two flags prove that both
    // kinds of object were met.
    bool sawKeyFile = false;
    bool sawContent = false;
    for (const std::string& name : bindingtest::ListRaw(raw)) {
        const std::string bytes = bindingtest::ReadRaw(raw, name.c_str());
        // Applies to every object listed, including those that match neither branch below.
        EXPECT_EQ(std::string::npos, bytes.find(marker)) << name << " is stored in plain";
        const std::string headers = raw.GetFileHeaders(name.c_str()).GetString();
        // The length is tested first, since size() - 5 would wrap around for a shorter name. For
        // "x/0.key", seven characters long, the comparison starts at position 2.
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, "0.key") == 0) {
            sawKeyFile = true;
            EXPECT_EQ(std::string::npos, bytes.find("<keyfile>")) << name;
            EXPECT_NE(std::string::npos, headers.find("x-amz-meta-crypt")) << name;
        } else if (name.find("FILES/") != std::string::npos) {
            sawContent = true;
            EXPECT_NE(std::string::npos, headers.find("x-amz-meta-crypt: aes_salted_")) << name;
        }
    }
    EXPECT_TRUE(sawKeyFile);
    EXPECT_TRUE(sawContent);
}

TEST_F(EncryptionPagesServiceTest, The10PageOpensWithTheSecretKeyAndRefusesEncryptionWithoutAKey)
{
    OpenDialog();
    auto* page = ShowPage<EncryptionCV10Panel>(kPageEncryption, legacyID);
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(page->secretKeyField->HasFlag(wxTE_PASSWORD)) << "the secret key is never shown";
    EXPECT_FALSE(page->settingsArea->IsShown());

    // The key must match in letter case; blanks around it are ignored.
    AnsweredBoxes boxes;
    std::string upper = Peer().s3SecretKey;
    // The lambda takes unsigned char because toupper is undefined for negative char values.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // Guards the premise: if the secret had no lower-case letters, upper would be the right key
    // and the case check would prove nothing.
    ASSERT_NE(upper, Peer().s3SecretKey);
    for (const std::string& typed : {std::string("not-the-key"), upper}) {
        page->secretKeyField->SetValue(wxString::FromUTF8(typed));
        Press(page->FindWindow(EncryptionCV10Panel::ID_VERIFY));
        EXPECT_FALSE(page->settingsArea->IsShown()) << typed;
    }
    // One identical message for each of the two wrong entries.
    EXPECT_EQ(std::vector<std::string>(2, "Failed to verify secret key: The key you entered was not correct"),
              boxes.shown);
    page->secretKeyField->SetValue(wxString::FromUTF8(" " + Peer().s3SecretKey + " "));
    Press(page->FindWindow(EncryptionCV10Panel::ID_VERIFY));
    EXPECT_TRUE(page->settingsArea->IsShown());
    EXPECT_FALSE(page->verifyArea->IsShown());
    EXPECT_TRUE(page->noEncryptionChoice->GetValue());
    EXPECT_FALSE(page->keyPanel->IsEnabled());

    // Encrypting with an empty key keeps the user on the page.
    Choose(page->encryptionChoice);
    EXPECT_TRUE(page->keyPanel->IsEnabled());
    EXPECT_TRUE(page->hiddenKeyField->HasFlag(wxTE_PASSWORD));
    EXPECT_TRUE(page->hiddenKeyField->IsShown());
    boxes.shown.clear();
    wxTreeCtrl* tree = dialog->GetTree();
    // Kept so that the refused move can be checked: the selection must come back to this very
    // item.
    const wxTreeItemId encryption = tree->GetSelection();
    tree->SelectItem(FindItem(tree, tree->GetRootItem(), "Docs Online Disk"));
    EXPECT_EQ(encryption, tree->GetSelection());
    EXPECT_EQ(page, dialog->GetCurrentPanel());
    EXPECT_EQ((std::vector<std::string>{"No personal key entered: Please enter your personal encryption key, or "
                                        "choose not to encrypt your files."}),
              boxes.shown);

    // The key typed masked and shown on request; previous keys one per non-empty line.
    page->hiddenKeyField->SetValue("personal-key");
    Check(page->showKey, true);
    EXPECT_TRUE(page->plainKeyField->IsShown());
    EXPECT_FALSE(page->hiddenKeyField->IsShown());
    EXPECT_EQ("personal-key", Utf8Of(page->plainKeyField->GetValue()));
    // Edited in the visible field after the masked one held "personal-key"; the value stored below
    // shows that the later text wins.
    page->plainKeyField->SetValue("personal-key-2");
    // Splits into "old-1", "", "\r", "old 2\r" and "". The blank lines are dropped and the
    // trailing carriage return is cut, while the space inside "old 2" is part of the key.
    page->previousKeysField->SetValue("old-1\n\n\r\nold 2\r\n");
    Shoot(dialog.get(), "EncryptionPagesServiceTest.Encryption10");
    tree->SelectItem(FindItem(tree, tree->GetRootItem(), "Docs Online Disk"));
    EXPECT_NE(page, dialog->GetCurrentPanel());
    // Leaving the page has already written the working copy; the service learns of it only through
    // Apply below.
    BucketConfig* legacy = dialog->GetWorkingConfiguration()->GetBucketConfigByID(legacyID);
    EXPECT_EQ(CStr("personal-key-2"), legacy->encryptionKey.value);
    EXPECT_EQ((std::vector<std::string>{"old-1", "old 2"}), Keys(legacy->decryptionKeys.values));

    // Applied, the service holds them; the page shows them again, the key masked.
    Apply();
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    EXPECT_EQ(CStr("personal-key-2"), active->GetBucketConfigByID(legacyID)->encryptionKey.value);
    page = ShowPage<EncryptionCV10Panel>(kPageEncryption, legacyID);
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(page->encryptionChoice->GetValue());
    EXPECT_EQ("personal-key-2", Utf8Of(page->GetPersonalKey()));
    EXPECT_FALSE(page->showKey->GetValue());
    // The stored list is joined with single newlines, so the blank lines and carriage returns
    // typed earlier do not come back.
    EXPECT_EQ("old-1\nold 2", Utf8Of(page->previousKeysField->GetValue()));
}

TEST_F(EncryptionPagesServiceTest, ACompatibleDiskSaysEncryptionIsNotAvailable)
{
    const std::string plain = NewBucket("cmp");
    // Added before the window opens, so that its tree has the disk to show. Zero is treated as a
    // failed add.
    const int plainID = manager->AddBucket(DiskConfig(plain));
    ASSERT_NE(0, plainID);
    OpenDialog();
    auto* page = ShowPage<EncryptionCompatPanel>(kPageEncryption, plainID);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ("Encryption is not available on Compatibility mode online disks. Please create a new disk to enable "
              "encryption.",
              Unwrapped(page->descriptionText->GetLabel()));
    EXPECT_EQ(nullptr, WxTestHarness::Find<wxButton>(page)) << "nothing to change";
    Shoot(dialog.get(), "EncryptionPagesServiceTest.EncryptionCompat");
}
