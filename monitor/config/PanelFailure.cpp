// Failure reports of the configuration window's handlers (PanelFailure.h).
#include "PanelFailure.h"

#include "CVException.h"
#include "ExceptionMessageBox.h"
#include "VelmorDebug.h"

// Adds the caller's place to the exception first, so that the debug log and then the error box
// receive it with that place included.
void ReportPanelFailure(CVException& e, const char* source, const char* context, int line, const char* function)
{
    e.AddStackTrace(source, line, function);
    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "%s", context);
    ShowExceptionMessageBox(ExceptionError, e, context, nullptr);
}
