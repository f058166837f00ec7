// CVMWizard and CVMWizardPage: the monitor's wizard over the toolkit's wizard window. Pages are
// registered under integer ids, and the wizard object itself decides, each time the user presses
// Next, which page follows, from the current page's id and what it has collected so far. Back
// follows the pages actually visited (a history), not a fixed chain. When the last page is left
// with Finish, RunWizard calls the virtual Finish, which may send the user back to an earlier
// page.
//
// Page ids: 0 is "no page" (asked for the next page of 0 a wizard names its first page; a next
// page of 0 makes the current page the last; a previous page of 0 means there is none); 1 and 2
// are the results of Finish (done, failed). Real pages use 3 and up.
//
// One page switch (Back or Next, both buttons and ForceContinue):
//   1. Next only: the page's Validate; false keeps the page.
//   2. Either way: the page's TransferDataFromWindow; false keeps the page (Back stores, it
//      does not validate).
//   3. wxEVT_WIZARD_PAGE_CHANGING to the page, sent once: a veto keeps the page.
//   4. The page is hidden; only now is the next page decided (GetNextPage), so the data just
//      transferred and the changing handlers' work take part. Next appends the page left to the
//      history; Back cuts the history back to the page it returns to.
//   5. No new page: going forward, the modal loop ends with wxID_OK and wxEVT_WIZARD_FINISHED is
//      sent; going back (a page that passes itself over backwards with no page before it), the
//      page stays shown: Back never finishes the run.
//      Otherwise the new page gets TransferDataToWindow, the Back button is enabled when it has
//      a previous page, the Next button reads "&Finish" when it has no next page (the label
//      changes only when that answer differs from the page left), then
//      wxEVT_WIZARD_PAGE_CHANGED goes to it, where a handler may move on at once with
//      ForceContinue; whatever page is current after that is shown.
// The toolkit's own page switch is never used (it would send the changing event a second time
// and decide the next page before its handlers ran).
//
// The history never holds a page twice: a page that names itself as its next page is shown again
// without being recorded, so Back from it still leads to the page before it; a page left forward
// that is already in the history (the flow came round to it again) first has the history cut
// back to before its earlier visit.
//
// A CVException from a decision or a page handler during a switch is not caught here (the
// application's event dispatch logs it); the page that is current afterwards, the old one when
// the decision failed, is left visible.
//
// Ownership: pages are child windows of the wizard and are destroyed with it; the page table and
// the history only point at them. The concrete wizard destroys the window after RunWizard.
//
// Threads: user-interface thread only.
#pragma once

#include <vector>

#include <wx/wizard.h>

#include "VelmorList.h"

class CVMWizard;

class CVMWizardPage : public wxWizardPage {
public:
    // The page's parent window is the wizard, which must be a CVMWizard.
    CVMWizardPage(CVMWizard* wizard, const wxBitmapBundle& bitmap = wxBitmapBundle());

    // The wizard's decisions for this page, as registered pages (null: none). The toolkit's
    // HasPrevPage and HasNextPage go through these, so every such question asks the wizard again.
    wxWizardPage* GetPrev() const override;
    wxWizardPage* GetNext() const override;

    virtual int GetPageId() const = 0;

private:
    template <class T, class M, int N> friend class VelmorList;
    // Links of the wizard's history list.
    CVMWizardPage* m_Next[1] = {nullptr};
    CVMWizardPage* m_Prev[1] = {nullptr};

    CVMWizard* m_Wizard;
};

class CVMWizard : public wxWizard {
public:
    CVMWizard(wxWindow* parent, int id, const wxString& title, const wxBitmapBundle& bitmap = wxBitmapBundle(),
              const wxPoint& position = wxDefaultPosition, long style = wxDEFAULT_DIALOG_STYLE);
    ~CVMWizard() override;

    // Registers page under id (3 and up) and lays it out through the page-area sizer.
    void AddPage(int id, CVMWizardPage* page);
    // The page registered under id, or null (0, unregistered, beyond the table).
    CVMWizardPage* PageIdToPage(int id) const;

    // The id of the page after currentPage (0: the first page of a run); 0 when currentPage is
    // the last page. May do work (fetch a list): it is asked again on every page switch.
    virtual int GetNextPage(int currentPage) = 0;
    // The id of the page before currentPage: by default the last page of the history, 0 when it
    // is empty. Throws CVException xAssertFailed when currentPage is not the current page's id.
    virtual int GetPrevPage(int currentPage);
    // Applies the wizard's result: 1 done, 2 failed, or the id of a page to return the user to.
    virtual int Finish() = 0;

    CVMWizardPage* GetNextPage(CVMWizardPage* page);
    CVMWizardPage* GetPrevPage(CVMWizardPage* page);

    // Moves on from the current page as a press on Next (forward) or Back would, validation and
    // page-changing event included. Pages call it from their page-changed handlers to skip
    // themselves when they have nothing to ask.
    void ForceContinue(bool forward);

    // Switches to page (a CVMWizardPage of this wizard) without transferring the current page's
    // data; false when the current page vetoed the change. RunWizard uses it for the first page.
    bool ShowPage(wxWizardPage* page, bool goingForward = true) override;
    void ResetNextLabel();
    // At least 270 x 270 on a desktop screen, the page size set on the wizard, the default
    // bitmap's height, and the minimum size of every registered page's sizer.
    wxSize GetPageSize() const override;

    // Runs the wizard modally until it is finished or cancelled: true when done (or when the
    // wizard names no first page), false when cancelled or when Finish failed. Throws
    // CVException xAssertFailed when the first page, or one Finish returns to, is not registered.
    bool RunWizard();

    // The ids of the pages Back would return through, oldest first.
    std::vector<int> GetHistoryIds() const;
    CVMWizardPage* GetCurrentWizardPage() const;

private:
    // The toolkit's run from a fixed first page has no place in a wizard that decides its pages.
    using wxWizard::RunWizard;

    void OnBackOrNext(wxCommandEvent& event);
    // Adds the page-area sizer to the wizard's layout once, before the first page is shown.
    void PreparePageArea();
    // Steps of leaving the current page: the changing event (false: vetoed), hiding it; reports
    // whether it had a next page and its bitmap.
    bool LeaveCurrentPage(bool forward, bool& hadNext, wxBitmap& oldBitmap);
    // Records page as left forward towards next.
    void RecordLeftForward(CVMWizardPage* page, CVMWizardPage* next);
    // Removes pages from the end of the history until page has been removed or it is empty.
    void CutHistoryTo(CVMWizardPage* page);
    bool HistoryContains(CVMWizardPage* page) const;
    // Makes page current and shows it (null: the wizard is finished).
    void EnterPage(CVMWizardPage* page, bool forward, bool hadNext, const wxBitmap& oldBitmap);
    // The part of EnterPage after the new page became current.
    void ShowEnteredPage(CVMWizardPage* page, bool forward, bool hadNext, const wxBitmap& oldBitmap);

    std::vector<CVMWizardPage*> m_PageTable;
    VelmorList<CVMWizardPage> m_History;
    bool m_PageAreaAdded = false;

    wxDECLARE_EVENT_TABLE();
};
