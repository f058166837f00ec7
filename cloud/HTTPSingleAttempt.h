// HTTPSingleAttempt: a scope in which the HTTP requests of the calling thread make one attempt
// only, instead of the retry loop's waits and further attempts after a connection failure or a
// 5xx answer (VelmorHTTP::MakeRequestWithRetry). The retry for a corrected clock stays.
//
// For a caller that answers a person at once and has an answer of its own when the service
// cannot be reached: a directory listed on the mounted drive is answered from its cached listing
// while the storage is down, rather than after a minute and a half of retries.
//
// Threads: the scope belongs to the thread that made it; scopes nest.
#pragma once

class HTTPSingleAttempt {
public:
    HTTPSingleAttempt();
    ~HTTPSingleAttempt();
    HTTPSingleAttempt(const HTTPSingleAttempt&) = delete;
    HTTPSingleAttempt& operator=(const HTTPSingleAttempt&) = delete;

    // Whether a scope is open on the calling thread.
    static bool Active();

private:
    bool m_Previous;
};
