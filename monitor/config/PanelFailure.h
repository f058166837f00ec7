// How the configuration window and its pages report a service call that failed in an event
// handler: the place is added to the exception's trail, the exception is written to the debug
// log at debug level 3 or more, and it is shown in the monitor's error box with a context text
// that names the failed action.
//
// Threads: the user-interface thread.
#pragma once

class CVException;

// source names the class (the trail's file part); context is the box's text.
void ReportPanelFailure(CVException& e, const char* source, const char* context, int line, const char* function);
