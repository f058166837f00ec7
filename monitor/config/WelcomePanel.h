// The configuration window's welcome page: shown when no tree item is selected (after the window
// opens and after every rebuild of the tree) and for an item without a page. It has no header of
// its own: a greeting, a short text and two links (the walkthrough and the support site).
//
// Threads: the user-interface thread.
#pragma once

#include <wx/stattext.h>

#include "CVMConfigurePanel.h"

class wxHyperLink;

// The support site behind the welcome page's second link (the first is the maker's redirect
// page for the walkthrough).
extern const char* const kSupportSiteUrl;

class WelcomePanel : public CVMConfigurePanel {
public:
    WelcomePanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                 BackupJobConfig* job);

    void Init() override;

    wxStaticText* titleText = nullptr;
    CVStaticText* bodyText = nullptr;
    wxHyperLink* walkthroughLink = nullptr;
    wxHyperLink* supportLink = nullptr;
};
