// CVMFrame: the main activity window's shell-facing part (CVMFrame.h).
#include "CVMFrame.h"

#include "BackupThreadSearchData.h"
#include "CVConfiguration.h"
#include "DeletedFileList.h"
#include "MonitorMessageBox.h"

CVMFrame::CVMFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position, const wxSize& size,
                   long style, const wxString& name)
    : wxFrame(parent, id, title, position, size, style, name)
{
}

CVMFrame::~CVMFrame() = default;

void CVMFrame::Think() {}

void CVMFrame::UpdateForConfig(GlobalConfig* configuration)
{
    delete configuration;
}

void CVMFrame::AddException(ExceptionType, const CVException&, const char*) {}

void CVMFrame::ClearException(int) {}

void CVMFrame::OnManagerHandleInvalidated() {}

bool CVMFrame::ShouldExit(bool)
{
    return true;
}

void CVMFrame::OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int, int, int)
{
    delete files;
    delete deletions;
}

void CVMFrame::ShowConfiguration(int, int, int)
{
    ShowMonitorMessageBox("The configuration dialog is not available in this version of Corvane.", "Corvane",
                          wxOK | wxICON_INFORMATION, this);
}

void CVMFrame::OnActivateApp(wxActivateEvent& event)
{
    event.Skip();
}
