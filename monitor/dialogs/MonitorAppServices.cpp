// The registration point of the monitor's application object (MonitorAppServices.h).
#include "MonitorAppServices.h"

#include "CVException.h"

namespace {
// Keeps one unowned pointer that the setter swaps and the getter reads; handing back the old
// pointer lets a caller, such as a test, restore it afterwards.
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

void IMonitorAppServices::ClearServiceConfiguration()
{
    CV_THROW(xServiceNotRunning, "There is no service whose configuration could be erased.");
}
