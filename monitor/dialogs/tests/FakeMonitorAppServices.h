// A stand-in for the monitor's application object in window tests: records what the dialogs ask
// of it and answers "is the application active" as the test says. Registered for the life of
// the object.
#pragma once

#include <string>
#include <vector>

#include "CVMConfiguration.h"
#include "MonitorAppServices.h"

class FakeMonitorAppServices : public IMonitorAppServices {
public:
    FakeMonitorAppServices() { m_Previous = SetMonitorAppServices(this); }
    ~FakeMonitorAppServices() { SetMonitorAppServices(m_Previous); }
    FakeMonitorAppServices(const FakeMonitorAppServices&) = delete;
    FakeMonitorAppServices& operator=(const FakeMonitorAppServices&) = delete;

    CVMConfiguration& GetMonitorConfiguration() override { return configuration; }
    void RequestUserAttention() override { ++attentionRequests; }
    bool IsApplicationActive() override { return active; }
    void ShowDebugDialog() override { ++debugDialogRequests; }
    void SetDebugLevel(int level) override { debugLevels.push_back(level); }
    bool IsServiceDebugModeEnabled() override { return serviceDebugMode; }
    ConfigProxyServer* GetProxyServer() override { return nullptr; }
    const char* GetUsernamePromptString() override { return "E-mail Address:"; }

    CVMConfiguration configuration;
    bool active = false;
    bool serviceDebugMode = false;
    int attentionRequests = 0;
    int debugDialogRequests = 0;
    std::vector<int> debugLevels;

private:
    IMonitorAppServices* m_Previous = nullptr;
};
