// ReportedCall: runs a test helper's storage call and, when it fails, says which call it was
// and why. A CVException is no std::exception, so a test body that lets one through fails
// with "Unknown C++ exception thrown in the test body" and nothing else; through Reported the
// failure reads "<what> failed: <code name> (<code>) <message>" instead, as a std::runtime_error
// that GoogleTest prints with its description (and that still ends the test, as the call's own
// exception would have).
//
// Not for calls whose failure a test expects: those catch the CVException themselves.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "CVException.h"

namespace corvane_test {

// "<code name> (<code>) <message>" of a failure.
inline std::string DescribeFailure(const CVException& failure)
{
    const char* name = GetExceptionCodeName(failure.code);
    std::string text = name != nullptr ? name : "code";
    text += " (" + std::to_string(static_cast<int>(failure.code)) + ")";
    if (failure.resultCode != 0) {
        text += " HTTP " + std::to_string(failure.resultCode);
    }
    text += " ";
    text += failure.errorDetails.GetString();
    return text;
}

// Runs `call`; a CVException from it becomes a std::runtime_error naming `what`.
template <typename Call>
auto Reported(const std::string& what, Call&& call) -> decltype(call())
{
    try {
        return std::forward<Call>(call)();
    } catch (const CVException& failure) {
        throw std::runtime_error(what + " failed: " + DescribeFailure(failure));
    }
}

// The same for a call of the test's own (a log-in, a look at the peer through its native API)
// that may be tried again: a connection failure or time-out of a slow peer is tried up to
// `attempts` times before it is reported.
template <typename Call>
auto ReportedWithRetries(const std::string& what, int attempts, Call&& call) -> decltype(call())
{
    for (int attempt = 1;; ++attempt) {
        try {
            return call();
        } catch (const CVException& failure) {
            if (attempt >= attempts || !failure.IsConnectionException()) {
                throw std::runtime_error(what + " failed (attempt " + std::to_string(attempt) +
                                         "): " + DescribeFailure(failure));
            }
        }
    }
}

}  // namespace corvane_test
