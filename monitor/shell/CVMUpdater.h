// CVMUpdater: joins the monitor to the update checker (VelmorUpdater) and offers a downloaded
// update in CVMUpdateDialog. The monitor of this program never starts a check (the application
// has its update check switched off); the two classes stand ready for when it is switched on.
// The prompt installs nothing: both of its buttons only close it.
//
// Threads: StartUpdateCheck, ShowUpdateDialog, IsDialogShown and Shutdown on the user-interface
// thread; OnUpdateMessage and OnUpdateAvailable on the checker's thread, where they only keep
// values and post EVT_SHOW_UPDATE_PROMPT to the receiver.
#pragma once

#include <atomic>

#include <wx/dialog.h>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorUpdater.h"

class CVMUpdateDialog;
class GenericConfiguration;

class CVMUpdater : public IUpdaterResponse {
public:
    // `receiver` (not owned) gets EVT_SHOW_UPDATE_PROMPT; `settings` (not owned) holds
    // "updater.skip".
    CVMUpdater(wxEvtHandler* receiver, GenericConfiguration* settings);
    ~CVMUpdater() override;

    void StartUpdateCheck(bool interactive, const CStr& packedProxy);
    void OnUpdateMessage(ExceptionType type, const CStr& text) override;
    void OnUpdateAvailable(int version, const CStr& title, const CStr& url, const CStr& localPath) override;
    void ShowUpdateDialog();
    bool IsDialogShown() const;
    void Shutdown();

    int OfferedVersion() const { return m_Version; }
    CStr OfferedVersionText();
    CStr DownloadedFile();
    CVMUpdateDialog* Dialog() const { return m_Dialog; }
    VelmorUpdater& Checker() { return m_Checker; }

private:
    friend class CVMUpdateDialog;

    wxEvtHandler* m_Receiver;
    GenericConfiguration* m_Settings;
    VelmorUpdater m_Checker;
    std::atomic<bool> m_Interactive{false};
    std::atomic<int> m_Version{0};
    VFastMutex m_Mutex;  // guards the two texts
    CStr m_VersionText;
    CStr m_File;
    CVMUpdateDialog* m_Dialog = nullptr;
};

class CVMUpdateDialog : public wxDialog {
public:
    CVMUpdateDialog(CVMUpdater* updater, wxWindow* parent, wxWindowID id, const wxString& title,
                    const wxPoint& position, const wxSize& size, long style, const wxString& name);
    // Clears the updater's dialog, then destroys the window.
    bool Destroy() override;

    void OnButton(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

private:
    CVMUpdater* m_Updater;

    wxDECLARE_EVENT_TABLE();
};
