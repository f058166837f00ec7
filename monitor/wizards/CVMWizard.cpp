// CVMWizard: the page switch is this class's own copy of the toolkit wizard's, in the order the
// header describes; see there for the protocol. The toolkit's buttons reach OnBackOrNext through
// this class's event table, which the toolkit wizard's own table never gets to see.
#include "CVMWizard.h"

#include <wx/button.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include "CVException.h"
#include "MonitorMessageBox.h"

namespace {

// Handheld screens and smaller start from half the screen and are not fitted to the pages.
bool IsSmallScreen()
{
    return wxSystemSettings::GetScreenType() <= wxSYS_SCREEN_PDA;
}

const size_t kInitialPageTableSize = 50;

}  // namespace

CVMWizardPage::CVMWizardPage(CVMWizard* wizard, const wxBitmapBundle& bitmap)
    : wxWizardPage(wizard, bitmap), m_Wizard(wizard)
{
}

wxWizardPage* CVMWizardPage::GetPrev() const
{
    return m_Wizard->PageIdToPage(m_Wizard->GetPrevPage(GetPageId()));
}

wxWizardPage* CVMWizardPage::GetNext() const
{
    return m_Wizard->PageIdToPage(m_Wizard->GetNextPage(GetPageId()));
}

wxBEGIN_EVENT_TABLE(CVMWizard, wxWizard) EVT_BUTTON(wxID_BACKWARD, CVMWizard::OnBackOrNext)
    EVT_BUTTON(wxID_FORWARD, CVMWizard::OnBackOrNext) wxEND_EVENT_TABLE()

        CVMWizard::CVMWizard(wxWindow* parent, int id, const wxString& title, const wxBitmapBundle& bitmap,
                             const wxPoint& position, long style)
    : wxWizard(parent, id, title, bitmap, position, style)
{
    m_PageTable.reserve(kInitialPageTableSize);
}

CVMWizard::~CVMWizard()
{
    // The pages are child windows, destroyed with the wizard; only the links are dropped.
    m_History.Clear(false);
}

void CVMWizard::AddPage(int id, CVMWizardPage* page)
{
    if (id <= 0) {
        CV_THROW(xAssertFailed, "id > 0");
    }
    if (static_cast<size_t>(id) >= m_PageTable.size()) {
        m_PageTable.resize(static_cast<size_t>(id) + 1, nullptr);
    }
    m_PageTable[static_cast<size_t>(id)] = page;
    GetPageAreaSizer()->Add(page, 0, 0, 0);
}

CVMWizardPage* CVMWizard::PageIdToPage(int id) const
{
    if (id <= 0 || static_cast<size_t>(id) >= m_PageTable.size()) {
        return nullptr;
    }
    return m_PageTable[static_cast<size_t>(id)];
}

int CVMWizard::GetPrevPage(int currentPage)
{
    CVMWizardPage* current = GetCurrentWizardPage();
    if (current == nullptr || currentPage != current->GetPageId()) {
        CV_THROW(xAssertFailed, "currentPage == ((CVMWizardPage*)m_page)->GetPageId()");
    }
    CVMWizardPage* last = m_History.GetLast();
    return last != nullptr ? last->GetPageId() : 0;
}

CVMWizardPage* CVMWizard::GetNextPage(CVMWizardPage* page)
{
    return PageIdToPage(GetNextPage(page != nullptr ? page->GetPageId() : 0));
}

CVMWizardPage* CVMWizard::GetPrevPage(CVMWizardPage* page)
{
    if (page == nullptr) {
        return nullptr;
    }
    return PageIdToPage(GetPrevPage(page->GetPageId()));
}

CVMWizardPage* CVMWizard::GetCurrentWizardPage() const
{
    return static_cast<CVMWizardPage*>(m_page);
}

std::vector<int> CVMWizard::GetHistoryIds() const
{
    std::vector<int> ids;
    for (CVMWizardPage* page = m_History.BeginIteration(); page != nullptr; page = m_History.NextItem(page)) {
        ids.push_back(page->GetPageId());
    }
    return ids;
}

void CVMWizard::ForceContinue(bool forward)
{
    wxButton* button = forward ? m_btnNext : m_btnPrev;
    wxCommandEvent event(wxEVT_BUTTON, forward ? wxID_FORWARD : wxID_BACKWARD);
    event.SetEventObject(button);
    OnBackOrNext(event);
}

void CVMWizard::ResetNextLabel()
{
    m_btnNext->SetLabel(wxGetTranslation("&Next >"));
}

wxSize CVMWizard::GetPageSize() const
{
    wxSize size(270, 270);
    if (IsSmallScreen()) {
        const wxSize screen = wxGetDisplaySize();
        size = wxSize(screen.x / 2, screen.y / 2);
    }
    size.IncTo(m_sizePage);
    if (m_statbmp != nullptr) {
        size.IncTo(wxSize(0, m_bitmap.GetBitmapFor(this).GetHeight()));
    }
    if (m_usingSizer) {
        for (CVMWizardPage* page : m_PageTable) {
            if (page != nullptr && page->GetSizer() != nullptr) {
                size.IncTo(page->GetSizer()->GetMinSize());
            }
        }
    }
    return size;
}

bool CVMWizard::RunWizard()
{
    int next = GetNextPage(0);
    while (next > 2) {
        CVMWizardPage* page = PageIdToPage(next);
        if (page == nullptr) {
            CV_THROW(xAssertFailed, "startPage != NULL");
        }
        // Set before the first switch: the toolkit destroys a wizard that finishes while it
        // does not count as modal, and a page may finish the run from its page-changed handler.
        m_wasModal = true;
        ShowPage(page, true);
        // A page-changed handler may already have moved past the last page while the page was
        // being shown: the wizard is finished without ever running modally.
        if (GetCurrentWizardPage() != nullptr && ShowMonitorModal(*this) != wxID_OK) {
            return false;
        }
        next = Finish();
        if (next == 1) {
            return true;
        }
        if (next == 2) {
            return false;
        }
        if (next <= 0) {
            break;
        }
        // The page shown last read "&Finish"; the label only changes when the answer to "has a
        // next page" changes, so it is put back before the user returns to an earlier page.
        ResetNextLabel();
        CutHistoryTo(PageIdToPage(next));
    }
    return true;
}

void CVMWizard::OnBackOrNext(wxCommandEvent& event)
{
    wxObject* source = event.GetEventObject();
    wxASSERT_MSG(source == m_btnNext || source == m_btnPrev, "unknown button");
    CVMWizardPage* current = GetCurrentWizardPage();
    if (current == nullptr) {
        wxFAIL_MSG("should have a valid current page");
        return;
    }
    const bool forward = source == m_btnNext;
    if (forward && !current->Validate()) {
        return;
    }
    if (!current->TransferDataFromWindow()) {
        return;
    }

    bool hadNext = true;
    wxBitmap oldBitmap;
    if (!LeaveCurrentPage(forward, hadNext, oldBitmap)) {
        return;
    }

    CVMWizardPage* next = nullptr;
    try {
        if (forward) {
            next = GetNextPage(current);
            RecordLeftForward(current, next);
        } else {
            next = GetPrevPage(current);
            if (next != nullptr) {
                CutHistoryTo(next);
            }
        }
    } catch (...) {
        // The decision failed: the user stays on the page left, visible again.
        current->Show();
        throw;
    }
    if (!forward && next == nullptr) {
        // Back with nowhere to go (a page passing itself over backwards, ForceContinue(false))
        // keeps the page: ending the run here would apply everything as if Finish were pressed.
        current->Show();
        return;
    }
    EnterPage(next, forward, hadNext, oldBitmap);
}

bool CVMWizard::ShowPage(wxWizardPage* page, bool goingForward)
{
    wxASSERT_MSG(page != m_page, "this is useless");
    CVMWizardPage* target = nullptr;
    if (page != nullptr) {
        target = dynamic_cast<CVMWizardPage*>(page);
        if (target == nullptr) {
            CV_THROW(xAssertFailed, "dynamic_cast<CVMWizardPage*>(page) != NULL");
        }
    }
    bool hadNext = true;
    wxBitmap oldBitmap;
    if (!LeaveCurrentPage(goingForward, hadNext, oldBitmap)) {
        return false;
    }
    CVMWizardPage* current = GetCurrentWizardPage();
    if (current != nullptr) {
        RecordLeftForward(current, target);
    }
    EnterPage(target, goingForward, hadNext, oldBitmap);
    return true;
}

void CVMWizard::PreparePageArea()
{
    if (!m_usingSizer || m_started || m_PageAreaAdded) {
        return;
    }
    m_PageAreaAdded = true;
    wxSizer* pageArea = GetPageAreaSizer();
    m_sizerBmpAndPage->Add(pageArea, wxSizerFlags(1).Border(wxALL, m_border).Expand());
    // The page-area sizer shows pages as they are added, so that the layout can measure them.
    for (wxSizerItem* item : pageArea->GetChildren()) {
        if (item->GetWindow() != nullptr) {
            item->GetWindow()->Hide();
        }
    }
}

bool CVMWizard::LeaveCurrentPage(bool forward, bool& hadNext, wxBitmap& oldBitmap)
{
    PreparePageArea();
    hadNext = true;
    if (m_page == nullptr) {
        return true;
    }
    wxWizardEvent changing(wxEVT_WIZARD_PAGE_CHANGING, GetId(), forward, m_page);
    if (m_page->GetEventHandler()->ProcessEvent(changing) && !changing.IsAllowed()) {
        return false;
    }
    // Asked before hiding: the question runs the wizard's decision, which may throw.
    hadNext = HasNextPage(m_page);
    oldBitmap = m_page->GetBitmap();
    m_page->Hide();
    if (!m_usingSizer) {
        m_sizerBmpAndPage->Detach(m_page);
    }
    return true;
}

bool CVMWizard::HistoryContains(CVMWizardPage* page) const
{
    for (CVMWizardPage* entry = m_History.BeginIteration(); entry != nullptr; entry = m_History.NextItem(entry)) {
        if (entry == page) {
            m_History.CancelIteration();
            return true;
        }
    }
    return false;
}

void CVMWizard::RecordLeftForward(CVMWizardPage* page, CVMWizardPage* next)
{
    if (page == next) {
        return;
    }
    if (HistoryContains(page)) {
        CutHistoryTo(page);
    }
    m_History.PutRear(page);
}

void CVMWizard::CutHistoryTo(CVMWizardPage* page)
{
    while (CVMWizardPage* removed = m_History.RemoveLast()) {
        if (removed == page) {
            break;
        }
    }
}

void CVMWizard::EnterPage(CVMWizardPage* page, bool forward, bool hadNext, const wxBitmap& oldBitmap)
{
    m_page = page;
    if (page == nullptr) {
        if (IsModal()) {
            EndModal(wxID_OK);
        } else {
            SetReturnCode(wxID_OK);
            Hide();
        }
        wxWizardEvent finished(wxEVT_WIZARD_FINISHED, GetId(), false, nullptr);
        (void)GetEventHandler()->ProcessEvent(finished);
        return;
    }

    try {
        ShowEnteredPage(page, forward, hadNext, oldBitmap);
    } catch (...) {
        // A decision or a page-changed handler failed: the user is not left with an empty
        // page area.
        if (m_page != nullptr) {
            m_page->Show();
        }
        throw;
    }
}

void CVMWizard::ShowEnteredPage(CVMWizardPage* page, bool forward, bool hadNext, const wxBitmap& oldBitmap)
{
    (void)page->TransferDataToWindow();
    if (m_usingSizer) {
        GetPageAreaSizer()->RecalcSizes();
    } else {
        m_sizerBmpAndPage->Add(page, wxSizerFlags(1).Border(wxALL, m_border).Expand());
        m_sizerBmpAndPage->SetItemMinSize(page, GetPageSize());
    }

    if (m_statbmp != nullptr) {
        wxBitmap bitmap = page->GetBitmap();
        if (!bitmap.IsOk()) {
            bitmap = m_bitmap.GetBitmapFor(this);
        }
        wxBitmap previous = oldBitmap.IsOk() ? oldBitmap : m_bitmap.GetBitmapFor(this);
        if (!bitmap.IsSameAs(previous)) {
            m_statbmp->SetBitmap(bitmap);
        }
    }

    m_btnPrev->Enable(HasPrevPage(page));
    const bool hasNext = HasNextPage(page);
    if (hasNext != hadNext) {
        m_btnNext->SetLabel(wxGetTranslation(hasNext ? "&Next >" : "&Finish"));
    }
    m_btnNext->SetDefault();

    wxWizardEvent changed(wxEVT_WIZARD_PAGE_CHANGED, GetId(), forward, page);
    (void)page->GetEventHandler()->ProcessEvent(changed);

    // A changed handler may have moved on (ForceContinue): show whatever page is current now.
    if (m_page != nullptr) {
        m_page->Show();
        m_page->SetFocus();
    }
    if (!m_usingSizer) {
        m_sizerBmpAndPage->Layout();
    }
    if (!m_started) {
        m_started = true;
        if (!IsSmallScreen()) {
            GetSizer()->SetSizeHints(this);
            if (m_posWizard == wxDefaultPosition) {
                CentreOnScreen(wxBOTH);
            }
        }
    }
}
