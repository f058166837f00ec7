// The multi-line text prompt; see the header.
#include "CVMMultilineTextDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>

#include "CVStaticText.h"
#include "StaticTextHelpers.h"
#include "MonitorMessageBox.h"

wxBEGIN_EVENT_TABLE(CVMMultilineTextDialog, wxDialog) EVT_SIZE(CVMMultilineTextDialog::OnSize) wxEND_EVENT_TABLE()

    CVMMultilineTextDialog::CVMMultilineTextDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                   const wxString& message, const wxString& initialText,
                                                   const wxPoint& position, const wxSize& size, long style,
                                                   const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    // The 20 pixels are the 10-pixel borders left and right of the message: a width of 400 leaves
    // 380. The default size has a width of -1, which gives 0 here, and OnSize then wraps the
    // message once the real width is known.
    m_Message = CreateStaticText(this, wxID_ANY, message, 0, 0, size.GetWidth() > 20 ? size.GetWidth() - 20 : 0);
    top->Add(m_Message, 0, wxEXPAND | wxALL, 10);
    m_Text = new wxTextCtrl(this, wxID_ANY, initialText, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
    // Proportion 1 gives the text field all the spare height; the message and the buttons keep
    // their own.
    top->Add(m_Text, 1, wxEXPAND | wxALL, 10);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 10);
    // The sizer is set without fitting, so the dialog keeps the size the caller passed; Layout
    // then places the controls within it.
    SetSizer(top);
    Layout();
}

void CVMMultilineTextDialog::OnSize(wxSizeEvent& event)
{
    // Size events can arrive while the dialog is still being built, before the message or the
    // sizer exists.
    if (m_Message != nullptr && GetSizer() != nullptr) {
        int width = event.GetSize().GetWidth() - 20;
        if (width > 0) {
            // Wrapping comes before Layout because it can change the number of lines, and with it
            // the height the sizer must give the message.
            m_Message->Wrap(width);
        }
        m_Message->Refresh();
        GetSizer()->Layout();
    }
    // Lets the default size handling run as well.
    event.Skip();
}

wxString CVMMultilineTextDialog::GetTextFromUser(const char* message, const char* title, const char* initialText,
                                                 wxWindow* parent, const wxPoint& position, const wxSize& size)
{
    CVMMultilineTextDialog dialog(parent, wxID_ANY, wxString::FromUTF8(title), wxString::FromUTF8(message),
                                  wxString::FromUTF8(initialText), position, size, wxDEFAULT_DIALOG_STYLE, "dialogBox");
    if (ShowMonitorModal(dialog) != wxID_OK) {
        return wxString();
    }
    // The text is read while the dialog, and with it the control, still exists; both go when this
    // function returns.
    return dialog.GetValue();
}
