// The standalone monitor's transport to the service of its own process (InProcessServiceTransport.h).
#include "InProcessServiceTransport.h"

#include "CVException.h"
#include "CVService.h"
#include "CVServiceCaller.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRServiceGatewayConnection.h"

void InProcessServiceTransport::Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned)
{
    CVService* service = CVService::GetSharedService();
    VXRServiceGatewayConnection* target = service != nullptr ? service->GetConnection() : nullptr;
    if (target == nullptr) {
        CStr text;
        text.Format("Transport error during %s: the service of this process is not running",
                    call->GetMethodName().GetString());
        throw CVException(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", nullptr, text);
    }
    CStr answer;
    try {
        CVServiceCallerScope caller("standalone-monitor");
        answer = service->GetDispatcher()->HandleRequest(target, call->GetText());
    } catch (const CVException& failure) {
        VXRMethodResponse fault;
        fault.SetFault(failure);
        answer = fault.GetText();
    }
    response->Deserialize(answer);
}
