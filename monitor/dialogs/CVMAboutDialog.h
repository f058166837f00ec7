// CVMAboutDialog: the about box: the product logo, "Corvane Monitor", the version text and a
// link to the maker's web site, with "OK". The main window shows it modally, titled "About
// Corvane", 300 by 320 pixels.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/dialog.h>

class CVMAboutDialog : public wxDialog {
public:
    CVMAboutDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE,
                   const wxString& name = wxDialogNameStr);

    // "<version number> <platform> <processor>", e.g. "1.0.0 Linux x86_64".
    static wxString VersionText();
    // The maker's web address the box links to.
    static const char* const kWebAddress;

private:
    void Init();
};
