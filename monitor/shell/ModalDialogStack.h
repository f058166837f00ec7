// ModalDialogStack: every dialog of this process that runs modally, in the order their loops
// nest (the innermost last), as the toolkit's modal hook reports them. Whoever showed a dialog
// (the main window's modal helper, the application's start-up list, or a dialog that opens a
// chooser or a box of its own), it is here, so a stop can end them from the inside out.
//
// Why the innermost only: the toolkit ends just the loop that runs. A dialog told to end while
// another runs above it is hidden, but its loop goes on once the one above returns, and nothing
// ends it any more.
//
// What it is not: it ends nothing by itself, and it does not track modeless windows.
//
// Threads: the user-interface thread only.
#pragma once

#include <vector>

#include <wx/dialog.h>
#include <wx/modalhook.h>

class ModalDialogStack : public wxModalDialogHook {
public:
    // The process's stack, registered with the toolkit on the first call (kept for the process's
    // life: the toolkit's list of hooks may outlive any owner).
    static ModalDialogStack& Get();

    // The dialog whose loop runs now, or null when no modal dialog runs.
    wxDialog* Innermost() const;
    // Ends the innermost dialog as cancelled when it still runs modally; true when it was told to.
    bool EndInnermost();
    size_t Depth() const { return open.size(); }

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    ModalDialogStack() = default;

    // A dialog may be entered twice (a native chooser's ShowModal calls the dialog's own).
    std::vector<wxDialog*> open;
};
