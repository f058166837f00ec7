// CVMSetupWizard and CVMSetupWizardPage: the setup wizards' window side.
#include "CVMSetupWizard.h"

#include <algorithm>

#include <wx/combobox.h>
#include <wx/panel.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "ImageFromVpm.h"
#include "NetworkTester.h"

namespace {

// The header band: the picture sits at the right edge of a band this wide.
const int kBandWidth = 768;

}  // namespace

CVMSetupWizard::CVMSetupWizard(wxWindow* parent) : CVMWizard(parent, wxID_ANY, wxEmptyString) {}

// Covers a dialog left open when a Begin call had no matching End, as when the work between them
// throws. Deleting null does nothing. The dialog is a child window of the wizard, so it goes here,
// before the base destructor destroys the remaining children.
CVMSetupWizard::~CVMSetupWizard()
{
    delete m_Progress;
}

// Call this before the first page is shown: PreparePageArea reads the border once, when it adds
// the page area to the layout. The negative border makes the area reach 8 pixels past its cell on
// each side.
void CVMSetupWizard::SetSetupPageArea()
{
    GetPageAreaSizer()->SetMinSize(wxSize(780, 450));
    SetBorder(-8);
}

void CVMSetupWizard::UpdateOnlineStatus()
{
    online = NetworkTester::IsOnline(this, manager, onlineCheckError);
}

int CVMSetupWizard::GetPrevPage(int currentPage)
{
    // A previous page of 0 disables Back on the last page, whatever the history holds.
    if (currentPage == kCompletePage) {
        return 0;
    }
    // The framework's answer is worked out first, so this throws when currentPage is not the page
    // being shown.
    return SetupPrevPage(currentPage, CVMWizard::GetPrevPage(currentPage));
}

// RunWizard reads this result: 1 ends the run as done, 2 as failed, and a higher number reopens
// the page with that id.
int CVMSetupWizard::Finish()
{
    return ApplyToService();
}

void CVMSetupWizard::BeginBucketSearch()
{
    // Both kinds of progress share one pointer, so a dialog still open is replaced, not leaked.
    delete m_Progress;
    m_Progress = new wxProgressDialog("Search In Progress", "Searching for your existing online disks...", 100, this,
                                      wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    // Stays one short of the maximum, because wxPD_AUTO_HIDE would hide the dialog at 100.
    m_Progress->Update(99);
}

void CVMSetupWizard::EndBucketSearch()
{
    if (m_Progress != nullptr) {
        m_Progress->Update(100);
        delete m_Progress;
        // Cleared so that a second End call, or the destructor, does not delete the dialog again.
        m_Progress = nullptr;
    }
}

void CVMSetupWizard::BeginApplying()
{
    delete m_Progress;
    m_Progress = new wxProgressDialog("Configuring", "Configuring Corvane", 100, this, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    m_Progress->Update(10);
}

void CVMSetupWizard::EndApplying()
{
    if (m_Progress != nullptr) {
        m_Progress->Update(90);
        delete m_Progress;
        m_Progress = nullptr;
    }
}

// m_Bucket takes the address of the wizard's field, not its value, so a disk selected after the
// page was built is seen too.
CVMSetupWizardPage::CVMSetupWizardPage(CVMSetupWizard* wizard, ICVManager* manager)
    : CVMWizardPage(wizard), m_Manager(manager), m_Wizard(wizard), m_Bucket(&wizard->currentBucket)
{
}

wxBitmap CVMSetupWizardPage::PageBitmap(uint32_t* embedded)
{
    return wxBitmap(ImageFromVpm(embedded), -1, 1.0);
}

// The title and picture come from virtual methods. The base constructor could not reach a page
// class's overrides, which is why each page class calls Init from its own constructor.
void CVMSetupWizardPage::Init()
{
    m_TopSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(m_TopSizer);
    auto* band = new wxPanel(this, wxID_ANY, wxPoint(0, 0), wxDefaultSize, wxBORDER_SIMPLE);
    band->SetMinSize(wxSize(100, 75));
    band->SetBackgroundColour(*wxWHITE);
    m_TopSizer->Add(band, 0, wxEXPAND);
    // Sized for its text in its own font: the label is made in the default font, and keeps that
    // width otherwise, cutting the end of the title off.
    auto* title = new wxStaticText(band, wxID_ANY, GetPageTitle(), wxPoint(15, 30));
    wxFont font = title->GetFont();
    font.SetPointSize(12);
    font.SetWeight(wxFONTWEIGHT_BOLD);
    title->SetFont(font);
    int width = 0;
    int height = 0;
    title->GetTextExtent(GetPageTitle(), &width, &height, nullptr, nullptr, &font);
    wxSize size(width, height);
    // Takes the larger value in each direction: a measured 200 x 20 and a best size of 180 x 22
    // give 200 x 22.
    size.IncTo(title->GetBestSize());
    title->SetSize(size);
    wxBitmap picture = GetPageBitmap();
    // A picture 48 wide starts at 768 - 48 = 720.
    auto* image = new wxStaticBitmap(band, wxID_ANY, picture,
                                     wxPoint(kBandWidth - (picture.IsOk() ? picture.GetWidth() : 0), 15));
    image->SetBackgroundColour(*wxWHITE);
    m_ContentSizer = new wxBoxSizer(wxVERTICAL);
    // The band has proportion 0, so the content takes all the spare height.
    m_TopSizer->Add(m_ContentSizer, 100, wxLEFT | wxALIGN_CENTER_HORIZONTAL, 8);
}

void CVMSetupWizardPage::SetMinimumWidthFromContents(wxComboBox* box, unsigned margin)
{
    int widest = 0;
    for (unsigned i = 0; i < box->GetCount(); ++i) {
        int width = 0;
        int height = 0;
        const wxFont font = box->GetFont();
        box->GetTextExtent(box->GetString(i), &width, &height, nullptr, nullptr, &font);
        widest = std::max(widest, width);
    }
    // Entries 80 and 120 wide with a margin of 30 give 150; an empty box gets the margin alone.
    // The -1 leaves the height unconstrained.
    box->SetMinSize(wxSize(widest + static_cast<int>(margin), -1));
}
