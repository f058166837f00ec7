// CVMActiveOperationPanel: one running operation of the service in the main window's activity
// area: a labelled box with a percentage bar, one line of progress text, a link about the
// remaining time that appears once the estimate grows long, and a "Cancel" button unless the
// operation cannot be cancelled. The texts come from activity_text (ActivityTexts.h).
//
// CVMPendingOperationPanel: the list of one online disk's queued network-drive operations with a
// "Cancel All" button; the main window fills the list and binds the button.
//
// Both are sizers, not windows: their controls are children of the window that holds them, and
// the main window destroys the controls (DeleteChildControls) before it removes an active panel.
// The main window finds its active panels among its sizer's items by their class information.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "ActivityTexts.h"

class wxHyperLink;

class CVMActiveOperationPanel : public wxStaticBoxSizer {
public:
    // The id of every panel's "Cancel" button; its window name is "<disk id> <operation id>".
    static const int kCancelId = 10006;

    CVMActiveOperationPanel(int diskId, int operationId, int orientation, wxWindow* parent, const wxString& label,
                            bool backupKind, int format);
    ~CVMActiveOperationPanel() override;

    // Renders one report row. checkTimeLink: the operation is a cache write, whose estimate earns
    // the link like a backup's does.
    void UpdateProgress(int elapsedSeconds, int64_t progress, int64_t maximum, bool checkTimeLink, int format);
    // Destroys the panel's controls; the caller then removes the sizer from its parent sizer.
    void DeleteChildControls();

    int OperationId() const { return operationId; }
    int DiskId() const { return diskId; }
    bool IsBackupKind() const { return backupKind; }
    wxStaticText* StatusText() const { return statusText; }
    wxGauge* Gauge() const { return gauge; }
    wxButton* CancelButton() const { return cancelButton; }
    wxHyperLink* TimeLink() const { return timeLink; }

private:
    void Init(int format);

    int operationId;
    int diskId;
    bool backupKind;
    wxHyperLink* timeLink = nullptr;
    wxStaticText* statusText = nullptr;
    wxGauge* gauge = nullptr;
    wxButton* cancelButton = nullptr;

    wxDECLARE_CLASS(CVMActiveOperationPanel);
};

class CVMPendingOperationPanel : public wxBoxSizer {
public:
    // Takes the "Cancel All" button's id from the window's counter of dynamic ids.
    CVMPendingOperationPanel(int orientation, wxWindow* parent, int diskId, int key);
    ~CVMPendingOperationPanel() override;

    int Key() const { return key; }
    int DiskId() const { return diskId; }
    wxListBox* List() const { return list; }
    wxButton* CancelAllButton() const { return cancelAll; }

private:
    wxListBox* list;
    wxButton* cancelAll;
    int diskId;
    int key;
};
