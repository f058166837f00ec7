// The settings store's window and list operations on real windows under Xvfb: a stored
// geometry applied and saved back, an off-screen position not applied, and column widths.
#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/listctrl.h>

#include "CVMConfiguration.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

TEST(CVMConfigurationWindowTest, WindowGeometryIsAppliedAndSaved)
{
    WxTestHarness& harness = WxTestHarness::Get();
    CVMConfiguration store;
    store.SaveSetting("monitor.size", "420,260");
    store.SaveSetting("monitor.position", "150,90");
    // The frame starts with another size and position than the stored ones, so the checks below
    // can pass only if the settings were applied.
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Geometry", wxPoint(10, 10), wxSize(200, 150));
    // The name is a prefix: the values are looked up as "monitor.size" and "monitor.position".
    store.GetWindowInfo("monitor", frame);
    ASSERT_TRUE(harness.ShowAndWait(frame));
    EXPECT_EQ(frame->GetSize(), wxSize(420, 260));
    EXPECT_EQ(frame->GetPosition(), wxPoint(150, 90));

    frame->SetSize(wxRect(40, 50, 333, 222));
    // Under X11 a move may take effect only after some events. Saving before the frame reports the
    // new position could store the old one.
    harness.ProcessUntil([frame] { return frame->GetPosition() == wxPoint(40, 50); });
    store.SaveWindowInfo("monitor", frame);
    EXPECT_EQ(std::string(store.GetSetting("monitor.size", nullptr)), "333,222");
    EXPECT_EQ(std::string(store.GetSetting("monitor.position", nullptr)), "40,50");

    // A position on no display is not applied; the window stays where it is.
    store.SaveSetting("monitor.position", "9000,9000");
    store.GetWindowInfo("monitor", frame);
    harness.ProcessPending();
    EXPECT_EQ(frame->GetPosition(), wxPoint(40, 50));
    frame->Destroy();

    // Nothing happens for a null window.
    store.SaveWindowInfo("none", nullptr);
    store.GetWindowInfo("none", nullptr);
    EXPECT_EQ(std::string(store.GetSetting("none.size", "absent")), "absent");
}

TEST(CVMConfigurationWindowTest, ColumnWidthsAreAppliedAndSaved)
{
    WxTestHarness& harness = WxTestHarness::Get();
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Columns", wxDefaultPosition, wxSize(500, 200));
    auto* list = new wxListCtrl(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    for (const char* title : {"Name", "Size", "Date"}) {
        list->AppendColumn(title, wxLIST_FORMAT_LEFT, 50);
    }
    ASSERT_TRUE(harness.ShowAndWait(frame));
    CVMConfiguration store;
    // Five widths for three columns: the 0 leaves the first column at its 50, 120 and 130 are
    // applied, and the last two are ignored.
    store.SaveSetting("restore.filelist.cwidths", "0,120,130,140,150");
    store.GetListViewInfo("restore.filelist", list);
    EXPECT_EQ(list->GetColumnWidth(0), 50);
    EXPECT_EQ(list->GetColumnWidth(1), 120);
    EXPECT_EQ(list->GetColumnWidth(2), 130);

    list->SetColumnWidth(0, 77);
    // Saving writes the actual widths of the existing columns, so the 0 and the two surplus values
    // disappear from the setting.
    store.SaveListViewInfo("restore.filelist", list);
    EXPECT_EQ(std::string(store.GetSetting("restore.filelist.cwidths", nullptr)), "77,120,130");

    auto* empty = new wxListCtrl(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    // A list without columns stores an empty value; the setting exists afterwards, so the default
    // is not returned.
    store.SaveListViewInfo("empty", empty);
    EXPECT_EQ(std::string(store.GetSetting("empty.cwidths", "absent")), "");
    frame->Destroy();
}
