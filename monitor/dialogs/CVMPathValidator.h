// CVMPathValidator: the validator of path fields (a wxTextCtrl or other text entry). Under
// criterion 1 the path must be a folder on the service's machine, asked through the manager;
// under criterion 2 it must not hold characters that paths on some systems refuse (the rules are
// PathValidationRule's). A failing field keeps its dialog open: the reason is shown in a message
// box titled "Path Validation Error" and the keyboard focus goes back into the field.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/valtext.h>

#include "PathValidationRule.h"

class ICVManager;

class CVMPathValidator : public wxTextValidator {
public:
    // manager is not owned; it is used by criterion 1 only and must outlive the validator.
    CVMPathValidator(_PathValidationCriteria criterion, ICVManager* manager);
    CVMPathValidator(const CVMPathValidator& other);

    wxObject* Clone() const override;
    // True when the field's text passes. A validator attached to no window fails with
    // CVException xAssertFailed. A failure of the manager fails the field: it is written to the
    // debug output and shown with ShowExceptionMessageBox.
    bool Validate(wxWindow* parent) override;

    _PathValidationCriteria GetCriterion() const { return criterion; }
    ICVManager* GetManager() const { return manager; }

private:
    _PathValidationCriteria criterion;
    ICVManager* manager;
};
