// The wizard framework under Xvfb: a real wizard with pages 3, 4 and 6 driven through its
// buttons inside its own modal loop: the Back history, the Next/Finish label, what runs on Back
// and on Next, vetoes, Finish sending the user back, cancelling, skipping a page with
// ForceContinue, and the page size; with a screenshot of each page.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "CVException.h"
#include "CVMWizard.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// A page that counts what the framework asks of it and refuses what the test tells it to.
class RecordingPage : public CVMWizardPage {
public:
    // The page listens to its own wizard events, so each test can count them and interfere through
    // the flags below without a special page class. The text field gives the transfer step real
    // data to move.
    RecordingPage(CVMWizard* wizard, int id) : CVMWizardPage(wizard), m_Wizard(wizard), m_Id(id)
    {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxStaticText(this, wxID_ANY, wxString::Format("This is page %d.", id)), 0, wxBOTTOM, 8);
        field = new wxTextCtrl(this, wxID_ANY);
        sizer->Add(field, 0, wxEXPAND);
        SetSizer(sizer);
        Bind(wxEVT_WIZARD_PAGE_CHANGING, &RecordingPage::OnChanging, this);
        Bind(wxEVT_WIZARD_PAGE_CHANGED, &RecordingPage::OnChanged, this);
    }

    int GetPageId() const override { return m_Id; }
    bool Validate() override
    {
        // Counted before the answer is given, so a refused call shows up in the counter too.
        ++validateCalls;
        return acceptValidate;
    }
    bool TransferDataFromWindow() override
    {
        ++transferFromCalls;
        // The text is stored even when the transfer is about to be refused; the "transfer refused"
        // rows of the refusal test rely on that.
        stored = Utf8Of(field->GetValue());
        return acceptTransfer;
    }

    wxTextCtrl* field = nullptr;
    // The text as of the last transfer. TestWizard decides from this and never from the field, so
    // a decision taken before the transfer would go to the wrong page.
    std::string stored;
    int validateCalls = 0;
    int transferFromCalls = 0;
    int changingCalls = 0;
    int changedCalls = 0;
    bool acceptValidate = true;
    bool acceptTransfer = true;
    bool vetoChanging = false;
    // Makes the page call ForceContinue from inside its own changed event, but only when it was
    // entered going forward.
    bool skipWhenEnteredForward = false;

private:
    void OnChanging(wxWizardEvent& event)
    {
        ++changingCalls;
        if (vetoChanging) {
            event.Veto();
        }
    }
    void OnChanged(wxWizardEvent& event)
    {
        ++changedCalls;
        // GetDirection() is true for a forward move. Without this check, Back onto the page would
        // push the user forward again at once.
        if (skipWhenEnteredForward && event.GetDirection()) {
            m_Wizard->ForceContinue(true);
        }
    }

    CVMWizard* m_Wizard;
    int m_Id;
};

// Pages 3, 4 and 6 in that order; page 3 leads to 6 when it stored "skip", page 4 to itself when
// it stored "again", page 6 back to 3 when it stored "loop"; page 4's decision throws when it
// stored "throw". Records what each decision saw of the page it decided for.
class TestWizard : public CVMWizard {
public:
    // Creates and registers the pages before any test code runs, so tests can set flags and field
    // texts before RunWizard. The map only points at the pages; the wizard is their parent window.
    // The first id may deliberately be one with no page, such as 5, or a reserved one from 0 to 2.
    explicit TestWizard(int first = 3) : CVMWizard(nullptr, wxID_ANY, "Wizard test"), firstPage(first)
    {
        for (int id : {3, 4, 6}) {
            pages[id] = new RecordingPage(this, id);
            AddPage(id, pages[id]);
        }
    }

    // The flow under test. Asked with 0 it names the first page, and an answer of 0 means there is
    // nothing after the current page, which leads to Finish. Any other id passed in must be one of
    // the registered pages, since its stored text is read.
    int GetNextPage(int currentPage) override
    {
        if (currentPage != 0) {
            // Recorded before the switch, so the text is kept even when the decision then throws.
            storedWhenDecided[currentPage] = pages[currentPage]->stored;
        }
        switch (currentPage) {
        case 0:
            return firstPage;
        case 3:
            return pages[3]->stored == "skip" ? 6 : 4;
        case 4:
            if (pages[4]->stored == "throw") {
                CV_THROW(xFailed, "the decision failed");
            }
            return pages[4]->stored == "again" ? 4 : 6;
        case 6:
            return pages[6]->stored == "loop" ? 3 : 0;
        default:
            return 0;
        }
    }

    // Hands out the scripted results one at a time and answers 1 once they run out. As the tests
    // show, 1 ends the run with success, 2 ends it with failure, and a page id such as 4 sends the
    // user back to that page.
    int Finish() override
    {
        ++finishCalls;
        int result = 1;
        if (!finishResults.empty()) {
            result = finishResults.front();
            finishResults.erase(finishResults.begin());
        }
        // Called before the result is returned, because a second modal loop can start only after
        // that. It is the last moment to queue a driver for it.
        if (onFinish) {
            onFinish(result);
        }
        return result;
    }

    // Gives 0 when there is no current page, which cannot be confused with a page of this wizard.
    int CurrentId() const { return GetCurrentWizardPage() != nullptr ? GetCurrentWizardPage()->GetPageId() : 0; }
    wxButton* ButtonWithId(int id)
    {
        return WxTestHarness::Find<wxButton>(this, [id](wxButton* button) { return button->GetId() == id; });
    }
    wxButton* Back() { return ButtonWithId(wxID_BACKWARD); }
    wxButton* Next() { return ButtonWithId(wxID_FORWARD); }

    std::map<int, RecordingPage*> pages;
    std::map<int, std::string> storedWhenDecided;
    int firstPage;
    int finishCalls = 0;
    std::vector<int> finishResults;
    std::function<void(int result)> onFinish;
};

// A press on a button as the toolkit delivers it, handled before this returns.
void Press(wxButton* button)
{
    // ASSERT_NE leaves only this function, so after a missing button the calling test carries on
    // with its next line.
    ASSERT_NE(button, nullptr);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    // Processed directly instead of being queued, so the page change is complete when this returns
    // and callers can check the wizard on their next line. An exception from a handler also
    // reaches the caller, which the failed-decision test needs.
    button->GetEventHandler()->ProcessEvent(event);
}

std::string NextLabel(TestWizard& wizard)
{
    return Utf8Of(wizard.Next()->GetLabel());
}

// The one page on screen is the current page.
void ExpectOnlyCurrentPageShown(TestWizard& wizard)
{
    // With no current page CurrentId() is 0 and matches no entry, so every page is then expected
    // to be hidden.
    for (auto& entry : wizard.pages) {
        EXPECT_EQ(entry.second->IsShown(), entry.first == wizard.CurrentId()) << "page " << entry.first;
    }
}

void ScreenshotPage(WxTestHarness& harness, TestWizard& wizard, const std::string& name)
{
    RecordingPage* page = wizard.pages[wizard.CurrentId()];
    // The events that bring the page onto the screen may still be pending, so they are processed
    // first. If the page never appears, no picture is taken.
    ASSERT_TRUE(harness.ProcessUntil([page] { return page->IsShownOnScreen(); }));
    harness.Screenshot(&wizard, "CVMWizardWindowTest." + name);
}

}  // namespace

TEST(CVMWizardWindowTest, NextAndBackFollowTheVisitedPagesAndFinishEndsTheRun)
{
    WxTestHarness& harness = WxTestHarness::Get();
    TestWizard wizard;
    // The driver has to be registered before RunWizard, which does not return until its modal loop
    // ends. The lambda runs inside that loop, so the checks after RunWizard see the final counts.
    harness.DriveNextModalDialog([&](wxDialog&) {
        RecordingPage* three = wizard.pages[3];
        RecordingPage* four = wizard.pages[4];
        RecordingPage* six = wizard.pages[6];
        EXPECT_EQ(wizard.CurrentId(), 3);
        EXPECT_FALSE(wizard.Back()->IsEnabled());
        EXPECT_EQ(NextLabel(wizard), "&Next >");
        ExpectOnlyCurrentPageShown(wizard);
        const wxSize area = three->GetSize();
        EXPECT_GE(area.x, 270);
        EXPECT_GE(area.y, 270);
        ScreenshotPage(harness, wizard, "Page3");

        three->field->ChangeValue("typed on three");
        Press(wizard.Next());
        EXPECT_EQ(wizard.CurrentId(), 4);
        EXPECT_EQ(wizard.storedWhenDecided[3], "typed on three");  // transferred before deciding
        EXPECT_TRUE(wizard.Back()->IsEnabled());
        EXPECT_EQ(NextLabel(wizard), "&Next >");
        ExpectOnlyCurrentPageShown(wizard);
        ScreenshotPage(harness, wizard, "Page4");

        Press(wizard.Next());
        EXPECT_EQ(wizard.CurrentId(), 6);
        EXPECT_EQ(NextLabel(wizard), "&Finish");
        // The history lists the pages behind the current one, oldest first. Page 6 is on screen
        // and therefore not in it.
        EXPECT_EQ(wizard.GetHistoryIds(), (std::vector<int>{3, 4}));
        ScreenshotPage(harness, wizard, "Page6");

        six->field->ChangeValue("kept on back");
        Press(wizard.Back());
        EXPECT_EQ(wizard.CurrentId(), 4);
        // Back stores what was typed but does not validate, so a half-filled page can be left
        // without losing its text.
        EXPECT_EQ(six->validateCalls, 0);
        EXPECT_EQ(six->transferFromCalls, 1);
        EXPECT_EQ(six->stored, "kept on back");
        EXPECT_EQ(NextLabel(wizard), "&Next >");
        EXPECT_EQ(wizard.GetHistoryIds(), (std::vector<int>{3}));

        Press(wizard.Back());
        EXPECT_EQ(wizard.CurrentId(), 3);
        EXPECT_TRUE(wizard.GetHistoryIds().empty());
        EXPECT_FALSE(wizard.Back()->IsEnabled());
        // Page 4 has been left twice by now, once with Next and once with Back, and only Next
        // validated it.
        EXPECT_EQ(four->validateCalls, 1);
        ExpectOnlyCurrentPageShown(wizard);

        Press(wizard.Next());
        Press(wizard.Next());
        // Still zero on page 6: Finish runs on the press that leaves the last page, not on
        // arriving there.
        EXPECT_EQ(wizard.finishCalls, 0);
        Press(wizard.Next());  // "&Finish"
    });
    EXPECT_TRUE(wizard.RunWizard());
    EXPECT_EQ(wizard.finishCalls, 1);
    EXPECT_EQ(wizard.GetCurrentWizardPage(), nullptr);
    // Each page saw the changing event once per change it was left by, never twice.
    EXPECT_EQ(wizard.pages[3]->changingCalls, 2);
    // Page 4 was left by Next, by Back and by Next again. Page 3 was left by Next twice, and page
    // 6 once by Back and once by Finish.
    EXPECT_EQ(wizard.pages[4]->changingCalls, 3);
    EXPECT_EQ(wizard.pages[6]->changingCalls, 2);
    // The first display counts as a change as well: page 3 was entered at the start and once by
    // Back.
    EXPECT_EQ(wizard.pages[3]->changedCalls, 2);
    EXPECT_EQ(wizard.pages[4]->changedCalls, 3);
    EXPECT_EQ(wizard.pages[6]->changedCalls, 2);
}

TEST(CVMWizardWindowTest, RefusalsAndVetoesKeepThePage)
{
    WxTestHarness& harness = WxTestHarness::Get();
    enum Refusal { RefuseValidate, RefuseTransfer, VetoChanging };
    // The three counters show how far the press got. Next runs validate, transfer and changing in
    // that order and stops at the first refusal, giving 1,0,0, then 1,1,0, then 1,1,1. Back leaves
    // out validate, so a page that would refuse it is still left, with 0,1,1.
    const struct {
        const char* name;
        int from;  // 3: Next from page 3; 4: Back from page 4
        Refusal refusal;
        int expectedPage;
        int validateCalls;
        int transferCalls;
        int changingCalls;
    } cases[] = {
        {"next, validate refused", 3, RefuseValidate, 3, 1, 0, 0},
        {"next, transfer refused", 3, RefuseTransfer, 3, 1, 1, 0},
        {"next, changing vetoed", 3, VetoChanging, 3, 1, 1, 1},
        {"back, validate would refuse", 4, RefuseValidate, 3, 0, 1, 1},
        {"back, transfer refused", 4, RefuseTransfer, 4, 0, 1, 0},
        {"back, changing vetoed", 4, VetoChanging, 4, 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestWizard wizard;
        harness.DriveNextModalDialog([&](wxDialog&) {
            if (c.from == 4) {
                // Page 4 is reached while every flag still has its accepting default; the refusal
                // is set only afterwards, on the page being tested.
                Press(wizard.Next());
                ASSERT_EQ(wizard.CurrentId(), 4);
            }
            RecordingPage* page = wizard.pages[c.from];
            page->acceptValidate = c.refusal != RefuseValidate;
            page->acceptTransfer = c.refusal != RefuseTransfer;
            page->vetoChanging = c.refusal == VetoChanging;
            page->field->ChangeValue("entered");
            // Taken just before the press, so a refused move can be shown to leave the history
            // exactly as it was.
            const std::vector<int> historyBefore = wizard.GetHistoryIds();
            Press(c.from == 3 ? wizard.Next() : wizard.Back());
            EXPECT_EQ(wizard.CurrentId(), c.expectedPage);
            EXPECT_EQ(page->validateCalls, c.validateCalls);
            EXPECT_EQ(page->transferFromCalls, c.transferCalls);
            EXPECT_EQ(page->changingCalls, c.changingCalls);
            if (c.transferCalls > 0) {
                EXPECT_EQ(page->stored, "entered");
            }
            if (c.expectedPage == c.from) {
                EXPECT_EQ(wizard.GetHistoryIds(), historyBefore);
                EXPECT_TRUE(page->IsShown());
            }
            ExpectOnlyCurrentPageShown(wizard);
            // The wizard is still open after either outcome. Cancelling ends the modal loop, makes
            // RunWizard return false and does not call Finish.
            Press(wizard.ButtonWithId(wxID_CANCEL));
        });
        EXPECT_FALSE(wizard.RunWizard());
        EXPECT_EQ(wizard.finishCalls, 0);
    }
}

TEST(CVMWizardWindowTest, FinishCanReturnTheUserToAnEarlierPage)
{
    WxTestHarness& harness = WxTestHarness::Get();
    // In the first row Finish answers 4, the user goes forward from page 4 again, and the second
    // Finish answers 1, so the run succeeds after two calls. An answer of 2 fails the run whether
    // it comes first or second.
    const struct {
        std::vector<int> finishResults;
        bool result;
        int finishCalls;
    } cases[] = {
        {{4, 1}, true, 2},
        {{4, 2}, false, 2},
        {{2}, false, 1},
    };
    for (const auto& c : cases) {
        // Labels the row with its first and last result: 41, 42, and 22 for the row with a single
        // result.
        SCOPED_TRACE(c.finishResults.front() * 10 + c.finishResults.back());
        TestWizard wizard;
        wizard.finishResults = c.finishResults;
        auto toTheEnd = [&](wxDialog&) {
            // Works from any page of the flow: two presses from page 3, one from page 4. The press
            // after the loop is the one on Finish.
            while (wizard.CurrentId() != 6) {
                Press(wizard.Next());
            }
            Press(wizard.Next());
        };
        harness.DriveNextModalDialog(toTheEnd);
        // The second modal run, when Finish sends the user back.
        wizard.onFinish = [&](int result) {
            // Results 1 and 2 end the run, so no further dialog opens, and a driver queued here
            // would be left without one.
            if (result <= 2) {
                return;
            }
            harness.DriveNextModalDialog([&](wxDialog& shown) {
                EXPECT_EQ(wizard.CurrentId(), 4);
                EXPECT_EQ(NextLabel(wizard), "&Next >");
                EXPECT_TRUE(wizard.Back()->IsEnabled());
                // Returning to page 4 cuts the history to what came before it, so Back leads to
                // page 3 as on the first visit.
                EXPECT_EQ(wizard.GetHistoryIds(), (std::vector<int>{3}));
                ExpectOnlyCurrentPageShown(wizard);
                toTheEnd(shown);
            });
        };
        EXPECT_EQ(wizard.RunWizard(), c.result);
        EXPECT_EQ(wizard.finishCalls, c.finishCalls);
    }
}

TEST(CVMWizardWindowTest, ReservedFirstPageShowsNothing)
{
    WxTestHarness::Get();
    for (int first : {0, 1, 2}) {
        SCOPED_TRACE(first);
        // The empty list means that no modal dialog is expected; one that opened anyway would be
        // counted by Unexpected().
        corvane_test::ModalSequence guard({});
        TestWizard wizard(first);
        EXPECT_TRUE(wizard.RunWizard());
        EXPECT_FALSE(wizard.IsShown());
        EXPECT_EQ(wizard.GetCurrentWizardPage(), nullptr);
        // Ending before the first page counts as success, yet Finish is not called, unlike a flow
        // that runs past its last page.
        EXPECT_EQ(wizard.finishCalls, 0);
        EXPECT_EQ(guard.Unexpected(), 0);
    }
}

TEST(CVMWizardWindowTest, ForceContinueMovesOnAsANextPressWould)
{
    WxTestHarness& harness = WxTestHarness::Get();
    // One press on page 3 enters page 4, which asks to move on while its changed event is still
    // being handled. If nothing objects, the press ends on page 6 with history {3, 4}. A refusal
    // or veto leaves page 4 on screen with history {3}, just as a real Next press would.
    const struct {
        const char* name;
        bool acceptValidate;
        bool vetoChanging;
        int expectedPage;
        std::vector<int> history;
        int changingCalls;
    } cases[] = {
        {"skipped", true, false, 6, {3, 4}, 1},
        {"validate refused", false, false, 4, {3}, 0},
        {"changing vetoed", true, true, 4, {3}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestWizard wizard;
        RecordingPage* four = wizard.pages[4];
        // Set before the run because page 4 is entered in the middle of the first press, when the
        // test has no chance to step in.
        four->skipWhenEnteredForward = true;
        four->acceptValidate = c.acceptValidate;
        four->vetoChanging = c.vetoChanging;
        four->field->ChangeValue("on four");
        harness.DriveNextModalDialog([&](wxDialog&) {
            Press(wizard.Next());
            EXPECT_EQ(wizard.CurrentId(), c.expectedPage);
            EXPECT_EQ(wizard.GetHistoryIds(), c.history);
            // Exactly one call in each row: skipping does not bypass validation, and a refusal is
            // not retried.
            EXPECT_EQ(four->validateCalls, 1);
            EXPECT_EQ(four->transferFromCalls, c.acceptValidate ? 1 : 0);
            EXPECT_EQ(four->changingCalls, c.changingCalls);
            EXPECT_EQ(NextLabel(wizard), c.expectedPage == 6 ? "&Finish" : "&Next >");
            EXPECT_TRUE(wizard.Back()->IsEnabled());
            ExpectOnlyCurrentPageShown(wizard);
            if (c.expectedPage == 6) {
                // The skipped page's data was transferred before the decision, even though the
                // user never pressed Next on it.
                EXPECT_EQ(wizard.storedWhenDecided[4], "on four");
                // Back is not skipped: the page skips itself only going forward.
                Press(wizard.Back());
                EXPECT_EQ(wizard.CurrentId(), 4);
            }
            Press(wizard.ButtonWithId(wxID_CANCEL));
        });
        EXPECT_FALSE(wizard.RunWizard());
    }
}

TEST(CVMWizardWindowTest, PageAreaGrowsToTheLargestPage)
{
    WxTestHarness::Get();
    TestWizard wizard;
    // The page area has a minimum of 270 by 270, whatever the small test pages need.
    const wxSize small = wizard.GetPageSize();
    EXPECT_GE(small.x, 270);
    EXPECT_GE(small.y, 270);

    class LargePage : public CVMWizardPage {
    public:
        explicit LargePage(CVMWizard* wizard) : CVMWizardPage(wizard)
        {
            auto* sizer = new wxBoxSizer(wxVERTICAL);
            // An empty spacer of 520 by 330 gives the page its minimum size without any controls.
            sizer->Add(520, 330);
            SetSizer(sizer);
        }
        int GetPageId() const override { return 9; }
    };
    // Adding the page is enough to enlarge the area; the wizard is not run, and page 9 is not part
    // of the flow.
    wizard.AddPage(9, new LargePage(&wizard));
    const wxSize large = wizard.GetPageSize();
    EXPECT_GE(large.x, 520);
    EXPECT_GE(large.y, 330);
}

TEST(CVMWizardWindowTest, UnregisteredPagesAndForeignPageIdsThrow)
{
    WxTestHarness::Get();
    {
        corvane_test::ModalSequence guard({});
        // Id 5 is outside the reserved range but has no page, so the run has to fail before a
        // dialog opens.
        TestWizard wizard(5);
        try {
            wizard.RunWizard();
            ADD_FAILURE() << "no exception";
        } catch (const CVException& e) {
            EXPECT_EQ(e.code, xAssertFailed);
            // The details hold the text of the failed condition itself, so rewording that
            // condition in the wizard changes this expectation.
            EXPECT_STREQ(static_cast<const char*>(e.errorDetails), "startPage != NULL");
        }
        EXPECT_EQ(guard.Unexpected(), 0);
    }
    {
        TestWizard wizard;
        try {
            // Asking for the page before 4 is valid only while page 4 is the current one, and this
            // wizard has not been run.
            wizard.GetPrevPage(4);
            ADD_FAILURE() << "no exception";
        } catch (const CVException& e) {
            EXPECT_EQ(e.code, xAssertFailed);
            EXPECT_STREQ(static_cast<const char*>(e.errorDetails),
                         "currentPage == ((CVMWizardPage*)m_page)->GetPageId()");
        }
    }
}

TEST(CVMWizardWindowTest, FirstPageThatSkipsItselfPastTheEndFinishesWithoutShowing)
{
    WxTestHarness::Get();
    corvane_test::ModalSequence guard({});
    // Page 6 is both first and last here. Entering it forward triggers the skip, its data is
    // stored, the next page is 0 and Finish answers 1, all before the modal loop would have begun.
    TestWizard wizard(6);
    wizard.pages[6]->skipWhenEnteredForward = true;
    EXPECT_TRUE(wizard.RunWizard());
    EXPECT_EQ(wizard.finishCalls, 1);
    EXPECT_EQ(wizard.pages[6]->transferFromCalls, 1);
    EXPECT_EQ(wizard.pages[6]->changingCalls, 1);
    EXPECT_FALSE(wizard.IsShown());
    EXPECT_EQ(guard.Unexpected(), 0);
    // The window is its owner's to destroy, not the toolkit's.
    EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(&wizard));
}

TEST(CVMWizardWindowTest, TheNextPageIsDecidedFromTheDataJustStored)
{
    WxTestHarness& harness = WxTestHarness::Get();
    TestWizard wizard;
    harness.DriveNextModalDialog([&](wxDialog&) {
        wizard.pages[3]->field->ChangeValue("skip");
        Press(wizard.Next());
        EXPECT_EQ(wizard.CurrentId(), 6);
        EXPECT_EQ(wizard.GetHistoryIds(), (std::vector<int>{3}));
        Press(wizard.Back());
        EXPECT_EQ(wizard.CurrentId(), 3);

        // Page 3 still holds "skip" from the first pass; clearing the field sends the next press
        // to page 4 again.
        wizard.pages[3]->field->ChangeValue("");
        Press(wizard.Next());
        EXPECT_EQ(wizard.CurrentId(), 4);

        // A page that names itself as its next page is shown again, and recorded once.
        wizard.pages[4]->field->ChangeValue("again");
        Press(wizard.Next());
        EXPECT_EQ(wizard.CurrentId(), 4);
        // Once for arriving from page 3 and once for being shown again as its own successor.
        EXPECT_EQ(wizard.pages[4]->changedCalls, 2);
        EXPECT_TRUE(wizard.pages[4]->IsShown());
        EXPECT_EQ(wizard.GetHistoryIds(), (std::vector<int>{3}));
        Press(wizard.Back());
        EXPECT_EQ(wizard.CurrentId(), 3);
        EXPECT_TRUE(wizard.GetHistoryIds().empty());

        // A flow that comes round to a page already in the history cuts it back to before the
        // earlier visit when that page is left again.
        wizard.pages[4]->field->ChangeValue("");
        Press(wizard.Next());
        Press(wizard.Next());
        ASSERT_EQ(wizard.CurrentId(), 6);
        wizard.pages[6]->field->ChangeValue("loop");
        Press(wizard.Next());
        EXPECT_EQ(wizard.CurrentId(), 3);
        // Arriving at page 3 from page 6 only appends 6. The earlier visit to 3 stays in the
        // history until page 3 is left.
        EXPECT_EQ(wizard.GetHistoryIds(), (std::vector<int>{3, 4, 6}));
        Press(wizard.Next());
        EXPECT_EQ(wizard.CurrentId(), 4);
        // Leaving page 3 cuts {3, 4, 6} to before its earlier visit, which empties it, and then
        // appends 3.
        EXPECT_EQ(wizard.GetHistoryIds(), (std::vector<int>{3}));
        Press(wizard.Back());
        EXPECT_EQ(wizard.CurrentId(), 3);
        EXPECT_TRUE(wizard.GetHistoryIds().empty());
        Press(wizard.Next());
        EXPECT_EQ(wizard.CurrentId(), 4);
        EXPECT_EQ(wizard.GetHistoryIds(), (std::vector<int>{3}));
        Press(wizard.ButtonWithId(wxID_CANCEL));
    });
    EXPECT_FALSE(wizard.RunWizard());
}

TEST(CVMWizardWindowTest, AFailedDecisionLeavesTheUserOnTheVisiblePage)
{
    WxTestHarness& harness = WxTestHarness::Get();
    TestWizard wizard;
    harness.DriveNextModalDialog([&](wxDialog&) {
        Press(wizard.Next());
        ASSERT_EQ(wizard.CurrentId(), 4);
        wizard.pages[4]->field->ChangeValue("throw");
        // By the time the decision throws, page 4 has already stored its text. The wizard must not
        // have hidden the page or added it to the history yet, or the user would be left with no
        // usable page.
        EXPECT_THROW(Press(wizard.Next()), CVException);
        EXPECT_EQ(wizard.CurrentId(), 4);
        EXPECT_TRUE(wizard.pages[4]->IsShown());
        EXPECT_EQ(wizard.GetHistoryIds(), (std::vector<int>{3}));

        // The same page can be left normally once its text is corrected, so the failed attempt
        // left nothing behind that blocks a second one.
        wizard.pages[4]->field->ChangeValue("");
        Press(wizard.Next());
        EXPECT_EQ(wizard.CurrentId(), 6);
        EXPECT_EQ(wizard.GetHistoryIds(), (std::vector<int>{3, 4}));
        Press(wizard.ButtonWithId(wxID_CANCEL));
    });
    EXPECT_FALSE(wizard.RunWizard());
}
