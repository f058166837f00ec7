// Two tests that dialogs run on their text fields before they accept them. They are templates
// over the control type so that any type with GetValue() returning a wxString will do: the
// program uses them over wxTextCtrl, tests over plain records.
//
// Threads: whatever thread may read the controls (the user-interface thread for windows).
#pragma once

#include <vector>

#include <wx/string.h>

template <class Control> class TextControlValidatorNoSpaces {
public:
    // True when no control is blank; white space alone counts as blank. An empty list passes.
    static bool AreValid(const std::vector<Control*>& controls)
    {
        for (Control* control : controls) {
            wxString text = control->GetValue();
            text.Trim(true).Trim(false);
            if (text.IsEmpty()) {
                return false;
            }
        }
        return true;
    }
};

template <class Control> class ControlValidatorValuesMatch {
public:
    // True when both controls hold exactly the same text: a password and its confirmation must
    // not differ even in case or in a trailing space.
    static bool AreValid(Control* first, Control* second) { return first->GetValue() == second->GetValue(); }
};
