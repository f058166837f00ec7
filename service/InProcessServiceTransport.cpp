// The standalone monitor's transport to the service of its own process (InProcessServiceTransport.h).
#include "InProcessServiceTransport.h"

#include "CVException.h"
#include "CVService.h"
#include "CVServiceCaller.h"
#include "VXRException.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"

void InProcessServiceTransport::Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned)
{
    CStr answer;
    bool served = false;
    try {
        CVServiceCallerScope caller("standalone-monitor");
        served = CVService::ServeInProcessCall(call->GetText(), answer);
    } catch (const CVException& failure) {
        VXRMethodResponse fault;
        fault.SetFault(failure);
        answer = fault.GetText();
        served = true;
    }
    if (!served) {
        CStr text;
        text.Format("Transport error during %s: the service of this process is not running",
                    call->GetMethodName().GetString());
        throw CVException(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", nullptr, text);
    }
    response->Deserialize(answer);
    // As over the network: the service's refusal reaches the caller as the service's own
    // exception, not as a response whose missing results the caller would then trip over.
    if (response->IsFault()) {
        throw VXRException(response->GetFaultString());
    }
}
