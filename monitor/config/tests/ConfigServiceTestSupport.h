// What the configuration window's tests against a real service share: a service manager with the
// local Swift peer as storage and the fake account and online-check services (the manager tests'
// fixture), behind the service's real RPC object and reached through the monitor's manager
// proxy; 2.0 disks with a key object on the peer; the window's tree read as text; the service's
// configuration-change report awaited; the application object's services recorded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <wx/treectrl.h>

#include "CVConfiguration.h"
#include "CVMConfigureDialog.h"
#include "ConfigPageTree.h"
#include "FakeMonitorAppServices.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "S3Request.h"
#include "ThreadTestUtil.h"
#include "VelmorConfigFile.h"
#include "VelmorSecurityUtil.h"
#include "WxTestHarness.h"

namespace config_test {

// The services of the application object, with fast polling counted and the erasing of the
// configuration done by a function the test gives.
class RecordingAppServices : public FakeMonitorAppServices {
public:
    void ClearServiceConfiguration() override { erase(); }
    void PollFast() override { ++fastPolls; }
    std::function<void()> erase;
    int fastPolls = 0;
};

// An item's label; "(none)" for no item and for the hidden root (which the toolkit's tree
// selects by itself when it is idle with nothing selected: no page).
inline std::string Label(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    if (!item.IsOk() || item == tree->GetRootItem()) {
        return "(none)";
    }
    return std::string(tree->GetItemText(item).utf8_str());
}

// The items under item: "label" per line, children indented two blanks; depth levels deep. The
// account's disks that are not configured are left out: tests running beside this one keep their
// own disks in the same storage account of the peer.
inline std::string Outline(wxTreeCtrl* tree, const wxTreeItemId& item, int depth, int levels)
{
    std::string out;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk();
         child = tree->GetNextChild(item, cookie)) {
        auto* data = static_cast<TreeConfigData*>(tree->GetItemData(child));
        if (data != nullptr && data->pageKind == kPageDisconnectedBucket) {
            continue;
        }
        out += std::string(static_cast<size_t>(depth) * 2, ' ') + Label(tree, child) + "\n";
        if (depth + 1 < levels) {
            out += Outline(tree, child, depth + 1, levels);
        }
    }
    return out;
}

inline wxTreeItemId FindItem(wxTreeCtrl* tree, const wxTreeItemId& start, const std::string& label)
{
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(start, cookie); child.IsOk();
         child = tree->GetNextChild(start, cookie)) {
        if (Label(tree, child) == label) {
            return child;
        }
        wxTreeItemId below = FindItem(tree, child, label);
        if (below.IsOk()) {
            return below;
        }
    }
    return wxTreeItemId();
}

// The manager tests' fixture with the account service's answers the window needs and the
// window test harness; the test makes its manager and its disks.
class ConfigServiceTest : public managertest::ManagerTest {
protected:
    void SetUp() override
    {
        managertest::ManagerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        harness = &corvane_test::WxTestHarness::Get();
        SetQuietRoutes();
    }

    // A 2.0 disk named displayName in a shared bucket of its own on the peer, whose key object
    // holds password (none when empty); the caller owns the settings.
    BucketConfig* KeyedDisk(const char* password, const std::string& displayName = "Docs")
    {
        CStr digest;
        CalculateHashString(CStr(corvane_test::SwiftPeer::UniqueName("cfg").c_str()), digest);
        S3Request raw;
        peerS3.Configure(raw);
        std::string name =
            peerS3.NewBucket(raw, std::string("cv2-") + digest.GetString() + "-us") + "/" + displayName;
        EXPECT_TRUE(manager->ChangeBucketPasswordOnDisconnected(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str(),
                                                                name.c_str(), "", password, true, nullptr, nullptr));
        BucketConfig* disk = DiskConfig(name);
        disk->encryptionKey.Set(password);
        return disk;
    }

    std::string SettingsPath() { return home.Path() + "/data/corvaneserver-settings.xml"; }
    std::unique_ptr<GlobalConfig> SavedSettings()
    {
        return std::unique_ptr<GlobalConfig>(
            VelmorConfigFile::LoadGlobalConfigFromFile(nullptr, true, SettingsPath().c_str()));
    }

    // Waits until the service reported a configuration change (its manager's event sink, which
    // the service turns into the event that the main window's polling brings to the dialog).
    bool ConfigurationChangeArrives()
    {
        return harness->ProcessUntil([&] { return !events.Events("config").empty(); },
                                     corvane_test::WxTestHarness::kPatience);
    }

    // Shows dialog (already Init-ed) and waits until the account's disk list is in its tree.
    void ShowDialog(CVMConfigureDialog* dialog)
    {
        EXPECT_TRUE(harness->ShowAndWait(dialog));
        EXPECT_TRUE(harness->ProcessUntil([&] { return !dialog->IsListingBuckets(); },
                                          corvane_test::WxTestHarness::kPatience));
        harness->ProcessPending();
    }

    // Only this thread's sleeps move the test clock: on the shared clock the service's
    // background threads (the sync managers' loops) would count as time the RPC server waited
    // for a request body, and a settings copy arriving in two reads would be refused as too slow.
    threadtest::FakeThreadClock ownClock{threadtest::FakeThreadClock::OwnThreadOnly};
    corvane_test::WxTestHarness* harness = nullptr;
    RecordingAppServices services;
};

}  // namespace config_test
