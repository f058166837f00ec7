// The main window against the service's real RPC object in this process (the service bench):
// a monitor application connected to it over HTTP, whose connection thread's polls can be held
// at the transport while a test acts, so that the manager calls read are the test's own. A
// service that cannot be reached is a transport that fails the one call; a service that refuses
// is the recording manager throwing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <wx/menu.h>

#include "CVMFrame.h"
#include "ManagerMethodHandlers.h"
#include "ServiceBench.h"
#include "ShellTestSupport.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"

namespace shelltest {

using Calls = std::vector<std::string>;

// Holds the connection thread's polls while closed (and says when none is on its way to the
// service), and fails chosen methods as an unreachable service does.
class CommandTransport : public VXRTransport {
public:
    explicit CommandTransport(VXRTransport* inner) : m_Inner(inner) {}
    void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) override
    {
        std::string method = call->GetMethodName().GetString();
        if (method == "GetEvents") {
            std::unique_lock<std::mutex> scope(m_Lock);
            m_Changed.wait(scope, [this] { return m_Open; });
            ++m_PollsInFlight;
        } else {
            std::lock_guard<std::mutex> scope(m_Lock);
            if (m_Unreachable.count(method) != 0) {
                CV_THROW_FORMAT(xServiceTransport, "Transport error during %s", method.c_str());
            }
        }
        try {
            m_Inner->Perform(call, response, timeout);
        } catch (...) {
            PollDone(method);
            throw;
        }
        PollDone(method);
    }
    // Closes the gate and waits until no poll is at the service any more.
    void HoldPolls()
    {
        std::unique_lock<std::mutex> scope(m_Lock);
        m_Open = false;
        m_Changed.wait(scope, [this] { return m_PollsInFlight == 0; });
    }
    void ReleasePolls()
    {
        {
            std::lock_guard<std::mutex> scope(m_Lock);
            m_Open = true;
        }
        m_Changed.notify_all();
    }
    void SetUnreachable(const std::string& method)
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Unreachable = {method};
    }

private:
    void PollDone(const std::string& method)
    {
        if (method != "GetEvents") {
            return;
        }
        {
            std::lock_guard<std::mutex> scope(m_Lock);
            --m_PollsInFlight;
        }
        m_Changed.notify_all();
    }

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Open = true;
    int m_PollsInFlight = 0;
    std::set<std::string> m_Unreachable;
    std::unique_ptr<VXRTransport> m_Inner;
};

inline std::string Utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

// The item reached by following labels from a menu down its submenus, or null.
inline wxMenuItem* FindItem(wxMenu* menu, const std::vector<std::string>& path)
{
    wxMenuItem* found = nullptr;
    for (const std::string& label : path) {
        if (menu == nullptr) {
            return nullptr;
        }
        found = nullptr;
        for (wxMenuItem* item : menu->GetMenuItems()) {
            if (!item->IsSeparator() && Utf8(item->GetItemLabelText()) == label) {
                found = item;
                break;
            }
        }
        if (found == nullptr) {
            return nullptr;
        }
        menu = found->GetSubMenu();
    }
    return found;
}

class FrameServiceWindowTest : public ShellWindowTest {
protected:
    void SetUp() override
    {
        ShellWindowTest::SetUp();
        SetMonitorMessageBoxHandlerForTesting([this](const wxString& message, const wxString& caption, long style) {
            boxes.push_back(Utf8(caption) + ": " + Utf8(message));
            if ((style & wxYES_NO) != 0) {
                return answerYes ? wxYES : wxNO;
            }
            return answerYes ? wxOK : wxCANCEL;
        });
        CVMFrame::SetBrowserLauncherForTesting([this](const wxString& url) {
            opened.push_back(Utf8(url));
            return browserStarts;
        });
        ManagerMethodTable::Install();
        bench = std::make_unique<servicebench::ServiceBench>(servicebench::Carrier::HTTP);
        transport = new CommandTransport(new VXRHTTPTransport("127.0.0.1", bench->port, "/xmlrpc"));
        servicebench::InstallTransport(transport);
        // The service's Internet check meets a closed port: it stays offline and asks nobody.
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorOnlineCheck::Instance().ResetForTesting();
        Manager().configured = true;
        Manager().active = false;
        Manager().intResult = PlatformLinux;  // GetPlatform
        Manager().makeReport = [this](int bucketID, bool pending) { return script.Make(bucketID, pending); };
        app = MakeApp();
    }
    void TearDown() override
    {
        transport->ReleasePolls();
        // Toolbar reloads the commands posted reach the window while its application lives.
        corvane_test::WxTestHarness::Get().ProcessPending();
        app.reset();
        bench.reset();
        SetManagerMethodTable(nullptr);
        CVMFrame::SetBrowserLauncherForTesting(nullptr);
        VelmorOnlineCheck::Instance().ResetForTesting();
        ShellWindowTest::TearDown();
    }

    testsupport::RecordingManager& Manager() { return *bench->host.current; }
    CVMFrame* Frame() { return app->GetMainFrame(); }

    // Connects the monitor to the bench's service, whose configuration is `config`, and waits for
    // the window to show it.
    void StartAndConnect(std::unique_ptr<GlobalConfig> config)
    {
        Manager().activeConfiguration = std::move(config);
        ASSERT_TRUE(app->OnInit());
        app->AddPendingEvent(wxCommandEvent(EVT_GATEWAY_SERVICE_SELECTED, -1));
        ASSERT_TRUE(Until([&] {
            return app->IsManagerReady() && app->GetConnection().GetState() == asPolling && Frame() != nullptr &&
                   Frame()->GetToolBarOrNull() != nullptr && Frame()->Configuration() != nullptr;
        }));
    }

    // Runs one command with the polls held: the manager calls it made, in order.
    Calls Run(wxCommandEvent& event)
    {
        transport->HoldPolls();
        Manager().calls.clear();
        boxes.clear();
        Frame()->GetEventHandler()->ProcessEvent(event);
        Calls calls = Manager().calls;
        transport->ReleasePolls();
        return calls;
    }
    Calls RunMenu(int id)
    {
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(Frame());
        return Run(event);
    }
    // A menu of the window by its title, then labels down to the item.
    Calls RunMenu(const std::string& title, const std::vector<std::string>& path)
    {
        wxMenuBar* bar = Frame()->GetMenuBar();
        int index = bar->FindMenu(wxString::FromUTF8(title.c_str()));
        wxMenuItem* item = index == wxNOT_FOUND ? nullptr : FindItem(bar->GetMenu(index), path);
        if (item == nullptr) {
            ADD_FAILURE() << "no item " << title << " > " << (path.empty() ? "" : path.back());
            return {"(no item)"};
        }
        return RunMenu(item->GetId());
    }
    Calls RunButton(wxWindow* button)
    {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        return Run(event);
    }
    std::string ToolLabel(int id)
    {
        wxToolBar* tools = Frame()->GetToolBarOrNull();
        if (tools == nullptr || tools->FindById(id) == nullptr) {
            return "";
        }
        return Utf8(tools->FindById(id)->GetLabel());
    }

    std::unique_ptr<servicebench::ServiceBench> bench;
    CommandTransport* transport = nullptr;  // owned by the process-wide slot
    AppPointer app;
    Script script;
    bool answerYes = true;
    std::vector<std::string> opened;
    bool browserStarts = true;  // what the recorded launcher answers
};

}  // namespace shelltest
