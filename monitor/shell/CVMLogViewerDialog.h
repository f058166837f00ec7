// CVMLogViewerDialog: the modeless, resizable backup history window. Its upper list shows the
// backup runs of the service's run summary log, in the log's order; selecting a run fills the
// lower list with that run's operations, newest first. It reads the service's logs only through
// a logger proxy that it creates in Init and deletes with itself (the service-side logger lives
// exactly as long as this window). Closing it keeps its size and position ("logviewer") and its
// column widths ("logviewer.backupview", "logviewer.operationview") in the monitor's settings,
// then destroys it.
//
// CVMOperationsListView: the lower list, a virtual list over one OperationLog that it owns; only
// the cells on screen are formatted (a run can hold many thousands of operations).
//
// What the cells say is LogViewerTexts.h's. Failures of the logger calls in Init reach the
// caller (the main window reports them and destroys the dialog); a failed load on selection
// reaches the application's event guard and leaves the operation list empty.
//
// Threads: the user-interface thread only.
#pragma once

#include <memory>
#include <vector>

#include <wx/dialog.h>
#include <wx/listctrl.h>

class ICVLogger;
class OperationLog;
struct _OperationInfo;

class CVMOperationsListView : public wxListView {
public:
    CVMOperationsListView(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size, long style,
                          const wxString& name);
    ~CVMOperationsListView() override;

    // Takes `log` over (null: no operations), replacing and freeing the one held so far.
    void SetOperations(OperationLog* log);
    const OperationLog* Operations() const { return log.get(); }

    wxString OnGetItemText(long item, long column) const override;

private:
    std::unique_ptr<OperationLog> log;
    std::vector<const _OperationInfo*> records;  // the log's records in the order added
};

class CVMLogViewerDialog : public wxDialog {
public:
    enum { ID_BACKUP_LIST = 10044 };

    CVMLogViewerDialog(wxWindow* parent, int id, const wxString& title, const wxPoint& position, const wxSize& size,
                       long style, const wxString& name);
    ~CVMLogViewerDialog() override;

    // Builds the window and loads the run list (the main window passes true: backup history).
    // Throws the logger's failures.
    void Init(bool backupHistory);

    wxListView* BackupList() const { return backupList; }
    CVMOperationsListView* OperationList() const { return operationList; }

private:
    void CreateBackupList(wxWindow* parent);
    void CreateOperationList(wxWindow* parent);
    // Widens the window so that the lists' columns fit without sideways scrolling.
    void FitColumns();
    void OnClose(wxCloseEvent& event);
    void OnBackupSelected(wxListEvent& event);

    ICVLogger* logger = nullptr;  // owned
    CVMOperationsListView* operationList = nullptr;
    wxListView* backupList = nullptr;

    wxDECLARE_EVENT_TABLE();
};
