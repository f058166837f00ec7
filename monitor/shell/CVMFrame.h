// CVMFrame: the main activity window as the application shell sees it. This build has only the
// window itself (title, size, name) with the record of the service's live state that the
// connection thread fills, and the operations the shell calls on it; the activity display,
// menus, toolbar and commands are not part of this build, and the operations that would show
// them tell the user so or keep what they are given for later.
//
// Threads: user-interface thread, except `monitorData` (under its own mutex) and
// `lastLoggerModifiedTime` (atomic), which the connection thread reads and writes.
#pragma once

#include <atomic>

#include <wx/frame.h>

#include "CVExceptionReport.h"
#include "CVManagerMonitorData.h"

class BackupThreadSearchData;
class CVException;
class DeletedFileList;
class GlobalConfig;

class CVMFrame : public wxFrame {
public:
    static const int kId = 10048;

    CVMFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position, const wxSize& size,
             long style, const wxString& name);
    ~CVMFrame() override;

    // One tick of the window.
    virtual void Think();
    // Takes the configuration over.
    virtual void UpdateForConfig(GlobalConfig* configuration);
    virtual void AddException(ExceptionType type, const CVException& exception, const char* context);
    virtual void ClearException(int activity);
    virtual void OnManagerHandleInvalidated();
    // Whether the monitor may exit now.
    virtual bool ShouldExit(bool force);
    void SetIdleExitDelay(int minutes) { m_IdleExitSeconds = minutes * 60; }
    int IdleExitSeconds() const { return m_IdleExitSeconds; }
    // Takes both lists over.
    virtual void OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int bucketID,
                                  int backupJobID, int notifyParam);
    virtual void ShowConfiguration(int page, int bucketID, int backupJobID);
    virtual void OnActivateApp(wxActivateEvent& event);

    CVManagerMonitorData monitorData;
    std::atomic<long> lastLoggerModifiedTime{0};

private:
    int m_IdleExitSeconds = 0;
};
