// CVMLogViewerDialog: the modeless, resizable backup history window. Its upper list shows the
// backup runs of the service's run summary log, in the log's order; selecting a run fills the
// lower list with that run's operations, newest first. It reads the service's logs only through
// a logger proxy that it creates in Init and deletes with itself (the service-side logger lives
// exactly as long as this window). Closing it keeps its size and position ("logviewer") and its
// column widths ("logviewer.backupview", "logviewer.operationview") in the monitor's settings,
// then destroys it.
//
// Columns: each column is as wide as its heading and texts need, and every column stays within
// the window (which widens up to the screen for them). The one column of free length in each
// list gives way when there is not room for all: the operation list's "Path" (its "Details"
// first), the run list's "Backup Job", each down to a floor. A column the user sized by hand
// keeps its width, and only such widths are kept in the settings: the others are measured again
// each time for the screen and the run shown.
//
// CVMOperationsListView: the lower list, a virtual list over one OperationLog that it owns; only
// the cells on screen are formatted (a run can hold many thousands of operations). A path or
// details text wider than its column is shortened in the middle, so that its end (the file's
// name) stays in view; hovering over it shows the whole text.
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

    // The whole text of a cell, as the log holds it (the list may show it shortened).
    wxString CellText(long item, long column) const;
    // Per column, the width its longest text needs (0: no text; empty: no operations): what the
    // window fits to.
    const std::vector<int>& TextWidths() const { return textWidths; }

    wxString OnGetItemText(long item, long column) const override;

private:
    // The tooltip follows the mouse: the whole text of a shortened cell under it, else none.
    void OnMouseMove(wxMouseEvent& event);

    std::unique_ptr<OperationLog> log;
    std::vector<const _OperationInfo*> records;  // the log's records in the order added
    std::vector<int> textWidths;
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
    // Widens the window (within the screen) towards the width the lists' columns want, then
    // fits the columns to the room the window has.
    void FitColumns();
    // Sets the columns not sized by hand to what their texts need within the window's room.
    void FitColumnsToRoom();
    // The width the lists' columns have together: the window's inside less its borders and a
    // vertical scroll bar.
    int ColumnRoom() const;
    void OnClose(wxCloseEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnBackupSelected(wxListEvent& event);

    ICVLogger* logger = nullptr;  // owned
    CVMOperationsListView* operationList = nullptr;
    wxListView* backupList = nullptr;
    std::vector<int> backupTextWidths;  // per column, the width its longest run text needs (empty: no runs)
    std::vector<bool> backupHandSized;  // per column: the user set its width
    std::vector<bool> operationHandSized;

    wxDECLARE_EVENT_TABLE();
};
