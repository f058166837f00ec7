// A modal prompt for a multi-line text (the configuration window collects legacy encryption
// keys with it, one per line). GetTextFromUser answers "" both for Cancel and for an empty text.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/dialog.h>
#include <wx/textctrl.h>

class CVStaticText;

class CVMMultilineTextDialog : public wxDialog {
public:
    CVMMultilineTextDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxString& message,
                           const wxString& initialText, const wxPoint& position, const wxSize& size, long style,
                           const wxString& name);

    wxString GetValue() const { return m_Text->GetValue(); }
    void OnSize(wxSizeEvent& event);

    // The three texts are UTF-8; the result is the entered text (line breaks kept) after OK, else "".
    static wxString GetTextFromUser(const char* message, const char* title, const char* initialText, wxWindow* parent,
                                    const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize);

    CVStaticText* m_Message = nullptr;
    wxTextCtrl* m_Text = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};
