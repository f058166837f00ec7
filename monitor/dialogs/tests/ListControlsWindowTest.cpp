// The list controls on a real window: header clicks sort through Sort(), and the check list
// reports clicks on a row's check picture and the space bar on its selected rows, with real
// mouse and keyboard input from the X server's test extension. Screenshots of the lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <wx/frame.h>
#include <wx/imaglist.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include "CheckListCtrl.h"
#include "DialogsTestSupport.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

constexpr int kListId = 7001;
enum { imageChecked = 0, imageUnchecked = 1 };

// A list that shows sortable data: it sorts its rows by the clicked column's text.
class NameList : public CheckListCtrl {
public:
    using CheckListCtrl::CheckListCtrl;

    void Sort() override
    {
        sorts.emplace_back(sortColumn, ascending, previousSortColumn);
        std::vector<std::vector<wxString>> rows;
        for (long row = 0; row < GetItemCount(); ++row) {
            std::vector<wxString> cells;
            for (int column = 0; column < GetColumnCount(); ++column) {
                cells.push_back(GetItemText(row, column));
            }
            rows.push_back(cells);
        }
        int column = sortColumn;
        bool up = ascending;
        std::stable_sort(rows.begin(), rows.end(), [column, up](const auto& a, const auto& b) {
            return up ? a[column] < b[column] : b[column] < a[column];
        });
        for (long row = 0; row < GetItemCount(); ++row) {
            for (int column = 0; column < GetColumnCount(); ++column) {
                SetItem(row, column, rows[row][column]);
            }
        }
    }

    std::vector<std::tuple<int, bool, int>> sorts;
};

wxBitmap CheckPicture(uint32_t* words)
{
    return wxBitmap(ImageFromVpm(words).Rescale(16, 16, wxIMAGE_QUALITY_HIGH));
}

class ListControlsWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        dialogs_test::RegisterPngReader();
        frame = new wxFrame(nullptr, wxID_ANY, "Check list", wxDefaultPosition, wxSize(420, 260));
        auto* panel = new wxPanel(frame);
        list = new NameList(panel, kListId, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
        images = new wxImageList(16, 16);
        images->Add(CheckPicture(cb_checked_vpm));
        images->Add(CheckPicture(cb_unchecked_vpm));
        list->AssignImageList(images, wxIMAGE_LIST_SMALL);
        list->AppendColumn("Name", wxLIST_FORMAT_LEFT, 160);
        list->AppendColumn("Size", wxLIST_FORMAT_LEFT, 90);
        list->AppendColumn("Kind", wxLIST_FORMAT_LEFT, 120);
        const char* rows[][3] = {{"Documents", "4 GB", "folder"}, {"Photos", "12 GB", "folder"},
                                 {"notes.txt", "2 KB", "file"},   {"Music", "30 GB", "folder"},
                                 {"budget.ods", "80 KB", "file"}};
        for (long row = 0; row < 5; ++row) {
            list->InsertItem(row, rows[row][0], imageUnchecked);
            list->SetItem(row, 1, rows[row][1]);
            list->SetItem(row, 2, rows[row][2]);
        }
        // The owner keeps the check state in the row's picture.
        panel->Bind(EVT_LISTCHECK_CLICKED, [this](wxListEvent& event) {
            clicked.push_back(event.GetIndex());
            EXPECT_EQ(list, event.GetEventObject());
            wxListItem item;
            item.SetId(event.GetIndex());
            item.SetMask(wxLIST_MASK_IMAGE);
            list->GetItem(item);
            list->SetItemImage(event.GetIndex(), item.GetImage() == imageChecked ? imageUnchecked : imageChecked);
        }, kListId);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(list, 1, wxEXPAND | wxALL, 6);
        panel->SetSizer(sizer);
        ASSERT_TRUE(harness->ShowAndWait(frame));
        frame->Raise();
        harness->ProcessPending();
    }
    void TearDown() override
    {
        if (frame != nullptr) {
            frame->Destroy();
            harness->ProcessPending();
        }
    }

    int ImageOf(long row)
    {
        wxListItem item;
        item.SetId(row);
        item.SetMask(wxLIST_MASK_IMAGE);
        list->GetItem(item);
        return item.GetImage();
    }

    // A real click of the left button at a point of the list (client coordinates, as the item
    // rectangles give them).
    void ClickList(const wxPoint& point)
    {
        wxUIActionSimulator simulator;
        simulator.MouseMove(list->ClientToScreen(point));
        harness->ProcessPending();
        simulator.MouseClick();
    }

    // The generic list draws its header and its rows in two child windows, the header on top.
    wxWindow* RowsWindow() { return ListChild(true); }
    wxWindow* HeaderWindow() { return ListChild(false); }
    wxWindow* ListChild(bool rows)
    {
        return WxTestHarness::FindChild(list, [this, rows](wxWindow* window) {
            return window->GetParent() == list && (window->GetPosition().y > 0) == rows;
        });
    }

    WxTestHarness* harness = nullptr;
    wxFrame* frame = nullptr;
    NameList* list = nullptr;
    wxImageList* images = nullptr;
    std::vector<long> clicked;
};

TEST_F(ListControlsWindowTest, HeaderClicksSortAndRememberThePreviousColumn)
{
    EXPECT_EQ(wxString("CheckListCtrl"), list->GetClassInfo()->GetClassName());
    EXPECT_TRUE(list->IsKindOf(wxCLASSINFO(SortableListCtrl)));
    wxWindow* header = HeaderWindow();
    ASSERT_NE(nullptr, header);
    wxUIActionSimulator simulator;
    auto clickHeader = [&](int column) {
        int x = 0;
        for (int i = 0; i < column; ++i) {
            x += list->GetColumnWidth(i);
        }
        size_t before = list->sorts.size();
        // Clicks on the same column land apart, so that the second one is no double click.
        x += 10 + 30 * static_cast<int>(before);
        simulator.MouseMove(header->ClientToScreen(wxPoint(x, header->GetClientSize().GetHeight() / 2)));
        harness->ProcessPending();
        simulator.MouseClick();
        EXPECT_TRUE(harness->ProcessUntil([&] { return list->sorts.size() > before; }));
    };

    clickHeader(0);
    clickHeader(0);
    // Descending by name, compared as the subclass compares them (upper case before lower).
    EXPECT_EQ(wxString("notes.txt"), list->GetItemText(0));
    EXPECT_EQ(wxString("Documents"), list->GetItemText(4));
    harness->Screenshot(frame, "ListControlsWindowTest.SortedByNameDescending");
    clickHeader(2);
    EXPECT_EQ(wxString("file"), list->GetItemText(0, 2));

    using Sort = std::tuple<int, bool, int>;
    EXPECT_EQ((std::vector<Sort>{Sort(0, true, -1), Sort(0, false, -1), Sort(2, true, 0)}), list->sorts);
    harness->Screenshot(frame);
}

TEST_F(ListControlsWindowTest, ClickOnARowsCheckPictureReportsThatRowOnly)
{
    wxRect icon;
    wxRect label;
    ASSERT_TRUE(list->GetSubItemRect(3, 0, icon, wxLIST_RECT_ICON));
    ASSERT_TRUE(list->GetSubItemRect(1, 0, label, wxLIST_RECT_LABEL));

    ClickList(wxPoint(icon.x + icon.width / 2, icon.y + icon.height / 2));
    ASSERT_TRUE(harness->ProcessUntil([&] { return list->IsSelected(3); }));
    EXPECT_EQ(std::vector<long>{3}, clicked);
    EXPECT_EQ(imageChecked, ImageOf(3));

    // A click on the label selects the row and checks nothing.
    ClickList(wxPoint(label.x + label.width / 2, label.y + label.height / 2));
    ASSERT_TRUE(harness->ProcessUntil([&] { return list->IsSelected(1); }));
    EXPECT_EQ(std::vector<long>{3}, clicked);
    EXPECT_EQ(imageUnchecked, ImageOf(1));
    harness->Screenshot(frame);
}

TEST_F(ListControlsWindowTest, SpaceBarReportsEverySelectedRowInRowOrder)
{
    list->Select(4);
    list->Select(0);
    list->Select(2);
    list->SetFocus();
    ASSERT_TRUE(harness->ProcessUntil([&] { return RowsWindow()->HasFocus() || list->HasFocus(); }));

    wxUIActionSimulator simulator;
    simulator.Char('a');
    harness->ProcessPending();
    EXPECT_TRUE(clicked.empty()) << "only the space bar checks";

    simulator.Char(WXK_SPACE);
    ASSERT_TRUE(harness->ProcessUntil([&] { return clicked.size() >= 3; }));
    harness->ProcessPending();
    EXPECT_EQ((std::vector<long>{0, 2, 4}), clicked);
    for (long row : {0, 2, 4}) {
        EXPECT_EQ(imageChecked, ImageOf(row)) << row;
    }
    EXPECT_EQ(imageUnchecked, ImageOf(1));
    harness->Screenshot(frame);
}

}  // namespace
