// The retry loop of the system's HTTP traffic, VelmorHTTP::MakeRequestWithRetry.
//
// Attempts and waits:
//
//   attempt 0 ──> request ──> done? ──> return
//       │            │ connection failure before any byte moved, attempts left
//       │            │ 5xx before any byte was sent, attempts left
//       │            │ shouldRetry(attempt), attempts left
//       ▼            ▼
//   wait d ms, d drawn from [1000, 3 × previous d] (first previous d: 1000), capped at 5000,
//   then attempt + 1. Any other failure, or a failure of the last attempt, is rethrown.
//
// Inside an HTTPSingleAttempt scope a connection failure and a 5xx answer end the loop at once.
#include <algorithm>
#include <random>

#include "HTTPSingleAttempt.h"
#include "VelmorHTTP.h"

namespace {

thread_local bool singleAttempt = false;

}  // namespace

HTTPSingleAttempt::HTTPSingleAttempt() : m_Previous(singleAttempt)
{
    singleAttempt = true;
}

HTTPSingleAttempt::~HTTPSingleAttempt()
{
    singleAttempt = m_Previous;
}

bool HTTPSingleAttempt::Active()
{
    return singleAttempt;
}

void VelmorHTTP::MakeRequestWithRetry(const std::function<void()>& request, VelmorHTTPResult& result, uint8_t retries,
                                      const std::function<bool(uint8_t)>& shouldRetry)
{
    int delay = 1000;
    std::random_device device("default");
    std::mt19937 generator(device());
    for (unsigned attempt = 0; attempt <= retries; ++attempt) {
        if (attempt > 0) {
            std::uniform_int_distribution<int> range(1000, 3 * delay);
            delay = std::min(range(generator), 5000);
            HTTPSleepMs(static_cast<unsigned>(delay));
        }
        try {
            request();
        } catch (CVException& e) {
            // Once bytes have moved the request is not repeated: the peer may have acted on a
            // part of it, and a streamed answer has already gone to the caller.
            if (e.IsConnectionException() && attempt < retries && !singleAttempt && result.bytesSent == 0 &&
                result.bytesReceived == 0) {
                continue;
            }
            CV_RETHROW(e);
        }
        if (attempt >= retries) {
            return;
        }
        if (result.status >= 500 && result.status <= 599 && result.bytesSent == 0 && !singleAttempt) {
            continue;
        }
        if (shouldRetry && shouldRetry(static_cast<uint8_t>(attempt))) {
            continue;
        }
        return;
    }
}
