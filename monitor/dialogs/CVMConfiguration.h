// CVMConfiguration: the monitor's settings store (GenericConfiguration) with the operations of
// windows: a window's size and position under "<name>.size" and "<name>.position" ("%d,%d"),
// a list's column widths under "<name>.cwidths" (the widths in column order, "%d" each, joined
// by ","). The decisions (what a stored value means for a window or a list) are plain functions
// below, testable without a display; the member functions only move values between them and the
// toolkit.
//
// Threads: user-interface thread only.
#pragma once

#include <functional>
#include <vector>

#include <wx/gdicmn.h>

#include "GenericConfiguration.h"

class wxListCtrl;
class wxTopLevelWindow;

// What to do with a window's stored geometry.
struct CVMWindowPlacement {
    bool setSize = false;
    wxSize size;
    bool move = false;
    wxPoint position;
    bool centre = false;
};

class CVMConfiguration : public GenericConfiguration {
public:
    // A "%d,%d" value, or the default when absent, empty or without a comma.
    wxSize GetSettingSize(const char* name, const wxSize& defaultSize) const;
    wxPoint GetSettingPoint(const char* name, const wxPoint& defaultPoint) const;
    void SaveSettingSize(const char* name, const wxSize& size);
    void SaveSettingPoint(const char* name, const wxPoint& point);

    // Stores the size and position of the window's normal state: a maximised or iconised window
    // is restored for the reading and put back into its state afterwards (the state itself is
    // not stored). Nothing happens for a null window.
    void SaveWindowInfo(const char* name, wxTopLevelWindow* window);
    // Applies the stored size and position (see PlanWindowPlacement).
    void GetWindowInfo(const char* name, wxTopLevelWindow* window);
    // Stores the list's column widths; a list without columns stores an empty value. Nothing
    // happens for a null list.
    void SaveListViewInfo(const char* name, wxListCtrl* list);
    // Applies the stored widths (see ColumnWidthsToApply). Nothing happens for a null list or an
    // empty value.
    void GetListViewInfo(const char* name, wxListCtrl* list);

    // A stored size of (0, 0) is no size and a stored position of (0, 0) no position. A stored
    // position is applied only when some display contains it; otherwise a window whose current
    // position is on a display stays there, and one whose position is off every display is
    // centred.
    static CVMWindowPlacement PlanWindowPlacement(const wxSize& storedSize, const wxPoint& storedPosition,
                                                  const wxPoint& currentPosition,
                                                  const std::function<bool(const wxPoint&)>& onSomeDisplay);
    // The widths for columns 0, 1, ... from a stored value: pieces split at "," from the left,
    // ending at the first empty piece and after columnCount pieces. A width of 0 or less keeps
    // its column as it is (given as 0 here).
    static std::vector<int> ColumnWidthsToApply(const char* value, int columnCount);
    // "w0,w1,...": the stored form of column widths.
    static CStr FormatColumnWidths(const std::vector<int>& widths);
};
