// What the backup selection dialog's window tests share: the service's real RPC object with its
// real selection controller over a real folder tree (rpc/tests/ServiceBench.h), a controller in
// front of the dialog's proxy that records the actions the dialog sends and can make the
// foreground replay fail, and helpers that find tree items and their pictures on screen.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <wx/uiaction.h>

#include "BackupSelectionController.h"
#include "BackupSelectionProxy.h"
#include "CVMBackupSelectionDialog.h"
#include "CheckTreeCtrl.h"
#include "DialogsTestSupport.h"
#include "FakeMonitorAppServices.h"
#include "FoundationTestUtil.h"
#include "ServiceBench.h"
#include "WxTestHarness.h"

namespace selection_test {

inline void MakeDir(const std::string& path)
{
    ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
}

inline void MakeFile(const std::string& path, size_t size)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string data(size, 'x');
    ASSERT_EQ(static_cast<ssize_t>(size), write(fd, data.data(), size));
    close(fd);
}

// The dialog's controller: every call goes on to the real proxy; the actions are recorded by
// name, and the foreground replay throws `foregroundFailure` once one is set.
class RecordingController : public IBackupSelectionController {
public:
    explicit RecordingController(BackupSelectionProxy* proxy) : m_Proxy(proxy) {}

    void OnFile(const char* folder, VFoundFile* file, BackupFileIncludeState state, bool& abort) override
    {
        m_Proxy->OnFile(folder, file, state, abort);
    }
    void OnDirectory(const char* folder, VFoundFile* dir, BackupFileIncludeState state, bool& abort) override
    {
        m_Proxy->OnDirectory(folder, dir, state, abort);
    }
    void Init(IBackupSelectionView* view, BackupJobConfig* job, VelmorStringArray* mountPaths,
              const char* user) override
    {
        mountPathCount = mountPaths != nullptr ? mountPaths->Count() : -1;
        systemUser = user;
        m_Proxy->Init(view, job, mountPaths, user);
    }
    BackupJobConfig* CreateBackupJobConfig() override
    {
        return Record("CreateBackupJobConfig"), m_Proxy->CreateBackupJobConfig();
    }
    void ExpandPlaceholderParent(int nodeID) override
    {
        Record("ExpandPlaceholderParent");
        m_Proxy->ExpandPlaceholderParent(nodeID);
    }
    void ExpandPath(const char* path) override
    {
        Record(std::string("ExpandPath ") + path);
        m_Proxy->ExpandPath(path);
    }
    void OnSelectedNodeChanged(int nodeID, bool refresh) override
    {
        Record("OnSelectedNodeChanged");
        m_Proxy->OnSelectedNodeChanged(nodeID, refresh);
    }
    void OnNodeChecked(int nodeID) override
    {
        Record("OnNodeChecked " + std::to_string(nodeID));
        m_Proxy->OnNodeChecked(nodeID);
    }
    void OnFileChecked(CStr& name) override
    {
        Record(std::string("OnFileChecked ") + name.GetString());
        m_Proxy->OnFileChecked(name);
    }
    void OnFileTypeChecked(CStr& key) override
    {
        Record(std::string("OnFileTypeChecked ") + key.GetString());
        m_Proxy->OnFileTypeChecked(key);
    }
    void OnBackupOptionsChanged(int nodeID, IncludeTypeSetting includeType, bool includeSubdirs) override
    {
        Record("OnBackupOptionsChanged " + std::to_string(includeType) + " " + std::to_string(includeSubdirs));
        m_Proxy->OnBackupOptionsChanged(nodeID, includeType, includeSubdirs);
    }
    void OnBackupAdvancedOptionsChanged(int nodeID, const char* basePath, VelmorStringArray& folderWildcards,
                                        VelmorStringArray& fileWildcards, bool unchanged) override
    {
        Record(std::string("OnBackupAdvancedOptionsChanged ") + basePath);
        m_Proxy->OnBackupAdvancedOptionsChanged(nodeID, basePath, folderWildcards, fileWildcards, unchanged);
    }
    void OnFolderExcludedChanged(int nodeID, bool excluded) override
    {
        Record("OnFolderExcludedChanged " + std::to_string(excluded));
        m_Proxy->OnFolderExcludedChanged(nodeID, excluded);
    }
    void AddNetworkShare(const char* path, const char* username, const char* password) override
    {
        Record(std::string("AddNetworkShare ") + path);
        m_Proxy->AddNetworkShare(path, username, password);
    }
    void UpdateNetworkShare(const char* path, const char* username, const char* password) override
    {
        Record(std::string("UpdateNetworkShare ") + path + " " + username + " " + password);
        m_Proxy->UpdateNetworkShare(path, username, password);
    }
    void ThinkBackground() override { m_Proxy->ThinkBackground(); }
    void ThinkForeground() override
    {
        ++foregroundCalls;
        if (foregroundFailure) {
            throw *foregroundFailure;
        }
        if (duringForeground) {
            std::function<void()> once = std::move(duringForeground);
            duringForeground = nullptr;
            once();
        }
        m_Proxy->ThinkForeground();
    }
    void GetBackupAdvancedOptions(int nodeID, CStr& basePath, VelmorStringArray& folderWildcards,
                                  VelmorStringArray& fileWildcards, bool& unchanged) override
    {
        Record("GetBackupAdvancedOptions");
        m_Proxy->GetBackupAdvancedOptions(nodeID, basePath, folderWildcards, fileWildcards, unchanged);
    }
    CommonFolderList* GetPlatformCommonFoldersList(const char* user) override
    {
        return m_Proxy->GetPlatformCommonFoldersList(user);
    }

    // The actions recorded so far; UI thread only.
    std::vector<std::string> actions;
    std::optional<CVException> foregroundFailure;
    // Runs once inside the next foreground replay, as a replayed view operation would.
    std::function<void()> duringForeground;
    int foregroundCalls = 0;
    int mountPathCount = -2;
    std::string systemUser;

private:
    void Record(const std::string& action) { actions.push_back(action); }

    std::unique_ptr<BackupSelectionProxy> m_Proxy;
};

// A folder of the job as the tests set it up.
inline BackupDirectoryConfig* JobFolder(const std::string& path, IncludeTypeSetting includeType, bool includeSubdirs)
{
    auto* folder = new BackupDirectoryConfig;
    folder->directoryName.value = path.c_str();
    folder->basePath.value = "/base/";
    folder->includeType.value = includeType;
    folder->includeSubdirs.value = includeSubdirs;
    return folder;
}

// The child of `parent` labelled `label`, or an invalid item.
inline wxTreeItemId ChildNamed(wxTreeCtrl* tree, const wxTreeItemId& parent, const std::string& label)
{
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(parent, cookie); child.IsOk();
         child = tree->GetNextChild(parent, cookie)) {
        if (tree->GetItemText(child).ToStdString() == label) {
            return child;
        }
    }
    return wxTreeItemId();
}

inline std::vector<std::string> ChildLabels(wxTreeCtrl* tree, const wxTreeItemId& parent)
{
    std::vector<std::string> labels;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(parent, cookie); child.IsOk();
         child = tree->GetNextChild(parent, cookie)) {
        labels.push_back(tree->GetItemText(child).ToStdString());
    }
    return labels;
}

// The left edge of an item's picture in the tree's client coordinates and the row's middle, as
// the tree's own hit test finds them; x is -1 when the picture is not on screen.
inline wxPoint PictureOrigin(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    wxRect row;
    if (!tree->GetBoundingRect(item, row, true)) {
        return wxPoint(-1, -1);
    }
    int y = row.y + row.height / 2;
    for (int x = 0; x < row.x + row.width; ++x) {
        int flags = 0;
        wxTreeItemId hit = tree->HitTest(wxPoint(x, y), flags);
        if (hit == item && (flags & wxTREE_HITTEST_ONITEMICON) != 0) {
            return wxPoint(x, y);
        }
    }
    return wxPoint(-1, y);
}

// A real click of the left button at a point of the tree (client coordinates).
inline void ClickTree(corvane_test::WxTestHarness& harness, wxTreeCtrl* tree, const wxPoint& point)
{
    wxUIActionSimulator simulator;
    simulator.MouseMove(tree->ClientToScreen(point));
    harness.ProcessPending();
    simulator.MouseClick();
}

}  // namespace selection_test
