// InProcessServiceTransport: the standalone monitor's way to the service of its own process.
// Each call goes straight to the shared service's dispatcher, with the relay connection's object
// as the service-level target, as a call that came through the relay would. The service never
// listens at a port, so without a relay this is the only way in.
//
// When the process has no running service (not started yet, or stopped), a call fails with
// xServiceTransport "Transport error during <method>: the service of this process is not running",
// as a remote service that went away fails the monitor's calls. A failure inside the service
// is thrown as the service's own exception (the call's fault, read back), not as a transport
// error, as the network transports do.
//
// Threads: any thread; calls run on the caller's thread.
#pragma once

#include "VXRTransport.h"

class InProcessServiceTransport : public VXRTransport {
public:
    void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) override;
};
