// Shared helpers of the dialogs' display-free tests: the toolkit's PNG reader registered for the
// whole run, a pixel-exact comparison of two images, a log target that records the toolkit's own
// messages (a GUI application shows them as message boxes) and a debug sink that records the
// reports the code under test writes.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <wx/image.h>
#include <wx/log.h>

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

// Whether two images have the same size and the same pixels, alpha included.
inline bool SamePixels(const wxImage& a, const wxImage& b)
{
    if (!a.IsOk() || !b.IsOk() || a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight() ||
        a.HasAlpha() != b.HasAlpha()) {
        return false;
    }
    size_t pixels = static_cast<size_t>(a.GetWidth()) * a.GetHeight();
    return memcmp(a.GetData(), b.GetData(), pixels * 3) == 0 &&
           (!a.HasAlpha() || memcmp(a.GetAlpha(), b.GetAlpha(), pixels) == 0);
}

// Records what the toolkit would have shown the user as error messages.
class RecordingLog : public wxLog {
public:
    RecordingLog() { previous = wxLog::SetActiveTarget(this); }
    ~RecordingLog() override { wxLog::SetActiveTarget(previous); }
    std::vector<wxString> messages;

protected:
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override
    {
        messages.push_back(message);
    }

private:
    wxLog* previous;
};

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
