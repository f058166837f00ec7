// BandwidthLimitingPanel: the configuration window's "Bandwidth Limiting" page: the service's
// upload and download limits ("uploadLimit" and "downloadLimit"), each switched on or off, with
// its rate in kilobits per second and the choice of enforcing it all day or only between two
// whole hours. Everything below a limit's check box is disabled while the box is clear, and the
// hour lists also while "all the time" is chosen; disabled controls are still written, so a limit
// switched off keeps its rate and window.
//
// The conversions (rate bounds, hours to minutes) are GlobalSettingsRules.h's. Nothing is
// validated: an empty or reversed window is the service's limiter's to interpret.
//
// Threads: the user-interface thread; the page makes no service call.
#pragma once

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>

#include "CVMConfigurePanel.h"

class ConfigRateLimit;
class wxBoxSizer;

class BandwidthLimitingPanel : public SettingsPanel {
public:
    // One identifier for both check boxes and all four radio buttons: one handler serves them.
    enum { ID_LIMIT_CHANGED = 10280 };

    // The controls of one direction.
    struct Direction {
        wxCheckBox* limitBox = nullptr;
        wxSpinCtrl* rate = nullptr;
        wxRadioButton* allTheTime = nullptr;
        wxRadioButton* betweenHours = nullptr;
        wxComboBox* startHour = nullptr;
        wxComboBox* endHour = nullptr;
        wxPanel* rangePanel = nullptr;  // the picture, the radio buttons and the hour lists
        wxPanel* hoursPanel = nullptr;  // the two hour lists
    };

    BandwidthLimitingPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration,
                           BucketConfig* disk, BackupJobConfig* job);

    void Init() override;
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;

    const char* GetPanelName() override { return "Bandwidth Limiting"; }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override
    {
        return "Corvane can limit how much of your Internet bandwidth it uses, to make sure that bandwidth is "
               "available for other applications like web browsing, VOIP and games. You can change these settings "
               "without interrupting transfers in progress.";
    }

    // Enables each direction's controls to match its check box and radio buttons.
    void OnCheckboxChanged(wxCommandEvent& event);

    Direction upload;
    Direction download;

private:
    void AddDirection(Direction& direction, const char* title, const char* limitLabel, const wxImage& picture,
                      const wxArrayString& hours);
    static void ShowLimit(Direction& direction, const ConfigRateLimit& limit);
    static void WriteLimit(const Direction& direction, ConfigRateLimit& limit);
    static void EnableDirection(Direction& direction);

    wxDECLARE_EVENT_TABLE();
};
