// Shared helpers of the dialogs' display-free tests: the toolkit's PNG reader registered for the
// whole run, and a debug sink that records the reports the code under test writes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <wx/image.h>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "VelmorDebug.h"

namespace dialogs_test {

// Registers the PNG reader as the monitor's start-up does (the only reader it registers).
inline void RegisterPngReader()
{
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        wxImage::AddHandler(new wxPNGHandler);
    }
}

// Registered as the monitor's debug sink for its lifetime.
class RecordingDebugSink : public IDebugEventSink {
public:
    RecordingDebugSink() { previous = SetDebugMonitorApp(this); }
    ~RecordingDebugSink() { SetDebugMonitorApp(previous); }

    void OnDebugPrint(const char* text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(text);
    }
    void OnException(ExceptionType, const CVException& exception, const char* text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back({text, exception.code});
    }
    void OnClearException(int) override {}

    struct Report {
        std::string text;
        CVExceptionCode code;
    };
    std::vector<Report> Reports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

private:
    IDebugEventSink* previous;
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<Report> reports;
};

}  // namespace dialogs_test
