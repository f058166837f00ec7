// libFuzzer target of what the monitor's logger and selection proxies read from the service: the
// input is taken as the "events" of a "backupsel.Think" answer and replayed on a view that keeps
// nothing, and as a backup-log document whose every child becomes a summary record. A failure
// must arrive as a CVException; every record's texts stay terminated within their room.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "BackupSelectionProxy.h"
#include "CVException.h"
#include "CVLoggerProxy.h"
#include "VXRMethodResponse.h"
#include "VelmorXML.h"

namespace {

class NullView : public IBackupSelectionView {
public:
    int AddFolderTreeNode(int nodeID, int, BackupNodeType, const char* name, const char* path, bool,
                          BackupNodeCheckState, FolderIconType, const char* data) override
    {
        Touch(name);
        Touch(path);
        Touch(data);
        return nodeID;
    }
    void AddFile(const char* filename, int64_t, BackupFileIncludeState) override { Touch(filename); }
    void AddFiles(VFoundBackupFileList&) override {}
    void ExpandDefaultTreeNode() override {}
    void SelectTreeNode(int) override {}
    void SetBackupView(BackupViewType) override {}
    void SetBackupOptionsExcludedReason(BackupNodeCheckState) override {}
    void SetBackupOptionsIncludeType(IncludeTypeSetting, bool) override {}
    void SetBackupOptionsExcludeFolder(bool) override {}
    void SetBackupOptionsNetworkShareLogin(const char* username, const char* password) override
    {
        Touch(username);
        Touch(password);
    }
    void CollapseToPlaceholder(int) override {}
    void SetFolderTreeNodeCheckState(int, BackupNodeCheckState) override {}
    void SetFileCheckState(const char* filename, BackupFileIncludeState) override { Touch(filename); }
    void UpdateFileTypeCount(const char* typeKey, int, int64_t, VelmorStringArray*) override { Touch(typeKey); }
    void UpdateFileTypeChecked(const char* typeKey, FileTypeCheckState) override { Touch(typeKey); }
    void ClearFileList() override {}
    void ClearTypesList() override {}
    void DisplayErrorMessage(const char* message, const char* title) override
    {
        Touch(message);
        Touch(title);
    }

private:
    // Every text handed to a view must be a readable, terminated string.
    static void Touch(const char* text)
    {
        if (text == nullptr) {
            __builtin_trap();
        }
        volatile size_t length = strlen(text);
        (void)length;
    }
};

void CheckRecord(const BackupLog& record)
{
    if (memchr(record.bucket, 0, sizeof(record.bucket)) == nullptr ||
        memchr(record.result, 0, sizeof(record.result)) == nullptr ||
        memchr(record.jobName, 0, sizeof(record.jobName)) == nullptr) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    if (input.find('\0') != std::string::npos) {
        return 0;
    }
    try {
        VXRMethodResponse answer;
        answer.StartParams();
        answer.AddParamRaw("events", input.c_str());
        answer.EndParams();
        VXRMethodResponse received;
        received.Deserialize(answer.GetText());
        NullView view;
        BackupSelectionProxy::ReplayEvents(received, &view);
    } catch (const CVException&) {
    }
    VXMLDoc document;
    if (document.ParseDocument(input.c_str(), true) && document.GetRootElement() != nullptr) {
        VXMLElement* root = document.GetRootElement();
        for (VXMLElement* child = root->children.GetFirst(); child != nullptr; child = child->m_Next[0]) {
            CheckRecord(BackupLogFromXMLElement(child));
        }
    }
    return 0;
}
