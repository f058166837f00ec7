// CVMPathValidator: path fields checked against PathValidationRule (see CVMPathValidator.h).
#include "CVMPathValidator.h"

#include <wx/msgdlg.h>
#include <wx/textentry.h>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "ExceptionMessageBox.h"
#include "MonitorMessageBox.h"
#include "VelmorDebug.h"

// The base validator gets no filter and no string to transfer to or from, so it neither restricts
// typing nor moves data; the check in Validate is all that this class adds.
CVMPathValidator::CVMPathValidator(_PathValidationCriteria criterion, ICVManager* manager)
    : wxTextValidator(wxFILTER_NONE, nullptr), criterion(criterion), manager(manager)
{
}

CVMPathValidator::CVMPathValidator(const CVMPathValidator& other)
    : wxTextValidator(other), criterion(other.criterion), manager(other.manager)
{
}

// wxWidgets gives a window its own clone of the validator passed to it. Without this override the
// window would hold a plain wxTextValidator and the path check would be lost. Original and clone
// share the same manager.
wxObject* CVMPathValidator::Clone() const
{
    return new CVMPathValidator(*this);
}

bool CVMPathValidator::Validate(wxWindow* parent)
{
    // Both assertions stand outside the try block, so their exceptions reach the caller instead of
    // being shown as a failed path check.
    CV_ASSERT(m_validatorWindow != NULL);
    wxTextEntry* entry = GetTextEntry();
    CV_ASSERT(entry != NULL);
    wxString text = entry->GetValue();

    try {
        const wxScopedCharBuffer utf8 = text.utf8_str();
        std::string failure = CheckPathText(criterion, std::string(utf8.data(), utf8.length()), manager);
        // An empty result means the path passed; otherwise it is the reason to show.
        if (failure.empty()) {
            return true;
        }
        ShowMonitorMessageBox(wxString::FromUTF8(failure.data(), failure.size()), "Path Validation Error",
                              wxOK | wxICON_WARNING, parent);
    } catch (CVException& e) {
        // The question could not be asked (the service is gone, say): the field cannot be shown
        // to pass, and the dialog stays open with the reason.
        e.AddStackTrace(__FILE__, __LINE__, "CVMPathValidator::Validate");
        CStr what;
        what.Format("Failed to check the path %s", static_cast<const char*>(text.utf8_str()));
        // The text goes through "%s" because a path may itself contain percent signs.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "%s", what.GetString());
        ShowExceptionMessageBox(ExceptionError, e, what, nullptr);
    }
    // Reached after a refused path and after a failed check alike.
    m_validatorWindow->SetFocus();
    return false;
}
