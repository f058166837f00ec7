// The base of every page of the configuration window (CVMConfigureDialog): a panel that edits the
// window's working copy of the service's configuration, and SettingsPanel, which draws the common
// page header (the page's picture beside its name and a short description) above the page's own
// controls.
//
// What the window relies on: a panel is created with the page area as parent each time its page
// is shown; TransferDataToWindow runs once after creation; Validate and then
// TransferDataFromWindow run when the user leaves the page or presses OK, and false from either
// keeps the user on the page. A panel that overrides none of them never refuses.
//
// Every concrete page clears its control references and calls its own Init as the last step of
// its constructor, so Init runs with the final class in force (the header then shows that
// class's name, picture and description). A subclass's Init calls its base's Init first and adds
// its controls to currentSizer.
//
// Ownership: the dialog, the configuration, the disk and the job are not owned. The dialog keeps
// the working copy a panel points into alive until the panel is retired; a retired (hidden)
// panel is never asked anything again.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/bitmap.h>
#include <wx/panel.h>
#include <wx/sizer.h>

class BackupJobConfig;
class BucketConfig;
class CVMConfigureDialog;
class CVStaticText;
class GlobalConfig;

class CVMConfigurePanel : public wxPanel {
public:
    CVMConfigurePanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                      BackupJobConfig* job);

    // Makes a vertical box sizer the panel's sizer (the panel owns it) and the current sizer.
    virtual void Init();

    CVMConfigureDialog* GetDialog() const { return dialog; }
    // True while a handler of the panel runs a modal dialog or wizard: the window keeps a panel
    // retired meanwhile until the handler has returned.
    bool IsRunningAction() const { return runningActions > 0; }
    GlobalConfig* GetConfiguration() const { return configuration; }
    BucketConfig* GetBucket() const { return disk; }
    BackupJobConfig* GetBackupJob() const { return job; }

    // Marks a handler of the panel, or of a group inside it, as running for the scope's lifetime.
    class RunningAction {
    public:
        explicit RunningAction(CVMConfigurePanel* panel) : m_Panel(panel) { ++m_Panel->runningActions; }
        ~RunningAction() { --m_Panel->runningActions; }
        RunningAction(const RunningAction&) = delete;
        RunningAction& operator=(const RunningAction&) = delete;

    private:
        CVMConfigurePanel* m_Panel;
    };

protected:
    CVMConfigureDialog* dialog;
    GlobalConfig* configuration;
    BucketConfig* disk;
    BackupJobConfig* job;
    wxSizer* currentSizer = nullptr;

private:
    int runningActions = 0;
};

class SettingsPanel : public CVMConfigurePanel {
public:
    using CVMConfigurePanel::CVMConfigurePanel;

    // The header: picture, name (12 points, never wrapped) and description (8 points, wrapped at
    // 460 pixels) inside 20-pixel side margins; currentSizer becomes the content sizer below it.
    void Init() override;

    // The page's name and description (UTF-8, alive as long as the panel) and header picture.
    virtual const char* GetPanelName() = 0;
    virtual wxBitmap GetPanelImage() = 0;
    virtual const char* GetPanelDesc() = 0;

    CVStaticText* nameText = nullptr;
    CVStaticText* descriptionText = nullptr;
};
