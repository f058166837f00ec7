// The page shown for a tree item whose own panel this program does not have yet (the disk, drive,
// backup, sync, vault and application option pages): the common header with the page's name and
// picture, and a line saying that the page's settings are not offered here. It edits nothing,
// so leaving it is never refused.
//
// Threads: the user-interface thread.
#pragma once

#include <string>

#include "CVMConfigurePanel.h"

class PlaceholderPanel : public SettingsPanel {
public:
    // pageKind is one of OptionPages; name is the page's tree label (UTF-8).
    PlaceholderPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                     BackupJobConfig* job, int pageKind, const std::string& name);

    const char* GetPanelName() override { return m_Name.c_str(); }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;

    int GetPageKind() const { return m_PageKind; }

private:
    int m_PageKind;
    std::string m_Name;
};

// The 16-pixel tree icon of a page kind (2 to 20), decoded from the embedded pictures; a blank
// image for any other value.
wxImage PageKindIcon(int pageKind);
