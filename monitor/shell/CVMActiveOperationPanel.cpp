// The main window's operation panels (CVMActiveOperationPanel.h).
#include "CVMActiveOperationPanel.h"

#include "CVMFrame.h"
#include "MakerLinks.h"
#include "wxHyperLink.h"

// Builds the controls of one running operation's panel and of the pending list, and keeps the
// former in step with the service's reports. Init creates the controls once; each UpdateProgress
// then has activity_text render the report and copies the result into gauge, link and status line.
// DeleteChildControls ends that cycle by destroying the controls and clearing their pointers,
// which UpdateProgress checks before use.
wxIMPLEMENT_CLASS(CVMActiveOperationPanel, wxStaticBoxSizer);

CVMActiveOperationPanel::CVMActiveOperationPanel(int diskId, int operationId, int orientation, wxWindow* parent,
                                                 const wxString& label, bool backupKind, int format)
    : wxStaticBoxSizer(orientation, parent, label), operationId(operationId), diskId(diskId), backupKind(backupKind)
{
    // Runs in the constructor body because it reads backupKind and both ids, which the
    // initializers have set by then.
    Init(format);
}

// Does not destroy the controls: they belong to the parent window, so DeleteChildControls has to
// be called first.
CVMActiveOperationPanel::~CVMActiveOperationPanel() = default;

void CVMActiveOperationPanel::Init(int format)
{
    wxWindow* parent = GetStaticBox()->GetParent();
    GetStaticBox()->SetName("ActiveOperationPanel");
    auto* column = new wxBoxSizer(wxVERTICAL);
    gauge = new wxGauge(parent, wxID_ANY, 100, wxDefaultPosition, wxSize(50, 10), wxGA_HORIZONTAL | wxGA_SMOOTH,
                        wxDefaultValidator, "gauge");
    statusText = new wxStaticText(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
    column->Add(gauge, 0, wxALIGN_LEFT | wxEXPAND);
    column->Add(statusText, 0, wxALIGN_LEFT | wxEXPAND);
    // The link's target is fixed here by the panel's kind and does not change with later reports.
    CStr url = MakerRedirectUrl(backupKind ? "backuptime" : "uploadtime");
    timeLink = new wxHyperLink(parent, wxID_ANY, "Questions about the time remaining?", wxString::FromUTF8(url),
                               wxDefaultPosition, wxDefaultSize, wxHL_CONTEXTMENU | wxNO_BORDER | wxHL_ALIGN_LEFT);
    column->Add(timeLink, 0, wxALIGN_LEFT);
    // Hidden until UpdateProgress finds the link due; a hidden control takes no room in the sizer.
    timeLink->Hide();
    Add(column, 100, wxALIGN_LEFT | wxEXPAND);
    if ((format & ProgressNotCancellable) != 0) {
        // cancelButton stays null for such an operation, so users of CancelButton() must expect
        // that.
        return;
    }
    // All panels share this id, so the window name, such as "3 17" for disk 3 and operation 17,
    // tells a handler which operation to cancel.
    cancelButton = new wxButton(parent, kCancelId, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                wxString::Format("%d %d", diskId, operationId));
    Add(cancelButton, 0, wxLEFT, 5);
}

void CVMActiveOperationPanel::UpdateProgress(int elapsedSeconds, int64_t progress, int64_t maximum, bool checkTimeLink,
                                             int format)
{
    activity_text::ProgressView view = activity_text::RenderProgress(elapsedSeconds, progress, maximum, format);
    if (gauge != nullptr) {
        // -1 means the report had no maximum. Otherwise the gauge is set only when the percentage
        // differs from the one shown.
        if (view.percent < 0) {
            gauge->Pulse();
        } else if (gauge->GetValue() != view.percent) {
            gauge->SetValue(view.percent);
        }
    }
    if (timeLink != nullptr && !timeLink->IsShown() && activity_text::TimeLinkDue(view, backupKind, checkTimeLink)) {
        // Once shown it stays: an estimate that swings around the threshold must not make the
        // panel jump.
        timeLink->Show();
        // The link was skipped by earlier layouts, so the parent must lay out again to give it a
        // place.
        if (wxWindow* window = GetStaticBox()->GetParent()) {
            window->Layout();
        }
    }
    if (statusText != nullptr) {
        wxString text = wxString::FromUTF8(view.text);
        // Reports often repeat the same text; setting the label only on a change spares needless
        // repainting.
        if (statusText->GetLabel() != text) {
            statusText->SetLabel(text);
        }
    }
}

namespace {

// A destroyed control leaves its sizer by itself.
template <class Control> void DestroyControl(Control*& control)
{
    // Takes the pointer by reference to clear the member itself, so a second call does nothing.
    if (control != nullptr) {
        control->Destroy();
        control = nullptr;
    }
}

}  // namespace

void CVMActiveOperationPanel::DeleteChildControls()
{
    DestroyControl(gauge);
    DestroyControl(statusText);
    DestroyControl(cancelButton);
    DestroyControl(timeLink);
}

CVMPendingOperationPanel::CVMPendingOperationPanel(int orientation, wxWindow* parent, int diskId, int key)
    : wxBoxSizer(orientation), diskId(diskId), key(key)
{
    list = new wxListBox(parent, wxID_ANY);
    Add(list, 100, wxALIGN_LEFT | wxEXPAND);
    // Incrementing the shared counter first gives each pending panel's button its own id, which
    // lets the main window bind each one separately.
    cancelAll = new wxButton(parent, ++DynamicEventId, "Cancel All");
    Add(cancelAll, 0);
}

CVMPendingOperationPanel::~CVMPendingOperationPanel() = default;
