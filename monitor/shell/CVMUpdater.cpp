// CVMUpdater and its prompt (CVMUpdater.h).
#include "CVMUpdater.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "CorvaneMonitorApp.h"
#include "GenericConfiguration.h"

// Runs update checks and brings their outcome to the user interface. StartUpdateCheck gives the
// checker this object to report to; the two OnUpdate methods turn its reports into
// EVT_SHOW_UPDATE_PROMPT events for the receiver. An event for an offered version carries no
// string, while one for a message carries its text. The offered title and file path are shared
// under m_Mutex, and the dialog reads the title when it is built. At most one dialog exists at a
// time, and its Destroy clears the updater's pointer to it.
CVMUpdater::CVMUpdater(wxEvtHandler* receiver, GenericConfiguration* settings)
    : m_Receiver(receiver), m_Settings(settings)
{
}

CVMUpdater::~CVMUpdater()
{
    Shutdown();
}

void CVMUpdater::StartUpdateCheck(bool interactive, const CStr& packedProxy)
{
    // Set before the check starts, because OnUpdateMessage reads it as soon as a report arrives.
    m_Interactive = interactive;
    m_Checker.StartCheck(packedProxy, this, true, m_Settings->GetIntSetting("updater.skip", 0));
}

void CVMUpdater::OnUpdateMessage(ExceptionType, const CStr& text)
{
    // A check the user did not ask for drops its messages here; an offered version is still
    // announced through OnUpdateAvailable.
    if (!m_Interactive) {
        return;
    }
    wxCommandEvent event(EVT_SHOW_UPDATE_PROMPT, -1);
    event.SetString(wxString::FromUTF8((const char*)text));
    m_Receiver->AddPendingEvent(event);
}

void CVMUpdater::OnUpdateAvailable(int version, const CStr& title, const CStr&, const CStr& localPath)
{
    {
        // The inner block releases the lock before the event is posted, and both values are in
        // place before a handler can ask for them.
        VAutoMutex lock(&m_Mutex);
        m_VersionText = title;
        m_File = localPath;
    }
    m_Version = version;
    wxCommandEvent event(EVT_SHOW_UPDATE_PROMPT, -1);
    m_Receiver->AddPendingEvent(event);
}

CStr CVMUpdater::OfferedVersionText()
{
    VAutoMutex lock(&m_Mutex);
    // The returned value is built before the lock is released.
    return m_VersionText;
}

CStr CVMUpdater::DownloadedFile()
{
    VAutoMutex lock(&m_Mutex);
    return m_File;
}

void CVMUpdater::ShowUpdateDialog()
{
    if (m_Dialog == nullptr) {
        m_Dialog = new CVMUpdateDialog(this, nullptr, -1, "Corvane Update Available", wxDefaultPosition,
                                       wxSize(300, 200), wxDEFAULT_DIALOG_STYLE, "dialogBox");
    }
    m_Dialog->Show(true);
    m_Dialog->Raise();
}

bool CVMUpdater::IsDialogShown() const
{
    return m_Dialog != nullptr && m_Dialog->IsShown();
}

void CVMUpdater::Shutdown()
{
    // The checker reports to this object, so it is shut down before the dialog goes.
    m_Checker.Shutdown();
    if (m_Dialog != nullptr) {
        m_Dialog->Destroy();
    }
}

wxBEGIN_EVENT_TABLE(CVMUpdateDialog, wxDialog) EVT_BUTTON(wxID_YES, CVMUpdateDialog::OnButton)
    EVT_BUTTON(wxID_CANCEL, CVMUpdateDialog::OnButton) EVT_CLOSE(CVMUpdateDialog::OnClose) wxEND_EVENT_TABLE()

        CVMUpdateDialog::CVMUpdateDialog(CVMUpdater* updater, wxWindow* parent, wxWindowID id, const wxString& title,
                                         const wxPoint& position, const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name), m_Updater(updater)
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    wxString message;
    message.Printf("A new version of Corvane (%s) has been downloaded and is ready to be installed.",
                   wxString::FromUTF8((const char*)updater->OfferedVersionText()));
    auto* text = new wxStaticText(this, wxID_ANY, message);
    text->Wrap(300);
    column->Add(text, 0, wxALL, 10);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxButton(this, wxID_YES, "Install"));
    row->Add(new wxButton(this, wxID_CANCEL, "Remind Me Later"));
    column->Add(row, 0, wxALL, 10);
    SetSizerAndFit(column);
}

bool CVMUpdateDialog::Destroy()
{
    // Unlinks both sides, whether the updater or the user closes the dialog. Otherwise
    // IsDialogShown and ShowUpdateDialog would use a deleted window. A repeated call skips this
    // block.
    if (m_Updater != nullptr) {
        m_Updater->m_Dialog = nullptr;
        m_Updater = nullptr;
    }
    return wxDialog::Destroy();
}

void CVMUpdateDialog::OnButton(wxCommandEvent&)
{
    Destroy();
}

void CVMUpdateDialog::OnClose(wxCloseEvent&)
{
    // Destroys the dialog where hiding would keep it, so the next ShowUpdateDialog builds a new
    // one with the current version text.
    Destroy();
}
