// The registration point of the monitor's application object (MonitorAppServices.h).
#include "MonitorAppServices.h"

namespace {
IMonitorAppServices* g_MonitorAppServices = nullptr;
}

IMonitorAppServices* SetMonitorAppServices(IMonitorAppServices* services)
{
    IMonitorAppServices* previous = g_MonitorAppServices;
    g_MonitorAppServices = services;
    return previous;
}

IMonitorAppServices* GetMonitorAppServices()
{
    return g_MonitorAppServices;
}
