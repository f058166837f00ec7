// The path validator and the reluctant sizer on real windows: a failing path field keeps its
// dialog from validating, names the reason and takes the focus back; a failure of the manager
// fails the field instead of escaping the dialog; the sizer holds a removed row's height and then
// lets go of it with its timer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "CVException.h"
#include "CVMPathValidator.h"
#include "DialogsTestSupport.h"
#include "ReluctantBoxSizer.h"
#include "StubManager.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// A path validator whose failures are recorded instead of shown in a message box.
class RecordingPathValidator : public CVMPathValidator {
public:
    RecordingPathValidator(_PathValidationCriteria criterion, ICVManager* manager,
                           std::shared_ptr<std::vector<wxString>> shown)
        : CVMPathValidator(criterion, manager), shown(std::move(shown))
    {
    }
    wxObject* Clone() const override { return new RecordingPathValidator(*this); }

protected:
    void ShowFailure(wxWindow*, const wxString& message) override { shown->push_back(message); }

private:
    std::shared_ptr<std::vector<wxString>> shown;
};

class ServiceFolders : public dialogs_test::StubManager {
public:
    bool DirectoryExistsUTF8(const char* path) override
    {
        if (failing) {
            CV_THROW(xServiceTransport, "Transport error during mgr.DirectoryExistsUTF8");
        }
        return std::string(path) == "/srv/backups";
    }
    bool failing = false;
};

class LayoutAndValidatorWindowTest : public ::testing::Test {
protected:
    void SetUp() override { harness = &WxTestHarness::Get(); }

    WxTestHarness* harness = nullptr;
};

TEST_F(LayoutAndValidatorWindowTest, PathFieldsPassOrFailWithTheirReason)
{
    ServiceFolders manager;
    auto shown = std::make_shared<std::vector<wxString>>();
    wxDialog dialog(nullptr, wxID_ANY, "Backup folder");
    auto* existing = new wxTextCtrl(&dialog, wxID_ANY, "/srv/backups", wxDefaultPosition, wxSize(240, -1), 0,
                                    RecordingPathValidator(PathMustExist, &manager, shown));
    auto* characters = new wxTextCtrl(&dialog, wxID_ANY, "C:\\Backups", wxDefaultPosition, wxSize(240, -1), 0,
                                      RecordingPathValidator(PathWithoutRefusedCharacters, nullptr, shown));
    auto* other = new wxButton(&dialog, wxID_OK, "OK");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(existing, 0, wxALL, 6);
    sizer->Add(characters, 0, wxALL, 6);
    sizer->Add(other, 0, wxALL, 6);
    dialog.SetSizerAndFit(sizer);
    ASSERT_TRUE(harness->ShowAndWait(&dialog));

    auto* pathValidator = dynamic_cast<CVMPathValidator*>(characters->GetValidator());
    ASSERT_NE(nullptr, pathValidator);
    EXPECT_EQ(PathWithoutRefusedCharacters, pathValidator->GetCriterion());
    EXPECT_TRUE(dialog.Validate()) << "a folder of the service and a drive letter's colon pass";
    EXPECT_TRUE(shown->empty());

    characters->ChangeValue("C:\\Backups\\what?");
    other->SetFocus();
    harness->ProcessPending();
    EXPECT_FALSE(dialog.Validate());
    ASSERT_EQ(1u, shown->size());
    EXPECT_EQ(wxString("C:\\Backups\\what?: Path cannot contain any of: :?*\"<>"), shown->back());
    EXPECT_TRUE(harness->ProcessUntil([&] { return characters->HasFocus(); })) << "the focus goes back";

    characters->ChangeValue("C:\\Backups");
    existing->ChangeValue("/home/monitor/100%s");
    EXPECT_FALSE(dialog.Validate());
    ASSERT_EQ(2u, shown->size());
    EXPECT_EQ(wxString("/home/monitor/100%s: Path does not exist."), shown->back());
    harness->Screenshot(&dialog);

    // The service cannot be asked: the field fails with the reason, and the failure is reported.
    dialogs_test::RecordingDebugSink sink;
    manager.failing = true;
    existing->ChangeValue("/srv/backups");
    EXPECT_FALSE(dialog.Validate());
    ASSERT_EQ(3u, shown->size());
    EXPECT_NE(wxNOT_FOUND, shown->back().Find("/srv/backups: ")) << shown->back();
    EXPECT_NE(wxNOT_FOUND, shown->back().Find("Transport error during mgr.DirectoryExistsUTF8")) << shown->back();
    auto reports = sink.Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(xServiceTransport, reports[0].code);
    EXPECT_EQ("Failed to check the path /srv/backups", reports[0].text);
}

TEST_F(LayoutAndValidatorWindowTest, ValidatorOfNoWindowIsAnAssertion)
{
    ServiceFolders manager;
    CVMPathValidator validator(PathMustExist, &manager);
    CVMPathValidator copy(validator);
    std::unique_ptr<wxObject> clone(validator.Clone());
    auto* cloned = dynamic_cast<CVMPathValidator*>(clone.get());
    ASSERT_NE(nullptr, cloned);
    EXPECT_EQ(PathMustExist, cloned->GetCriterion());
    EXPECT_EQ(&manager, cloned->GetManager());
    EXPECT_EQ(&manager, copy.GetManager());
    try {
        validator.Validate(nullptr);
        FAIL() << "no exception";
    } catch (const CVException& e) {
        EXPECT_EQ(xAssertFailed, e.code);
        EXPECT_STREQ("m_validatorWindow != NULL", e.errorDetails);
    }
}

TEST_F(LayoutAndValidatorWindowTest, SizerHoldsARemovedRowsHeightThenLetsGo)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Running operations", wxDefaultPosition, wxSize(300, 420));
    auto* panel = new wxPanel(frame);
    auto* operations = new ReluctantBoxSizer(wxVERTICAL, 40);
    auto addRow = [&](int height, const wxColour& colour) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        auto* rowPanel = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(200, height));
        rowPanel->SetBackgroundColour(colour);
        row->Add(rowPanel);
        operations->Add(row);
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

    tall.second->Destroy();
    EXPECT_TRUE(operations->Remove(tall.first));
    panel->Layout();
    EXPECT_EQ(340, operations->GetMinSize().GetHeight()) << "the removed row's height is kept";
    EXPECT_EQ(340, operations->GetSize().GetHeight());
    EXPECT_TRUE(operations->IsTimerRunning());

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
        while (next < steps.size() && steps[next] != height) {
            ++next;
        }
        EXPECT_LT(next, steps.size()) << height << " is no step, or out of order";
    }
    EXPECT_EQ(40, operations->GetSize().GetHeight()) << "the remaining row governs again";
    harness->Screenshot(frame);
    frame->Destroy();
    harness->ProcessPending();
}

}  // namespace
