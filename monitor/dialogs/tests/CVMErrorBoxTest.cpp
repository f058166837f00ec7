// The error list window under Xvfb: reports from other threads reach the rows, the attention
// rule, clearing by activity, the selected row's second line, copying, clearing all, and the
// exception box of a double click; with a screenshot of the list.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/tooltip.h>

#include "CVMErrorBox.h"
#include "CVMErrorPanel.h"
#include "DialogsTestSupport.h"
#include "EmbeddedImages.h"
#include "FakeMonitorAppServices.h"
#include "ImageFromVpm.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

CVException MakeException(CVExceptionCode code, const char* name, const char* message, int activity)
{
    CVException exception(code, "Test.cpp", 1, "", name, nullptr, message);
    exception.exceptionActivityID = activity;
    return exception;
}

// A main window stand-in holding one error box, counting the box's change notices.
class ErrorBoxFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        frame = new wxFrame(nullptr, wxID_ANY, "Errors", wxDefaultPosition, wxSize(520, 240));
        box = new CVMErrorBox(frame, CVMErrorBox::ID_ERROR_BOX);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(box, 1, wxEXPAND);
        frame->SetSizer(sizer);
        box->Bind(EVT_EXCEPTION_ADDED, [this](wxCommandEvent& event) {
            ++notices;
            event.Skip();
        });
        ASSERT_TRUE(harness->ShowAndWait(frame));
    }
    void TearDown() override { frame->Destroy(); }

    void Add(ExceptionType type, CVExceptionCode code, const char* name, const char* message, int activity,
             const char* context)
    {
        box->AddException(new CVMExceptionData(type, MakeException(code, name, message, activity), context));
    }
    // Processes events until the rows match the entries and every notice was handled.
    void Settle(int expectedNotices)
    {
        EXPECT_TRUE(harness->ProcessUntil([&] { return notices == expectedNotices; }));
        EXPECT_EQ(static_cast<int>(box->GetItemCount()), box->GetEntries().Count());
    }
    void Select(int row)
    {
        box->SetSelection(row);
        WxTestHarness::PostCommand(box, wxEVT_LISTBOX, row);
        harness->ProcessPending();
    }

    FakeMonitorAppServices services;
    WxTestHarness* harness = nullptr;
    wxFrame* frame = nullptr;
    CVMErrorBox* box = nullptr;
    int notices = 0;
};

}  // namespace

TEST_F(ErrorBoxFixture, ReportsFromOtherThreadsAndTheAttentionRule)
{
    services.active = false;
    std::thread reporter([this] { Add(ExceptionWarning, xFailed, "xFailed", "slow", 5, "Uploading notes.txt"); });
    reporter.join();
    Settle(1);
    EXPECT_EQ(box->GetItemCount(), 1u);
    // A warning does not ask for attention.
    EXPECT_EQ(services.attentionRequests, 0);

    Add(ExceptionError, xFailed, "xFailed", "denied", 6, "Backing up Documents");
    Settle(2);
    EXPECT_EQ(services.attentionRequests, 1);

    // The same activity replaces its entry; the newest is now a warning: no attention.
    Add(ExceptionWarning, xFailed, "xFailed", "retrying", 6, "Backing up Documents again");
    Settle(3);
    EXPECT_EQ(box->GetItemCount(), 2u);
    EXPECT_EQ(services.attentionRequests, 1);

    // While the monitor is the active application an error asks for nothing.
    services.active = true;
    Add(ExceptionError, xFailed, "xFailed", "lost", 0, "Syncing Photos");
    Settle(4);
    EXPECT_EQ(services.attentionRequests, 1);
    services.active = false;
    Add(ExceptionError, xFailed, "xFailed", "lost again", 0, "Syncing Photos");
    Settle(5);
    EXPECT_EQ(services.attentionRequests, 2);
    EXPECT_EQ(box->GetItemCount(), 4u);

    // Clearing an activity without an entry posts nothing; with one it removes it.
    box->ClearException(99);
    harness->ProcessPending();
    EXPECT_EQ(notices, 5);
    box->ClearException(5);
    Settle(6);
    EXPECT_EQ(box->GetItemCount(), 3u);
}

TEST_F(ErrorBoxFixture, SelectedRowShowsTheOneLineFormAndIsTaller)
{
    Add(ExceptionInformational, xFailed, "xFailed", "note", 1, "Checked for updates");
    Add(ExceptionWarning, xConsistencyCheck, "xConsistencyCheck", "3 files differ from the vault", 2,
        "Verifying vault");
    Add(ExceptionError, xHTTPBadResult, "xHTTPBadResult", "Forbidden (403)", 3, "Uploading report.pdf");
    Settle(3);

    Select(1);
    EXPECT_EQ(box->GetSelection(), 1);
    // The measure of each row: the selected one holds its two lines within its margins.
    EXPECT_EQ(box->GetItemRect(1).GetHeight(), CVMErrorList::RowHeight(true, box->LineHeight()));
    EXPECT_EQ(box->GetItemRect(0).GetHeight(), CVMErrorList::RowHeight(false, box->LineHeight()));
    EXPECT_GE(box->GetItemRect(1).GetHeight(), 2 * box->LineHeight() + 6);
    std::vector<std::string> details;
    for (int row = 0; row < 3; ++row) {
        box->GetEntries().Visit(row, [&details](const CVMExceptionData& entry) {
            details.push_back(Utf8Of(CVMErrorBox::SelectedRowDetail(entry)));
        });
    }
    EXPECT_EQ(details, (std::vector<std::string>{"xHTTPBadResult - Forbidden (403)", "3 files differ from the vault",
                                                 "xFailed - note"}));
    // Every row is drawn where it now is: the row below the grown one moved down.
    wxImage shot(wxString::FromUTF8(harness->Screenshot(frame, "CVMErrorBoxTest.ErrorList").c_str()),
                 wxBITMAP_TYPE_PNG);
    ASSERT_TRUE(shot.IsOk());
    wxPoint offset = box->GetScreenPosition() - frame->GetScreenPosition();
    for (int row = 0; row < 3; ++row) {
        wxRect rect = box->GetItemRect(row);
        rect.Offset(offset);
        int dark = 0;
        for (int y = rect.y; y < rect.GetBottom(); ++y) {
            for (int x = rect.x + 20; x < rect.x + 120; ++x) {
                dark += shot.GetRed(x, y) < 100 && shot.GetGreen(x, y) < 100 ? 1 : 0;
            }
        }
        if (row != 1) {  // the selected row's text is light on the highlight
            EXPECT_GT(dark, 10) << "row " << row << " has no text";
        }
    }

    Select(2);
    EXPECT_EQ(box->GetItemRect(1).GetHeight(), CVMErrorList::RowHeight(false, box->LineHeight()));
    EXPECT_EQ(box->GetItemRect(2).GetHeight(), CVMErrorList::RowHeight(true, box->LineHeight()));
}

// A row longer than the box ends in "..." within the box's width instead of being cut at its
// edge; the mouse over it shows the whole text. A short row is drawn as it is.
TEST_F(ErrorBoxFixture, LongRowsEndInAnEllipsisAndTheirTooltipHoldsTheWholeText)
{
    const std::string longContext =
        "The drive of the online disk Photos from the office could not be mounted at /home/someone/Corvane/Photos "
        "because the folder is in use by another program that keeps it open";
    Add(ExceptionError, xDriveMapFailed, "xDriveMapFailed", "Mount point in use - please unmount the folder first", 1,
        longContext.c_str());
    Add(ExceptionWarning, xFailed, "xFailed", "note", 2, "Short");
    Settle(2);
    Select(1);

    const int room = box->GetClientSize().GetWidth() - box->IconOf(ExceptionError).GetWidth() - 6;
    wxClientDC dc(box);
    dc.SetFont(box->RowFont());
    const struct {
        size_t row;
        std::string whole;
        bool cut;
    } rows[] = {{0, "Short", false}, {1, longContext, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.whole);
        const wxString shown = box->ShownContext(row.row);
        EXPECT_LE(dc.GetTextExtent(shown).GetWidth(), room);
        if (row.cut) {
            EXPECT_TRUE(shown.EndsWith("...") || shown.EndsWith(wxString::FromUTF8("\xE2\x80\xA6"))) << Utf8Of(shown);
            EXPECT_EQ(0u, longContext.rfind(Utf8Of(shown.substr(0, 20)), 0));
        } else {
            EXPECT_EQ(row.whole, Utf8Of(shown));
        }
    }
    // The selected row's second line fits too.
    EXPECT_LE(dc.GetTextExtent(box->ShownDetail(1)).GetWidth(), room);

    wxMouseEvent move(wxEVT_MOTION);
    const wxRect rect = box->GetItemRect(1);
    move.SetPosition(wxPoint(rect.x + 30, rect.y + rect.height / 2));
    move.SetEventObject(box);
    box->GetEventHandler()->ProcessEvent(move);
    ASSERT_NE(nullptr, box->GetToolTip());
    EXPECT_EQ(longContext + "\nxDriveMapFailed - Mount point in use - please unmount the folder first",
              Utf8Of(box->GetToolTip()->GetTip()));
}

TEST_F(ErrorBoxFixture, CopiesClearsAndShowsDetails)
{
    // Copy All with an empty list puts an empty text on the clipboard.
    SetClipboardText("marker");
    wxCommandEvent copyAll(wxEVT_MENU, CVMErrorBox::ID_COPY_ALL);
    box->GetEventHandler()->ProcessEvent(copyAll);
    EXPECT_EQ(ClipboardText(), "");

    Add(ExceptionError, xFailed, "xFailed", "first", 1, "First job");
    Add(ExceptionWarning, xFailed, "xFailed", "second", 2, "Second job");
    Settle(2);

    // Copy to Clipboard without a selection does nothing.
    SetClipboardText("marker");
    wxCommandEvent copyOne(wxEVT_MENU, CVMErrorBox::ID_COPY_ERROR);
    box->GetEventHandler()->ProcessEvent(copyOne);
    EXPECT_EQ(ClipboardText(), "marker");
    Select(1);
    box->GetEventHandler()->ProcessEvent(copyOne);
    EXPECT_EQ(ClipboardText(), std::string(box->GetEntries().CopyText(1)));
    EXPECT_NE(ClipboardText().find("First job"), std::string::npos);
    box->GetEventHandler()->ProcessEvent(copyAll);
    EXPECT_EQ(ClipboardText(), std::string(box->GetEntries().CopyText(-1)));

    // A double click shows the selected entry in the exception box, its context as message.
    std::string shownMessage;
    std::string shownTitle;
    harness->DriveNextModalDialog([&](wxDialog& dialog) {
        shownTitle = Utf8Of(dialog.GetTitle());
        if (auto* panel = WxTestHarness::Find<CVMErrorPanel>(&dialog)) {
            shownMessage = Unwrapped(panel->GetMessageLabel()->GetLabel());
        }
        dialog.EndModal(wxID_OK);
    });
    wxCommandEvent doubleClick(wxEVT_LISTBOX_DCLICK, CVMErrorBox::ID_ERROR_BOX);
    doubleClick.SetEventObject(box);
    box->GetEventHandler()->ProcessEvent(doubleClick);
    EXPECT_EQ(shownTitle, "Corvane Error");
    EXPECT_EQ(shownMessage, "First job");

    // Clear All Errors.
    wxCommandEvent clearAll(wxEVT_MENU, CVMErrorBox::ID_CLEAR_ALL);
    box->GetEventHandler()->ProcessEvent(clearAll);
    EXPECT_EQ(box->GetItemCount(), 0u);
    EXPECT_EQ(box->GetEntries().Count(), 0);
}

// Each kind's row shows its embedded picture, made small enough for a 20-pixel row.
TEST_F(ErrorBoxFixture, RowsShowTheEmbeddedIconOfTheirKind)
{
    struct Case {
        int kind;
        uint32_t* words;
    };
    const std::vector<Case> cases = {{ExceptionError, error_vpm},
                                     {ExceptionWarning, warning_vpm},
                                     {ExceptionInformational, info_vpm},
                                     {7, info_vpm}};
    for (const Case& c : cases) {
        wxImage icon = box->IconOf(static_cast<ExceptionType>(c.kind)).ConvertToImage();
        EXPECT_EQ(icon.GetWidth(), 16) << c.kind;
        EXPECT_EQ(icon.GetHeight(), 16) << c.kind;
        wxImage expected = ImageFromVpm(c.words).Rescale(16, 16, wxIMAGE_QUALITY_HIGH);
        EXPECT_TRUE(dialogs_test::SamePixels(icon, expected)) << c.kind;
    }
}
