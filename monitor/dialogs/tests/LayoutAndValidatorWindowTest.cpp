// The path validator and the reluctant sizer on real windows: a failing path field keeps its
// dialog from validating, names the reason in a warning box and takes the focus back; a failure
// of the manager fails the field and is shown in the exception box instead of escaping the
// dialog; the sizer holds a removed row's height and then lets go of it with its timer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "CVException.h"
#include "CVMErrorPanel.h"
#include "CVMPathValidator.h"
#include "DialogsTestSupport.h"
#include "ReluctantBoxSizer.h"
#include "StubManager.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// Drives real dialogs and frames through the shared harness: the window tests show a window,
// change it, let events run until a condition holds and check what a user would see.
// ServiceFolders plays the service, answering for one known folder or throwing a prepared
// exception, and PathFieldsDialog puts validators on two text fields above it. The helpers that
// catch message boxes, debug reports and modal dialogs must be in place before Validate(), because
// that call sets them off. The sizer tests build their own frames, remove a row and sample sizes
// or positions while the timer runs.
class ServiceFolders : public dialogs_test::StubManager {
public:
    bool DirectoryExistsUTF8(const char* path) override
    {
        if (failureName != nullptr) {
            throw CVException(failure, __FILE__, __LINE__, "", failureName, nullptr,
                              "Transport error during mgr.DirectoryExistsUTF8");
        }
        // The comparison is exact, so one spelling of one folder exists and a path such as
        // /home/monitor/100%s counts as missing.
        return std::string(path) == "/srv/backups";
    }
    // The failure to throw instead of answering (none while failureName is null).
    CVExceptionCode failure = xFailed;
    const char* failureName = nullptr;
};

class LayoutAndValidatorWindowTest : public ::testing::Test {
protected:
    void SetUp() override { harness = &WxTestHarness::Get(); }

    WxTestHarness* harness = nullptr;
};

// A dialog with a field that must name a folder of the service, one that must be free of refused
// characters, and a button to move the focus to.
struct PathFieldsDialog {
    // The manager pointer goes to the first field's validator, so the manager must outlive this
    // object; the tests declare it first, which destroys it last.
    explicit PathFieldsDialog(ICVManager* manager) : dialog(nullptr, wxID_ANY, "Backup folder")
    {
        // The control keeps a clone of the validator, so this temporary may end with the
        // statement. The starting text is the folder that ServiceFolders knows, so the field
        // passes until a test changes the text or sets a failure.
        existing = new wxTextCtrl(&dialog, wxID_ANY, "/srv/backups", wxDefaultPosition, wxSize(240, -1), 0,
                                  CVMPathValidator(PathMustExist, manager));
        // This criterion gets no manager, so checking for refused characters has to work from the
        // text alone.
        characters = new wxTextCtrl(&dialog, wxID_ANY, "C:\\Backups", wxDefaultPosition, wxSize(240, -1), 0,
                                    CVMPathValidator(PathWithoutRefusedCharacters, nullptr));
        other = new wxButton(&dialog, wxID_OK, "OK");
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(existing, 0, wxALL, 6);
        sizer->Add(characters, 0, wxALL, 6);
        sizer->Add(other, 0, wxALL, 6);
        dialog.SetSizerAndFit(sizer);
    }

    // Held by value, so its destructor deletes the child windows; the pointers below do not own
    // them.
    wxDialog dialog;
    wxTextCtrl* existing = nullptr;
    wxTextCtrl* characters = nullptr;
    wxButton* other = nullptr;
};

TEST_F(LayoutAndValidatorWindowTest, PathFieldsPassOrFailWithTheirReason)
{
    ServiceFolders manager;
    PathFieldsDialog fields(&manager);
    ASSERT_TRUE(harness->ShowAndWait(&fields.dialog));
    // Records the text and style of each box and answers it with wxOK, so that Validate() does not
    // wait for a user.
    MessageBoxAnswers boxes(wxOK);

    // GetValidator() returns the control's own clone, so the cast and the criterion check show
    // that cloning keeps the derived type and its setting.
    auto* pathValidator = dynamic_cast<CVMPathValidator*>(fields.characters->GetValidator());
    ASSERT_NE(nullptr, pathValidator);
    EXPECT_EQ(PathWithoutRefusedCharacters, pathValidator->GetCriterion());
    EXPECT_TRUE(fields.dialog.Validate()) << "a folder of the service and a drive letter's colon pass";
    EXPECT_TRUE(boxes.asked.empty());

    // The same path passed above without the question mark, so that character alone is what fails
    // here.
    fields.characters->ChangeValue("C:\\Backups\\what?");
    // The focus leaves the field first; otherwise the focus check below would hold even if the
    // validator never moved it.
    fields.other->SetFocus();
    harness->ProcessPending();
    EXPECT_FALSE(fields.dialog.Validate());
    ASSERT_EQ(1u, boxes.asked.size());
    EXPECT_EQ("Path Validation Error: C:\\Backups\\what?: Path cannot contain any of: :?*\"<>", boxes.asked.back());
    EXPECT_EQ(wxOK | wxICON_WARNING, boxes.styles.back());
    EXPECT_TRUE(harness->ProcessUntil([&] { return fields.characters->HasFocus(); })) << "the focus goes back";

    // This field is made valid again, so the second box can only come from the other one.
    fields.characters->ChangeValue("C:\\Backups");
    // The %s has to reach the box unchanged, which it would not if the path were used as a format
    // string.
    fields.existing->ChangeValue("/home/monitor/100%s");
    EXPECT_FALSE(fields.dialog.Validate());
    ASSERT_EQ(2u, boxes.asked.size());
    EXPECT_EQ("Path Validation Error: /home/monitor/100%s: Path does not exist.", boxes.asked.back());
    harness->Screenshot(&fields.dialog);
}

// A monitor window that calls the manager reports the failure as every such window does: a debug
// report at level 3 and the exception box with the same text; the field fails and the dialog
// stays open.
TEST_F(LayoutAndValidatorWindowTest, ManagerFailureIsShownInTheExceptionBox)
{
    struct Case {
        CVExceptionCode code;
        const char* codeName;
        const char* message;
        const char* summary;
    };
    // The two codes lead to different messages: the transport failure gets a general text about
    // the service, the other one names the path. The summary is built alike for both, from the
    // code's name, a dash and the details that ServiceFolders throws.
    const std::vector<Case> cases = {
        {xServiceTransport, "xServiceTransport",
         "Corvane is unable to communicate with the service.  Please ensure that the service is running.",
         "xServiceTransport - Transport error during mgr.DirectoryExistsUTF8"},
        {xFailed, "xFailed", "Failed to check the path /srv/backups",
         "xFailed - Transport error during mgr.DirectoryExistsUTF8"},
    };
    for (const Case& c : cases) {
        ServiceFolders manager;
        manager.failure = c.code;
        manager.failureName = c.codeName;
        PathFieldsDialog fields(&manager);
        ASSERT_TRUE(harness->ShowAndWait(&fields.dialog));
        fields.other->SetFocus();
        harness->ProcessPending();
        MessageBoxAnswers boxes(wxOK);
        dialogs_test::RecordingDebugSink sink;
        std::string title;
        std::string message;
        std::string summary;
        // Set up before Validate(), which opens the box and does not return until it is closed.
        // The callback copies the texts out while the box is still up, as its controls cannot be
        // relied on afterwards.
        harness->DriveNextModalDialog([&](wxDialog& box) {
            title = Utf8Of(box.GetTitle());
            if (auto* panel = WxTestHarness::Find<CVMErrorPanel>(&box)) {
                message = Unwrapped(panel->GetMessageLabel()->GetLabel());
                // Without a summary label the string stays empty, so the comparison below fails
                // instead of the test crashing.
                if (panel->GetSummaryLabel() != nullptr) {
                    summary = Unwrapped(panel->GetSummaryLabel()->GetLabel());
                }
                if (c.code == xServiceTransport) {
                    WxTestHarness::Get().Screenshot(&box, "LayoutAndValidatorWindowTest.ManagerFailureBox");
                }
            }
            // Stands outside the panel check, so the box closes and Validate() returns even if no
            // error panel is found.
            box.EndModal(wxID_OK);
        });
        EXPECT_FALSE(fields.dialog.Validate()) << c.code;
        EXPECT_EQ("Corvane Error", title) << c.code;
        EXPECT_EQ(c.message, message) << c.code;
        EXPECT_EQ(c.summary, summary) << c.code;
        EXPECT_TRUE(boxes.asked.empty()) << "no second box";
        auto reports = sink.Reports();
        // Stops the test here on a wrong count, as the next checks index the first report.
        ASSERT_EQ(1u, reports.size()) << c.code;
        EXPECT_EQ(c.code, reports[0].code);
        // The report names the path for both codes, even where the box shows the general text
        // about the service.
        EXPECT_EQ("Failed to check the path /srv/backups", reports[0].text);
        EXPECT_TRUE(harness->ProcessUntil([&] { return fields.existing->HasFocus(); })) << "the focus goes back";
    }
}

TEST_F(LayoutAndValidatorWindowTest, ValidatorOfNoWindowIsAnAssertion)
{
    ServiceFolders manager;
    CVMPathValidator validator(PathMustExist, &manager);
    CVMPathValidator copy(validator);
    // Clone() hands a new object to its caller, so the test has to delete it.
    std::unique_ptr<wxObject> clone(validator.Clone());
    auto* cloned = dynamic_cast<CVMPathValidator*>(clone.get());
    ASSERT_NE(nullptr, cloned);
    EXPECT_EQ(PathMustExist, cloned->GetCriterion());
    EXPECT_EQ(&manager, cloned->GetManager());
    EXPECT_EQ(&manager, copy.GetManager());
    try {
        // This validator was never given to a control, so it has no window to read a path from and
        // must throw.
        validator.Validate(nullptr);
        // FAIL() records the failure and returns from the test; it does not throw, so the handler
        // below cannot hide it.
        FAIL() << "no exception";
    } catch (const CVException& e) {
        EXPECT_EQ(xAssertFailed, e.code);
        // The details are the text of the failed condition, so renaming that member changes this
        // expectation too.
        EXPECT_STREQ("m_validatorWindow != NULL", e.errorDetails);
    }
}

TEST_F(LayoutAndValidatorWindowTest, SizerHoldsARemovedRowsHeightThenLetsGo)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Running operations", wxDefaultPosition, wxSize(300, 420));
    auto* panel = new wxPanel(frame);
    // The second argument is the delay in milliseconds before the kept size starts to shrink; it
    // is short here because this test is about the steps.
    auto* operations = new ReluctantBoxSizer(wxVERTICAL, 40);
    auto addRow = [&](int height, const wxColour& colour) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        auto* rowPanel = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(200, height));
        rowPanel->SetBackgroundColour(colour);
        row->Add(rowPanel);
        operations->Add(row);
        // Both are returned because removing a row takes both: the sizer to remove and the panel
        // to destroy.
        return std::make_pair(row, rowPanel);
    };
    auto tall = addRow(300, *wxBLUE);
    addRow(40, *wxGREEN);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(operations);
    panel->SetSizer(outer);
    ASSERT_TRUE(harness->ShowAndWait(frame));
    panel->Layout();
    EXPECT_EQ(340, operations->GetSize().GetHeight());

    // Removing a sizer deletes it but not the windows in it, so the panel is destroyed separately.
    // Neither pointer in tall may be used after the next line.
    tall.second->Destroy();
    EXPECT_TRUE(operations->Remove(tall.first));
    panel->Layout();
    // The remaining row needs only 40 pixels, so the other 300 can only come from the kept size.
    EXPECT_EQ(340, operations->GetMinSize().GetHeight()) << "the removed row's height is kept";
    EXPECT_EQ(340, operations->GetSize().GetHeight());
    EXPECT_TRUE(operations->IsTimerRunning());

    // Holds a height for each change seen, starting from the full kept height.
    std::vector<int> heights = {operations->GetKeptSize().GetHeight()};
    ASSERT_TRUE(harness->ProcessUntil([&] {
        int height = operations->GetKeptSize().GetHeight();
        if (heights.back() != height) {
            heights.push_back(height);
        }
        return !operations->IsTimerRunning();
    }));
    // The delay, then 70 percent at each 30 ms step until both sides are 1 pixel or less (a look
    // may fall between two steps).
    const std::vector<int> steps = {340, 237, 165, 115, 80, 56, 39, 27, 18, 12, 8, 5, 3, 2, 1};
    EXPECT_EQ(340, heights.front());
    EXPECT_EQ(1, heights.back());
    size_t next = 0;
    for (int height : heights) {
        // The index never goes back, so heights may skip steps but must follow their order. After
        // 340 and 165 it stands at 2, and 80 moves it to 4; a height that rises or is not in the
        // table runs it to the end, and the check fails.
        while (next < steps.size() && steps[next] != height) {
            ++next;
        }
        EXPECT_LT(next, steps.size()) << height << " is no step, or out of order";
    }
    // The kept height has fallen to 1, below the 40 pixels that the green row needs.
    EXPECT_EQ(40, operations->GetSize().GetHeight()) << "the remaining row governs again";
    harness->Screenshot(frame);
    // Destroying a frame only schedules its deletion, so the pending events are run to complete it
    // before the next test.
    frame->Destroy();
    harness->ProcessPending();
}

// The last row leaving empties the sizer; the toolkit skips an empty sizer in its parent's layout
// as if it were hidden, which would drop the kept height at once.
TEST_F(LayoutAndValidatorWindowTest, SizerHoldsTheLastRowsHeightForItsDelayThenShrinksInSteps)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Running operations", wxDefaultPosition, wxSize(300, 420));
    auto* panel = new wxPanel(frame);
    // A delay of 1500 ms leaves time to check the held layout and take its screenshot before the
    // first step.
    auto* operations = new ReluctantBoxSizer(wxVERTICAL, 1500);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* rowPanel = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(200, 120));
    rowPanel->SetBackgroundColour(*wxBLUE);
    row->Add(rowPanel);
    operations->Add(row);
    // Comes right after the sizer in the outer one, so its y position equals the height the sizer
    // takes up.
    auto* below = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(200, 30));
    below->SetBackgroundColour(*wxGREEN);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(operations, 0, wxEXPAND);
    outer->Add(below);
    panel->SetSizer(outer);
    ASSERT_TRUE(harness->ShowAndWait(frame));
    panel->Layout();
    ASSERT_EQ(120, operations->GetSize().GetHeight());
    ASSERT_EQ(120, below->GetPosition().y);

    // Taken before the row goes, so the measured time covers the whole delay and a slow removal
    // cannot make it look too short.
    auto removed = std::chrono::steady_clock::now();
    rowPanel->Destroy();
    ASSERT_TRUE(operations->Remove(row));
    panel->Layout();
    EXPECT_EQ(120, operations->GetSize().GetHeight()) << "the emptied sizer keeps the row's height";
    EXPECT_EQ(120, below->GetPosition().y) << "the row below stays where it was";
    harness->Screenshot(frame, "LayoutAndValidatorWindowTest.SizerHoldsTheLastRowsHeight.held");

    std::vector<int> positions;
    // Ends at the first move. The first sample is normally the held 120, and the wait below adds
    // the later positions to the same list.
    ASSERT_TRUE(harness->ProcessUntil([&] {
        int y = below->GetPosition().y;
        if (positions.empty() || positions.back() != y) {
            positions.push_back(y);
        }
        return y < 120;
    }));
    auto heldFor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removed);
    EXPECT_GE(heldFor.count(), 1500) << "shrank before the delay";
    ASSERT_TRUE(harness->ProcessUntil([&] {
        int y = below->GetPosition().y;
        if (positions.back() != y) {
            positions.push_back(y);
        }
        return !operations->IsTimerRunning();
    }));
    // No row is left to need space, unlike in the test above, where the height stops at 40.
    EXPECT_EQ(0, below->GetPosition().y) << "nothing is kept once the shrink ends";
    // Four positions mean the start and at least three lower ones; the exact steps are not asked
    // for, because a look may miss some.
    EXPECT_GE(positions.size(), 4u) << "shrinks in steps, not at once";
    for (size_t i = 1; i < positions.size(); ++i) {
        EXPECT_LT(positions[i], positions[i - 1]);
    }
    harness->Screenshot(frame);
    frame->Destroy();
    harness->ProcessPending();
}

}  // namespace
