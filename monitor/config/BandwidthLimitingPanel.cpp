// The configuration window's "Bandwidth Limiting" page (BandwidthLimitingPanel.h).
#include "BandwidthLimitingPanel.h"

#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "CVConfiguration.h"
#include "EmbeddedImages.h"
#include "GlobalSettingsRules.h"
#include "ImageFromVpm.h"
#include "VelmorPortUnix.h"

// Shows and edits the upload and download limits through two identical sets of controls, each held
// in a Direction. Init builds both sets with AddDirection, TransferDataToWindow copies the
// configuration into them, and TransferDataFromWindow writes them back. The check boxes and radio
// buttons share one identifier, so the two table entries lead to one handler that refreshes the
// enabled state of both directions. Command events travel up through the nested panels, which is
// how they reach this table.
wxBEGIN_EVENT_TABLE(BandwidthLimitingPanel, SettingsPanel)
    EVT_CHECKBOX(BandwidthLimitingPanel::ID_LIMIT_CHANGED, BandwidthLimitingPanel::OnCheckboxChanged)
        EVT_RADIOBUTTON(BandwidthLimitingPanel::ID_LIMIT_CHANGED, BandwidthLimitingPanel::OnCheckboxChanged)
            wxEND_EVENT_TABLE()

                BandwidthLimitingPanel::BandwidthLimitingPanel(wxWindow* parent, CVMConfigureDialog* owner,
                                                               GlobalConfig* config, BucketConfig* pageDisk,
                                                               BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // The qualified name makes plain that this class's Init runs, as virtual dispatch in a
    // constructor goes no further down.
    BandwidthLimitingPanel::Init();
}

wxBitmap BandwidthLimitingPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(pipe_vpm));
}

void BandwidthLimitingPanel::Init()
{
    SettingsPanel::Init();
    wxArrayString hours;
    // The entries are added in hour order from 0 to 23, so a list position is the hour itself:
    // position 14 is 14:00. ShowLimit and WriteLimit depend on this when they convert positions to
    // and from minutes.
    for (int hour = 0; hour < 24; ++hour) {
        hours.Add(wxString::FromUTF8(GetTimeString(hour, 0, 0, false)));
    }
    AddDirection(upload, "Upload Bandwidth", "Limit upload bandwidth to:", ImageFromVpm(up_vpm), hours);
    currentSizer->AddSpacer(20);
    AddDirection(download, "Download Bandwidth", "Limit download bandwidth to:", ImageFromVpm(down_vpm), hours);
}

// Fills in every pointer of the Direction, so it must run before the other methods touch that
// direction. Nesting the parents (static box, rangePanel, hoursPanel) lets EnableDirection switch
// whole groups with one call each.
void BandwidthLimitingPanel::AddDirection(Direction& direction, const char* title, const char* limitLabel,
                                          const wxImage& picture, const wxArrayString& hours)
{
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, title);
    box->SetMinSize(wxSize(350, -1));
    // The controls are made children of the static box itself, so they belong to it as windows and
    // not just by layout.
    wxWindow* boxWindow = box->GetStaticBox();
    box->AddSpacer(10);

    auto* limitRow = new wxBoxSizer(wxHORIZONTAL);
    direction.limitBox = new wxCheckBox(boxWindow, ID_LIMIT_CHANGED, limitLabel);
    limitRow->Add(direction.limitBox, 0, wxALIGN_CENTER_VERTICAL);
    limitRow->AddSpacer(5);
    // The spin control holds the rate within the two bounds; 200 is just a starting value that
    // ShowLimit replaces.
    direction.rate = new wxSpinCtrl(boxWindow, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                                    kMinRateLimit, kMaxRateLimit, 200);
    limitRow->Add(direction.rate, 0, wxALIGN_CENTER_VERTICAL);
    limitRow->AddSpacer(5);
    limitRow->Add(new wxStaticText(boxWindow, wxID_ANY, "kbps"), 0, wxALIGN_CENTER_VERTICAL);
    limitRow->AddSpacer(20);
    box->Add(limitRow, 0, wxLEFT, 10);
    box->AddSpacer(10);

    // Each direction's radio buttons lie in a panel of their own, so the two pairs are separate
    // groups.
    direction.rangePanel =
        new wxPanel(boxWindow, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    auto* rangeRow = new wxBoxSizer(wxHORIZONTAL);
    rangeRow->Add(new wxStaticBitmap(direction.rangePanel, wxID_ANY, wxBitmap(picture)), 0, wxALIGN_TOP);
    rangeRow->AddSpacer(10);
    auto* choices = new wxBoxSizer(wxVERTICAL);
    // wxRB_GROUP opens a new group, and the next radio button joins it because it lacks the flag.
    direction.allTheTime = new wxRadioButton(direction.rangePanel, ID_LIMIT_CHANGED, "Enforce this limit all the time",
                                             wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    choices->Add(direction.allTheTime);
    choices->AddSpacer(10);
    direction.betweenHours =
        new wxRadioButton(direction.rangePanel, ID_LIMIT_CHANGED, "Enforce this limit between the hours of:");
    choices->Add(direction.betweenHours);
    choices->AddSpacer(5);
    direction.hoursPanel =
        new wxPanel(direction.rangePanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    auto* hoursRow = new wxBoxSizer(wxHORIZONTAL);
    // A read-only list accepts no typed text, so GetSelection is enough to read the choice.
    direction.startHour =
        new wxComboBox(direction.hoursPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, hours, wxCB_READONLY);
    hoursRow->Add(direction.startHour, 0, wxALIGN_CENTER_VERTICAL);
    hoursRow->Add(new wxStaticText(direction.hoursPanel, wxID_ANY, "  and  "), 0, wxALIGN_CENTER_VERTICAL);
    direction.endHour =
        new wxComboBox(direction.hoursPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, hours, wxCB_READONLY);
    hoursRow->Add(direction.endHour, 0, wxALIGN_CENTER_VERTICAL);
    direction.hoursPanel->SetSizer(hoursRow);
    choices->Add(direction.hoursPanel, 0, wxLEFT, 20);
    rangeRow->Add(choices);
    direction.rangePanel->SetSizer(rangeRow);
    box->Add(direction.rangePanel, 0, wxLEFT, 10);
    box->AddSpacer(10);
    currentSizer->Add(box, 0, wxEXPAND);
}

void BandwidthLimitingPanel::ShowLimit(Direction& direction, const ConfigRateLimit& limit)
{
    direction.limitBox->SetValue(limit.enableLimit.value);
    // Clamped so that a stored rate outside the spin control's bounds is still shown as a value it
    // can hold.
    direction.rate->SetValue(ClampRateLimit(limit.rateLimit.value));
    // Setting one radio button clears the other in its group, so only the chosen one is set.
    if (limit.limitTimeRange.value) {
        direction.betweenHours->SetValue(true);
    } else {
        direction.allTheTime->SetValue(true);
    }
    direction.startHour->SetSelection(HourPositionForMinutes(limit.startTime.value));
    direction.endHour->SetSelection(HourPositionForMinutes(limit.endTime.value));
}

void BandwidthLimitingPanel::WriteLimit(const Direction& direction, ConfigRateLimit& limit)
{
    limit.enableLimit.Set(direction.limitBox->GetValue());
    limit.rateLimit.Set(ClampRateLimit(direction.rate->GetValue()));
    limit.limitTimeRange.Set(direction.betweenHours->GetValue());
    // The stored minutes go into the conversion along with the list position, so they are read
    // before Set replaces them.
    limit.startTime.Set(MinutesForHourPosition(direction.startHour->GetSelection(), limit.startTime.value));
    limit.endTime.Set(MinutesForHourPosition(direction.endHour->GetSelection(), limit.endTime.value));
}

// Disabling rangePanel also disables the hour lists inside it, so hoursPanel can follow the radio
// button alone. With the limit off and "between the hours" chosen, the lists are still greyed;
// ticking the box brings them back.
void BandwidthLimitingPanel::EnableDirection(Direction& direction)
{
    const bool on = direction.limitBox->GetValue();
    direction.rate->Enable(on);
    direction.rangePanel->Enable(on);
    direction.hoursPanel->Enable(direction.betweenHours->GetValue());
}

bool BandwidthLimitingPanel::TransferDataToWindow()
{
    ShowLimit(upload, configuration->uploadLimit);
    ShowLimit(download, configuration->downloadLimit);
    // Setting values from code sends no check box or radio event, so the handler is called
    // directly; otherwise the enabled state would still be the one from before the values were
    // loaded. The handler ignores the event's content.
    wxCommandEvent changed(wxEVT_CHECKBOX, ID_LIMIT_CHANGED);
    OnCheckboxChanged(changed);
    return true;
}

bool BandwidthLimitingPanel::TransferDataFromWindow()
{
    WriteLimit(upload, configuration->uploadLimit);
    WriteLimit(download, configuration->downloadLimit);
    return true;
}

// The shared identifier does not tell which direction changed, so both are brought up to date;
// repeating this for an unchanged one does no harm.
void BandwidthLimitingPanel::OnCheckboxChanged(wxCommandEvent&)
{
    EnableDirection(upload);
    EnableDirection(download);
}
