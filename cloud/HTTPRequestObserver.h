// For tests of the running program (service/main/TestHooks.h): a function that the HTTP client
// (VelmorHTTP.h) calls on the requesting thread just before each request is sent and again when
// it has ended, before the caller sees its outcome. Null, the default, calls nothing; only the
// program's test hooks install one.
#pragma once

#include "VelmorHTTP.h"

enum class HTTPRequestStage { Sending, Answered, Failed };
typedef void (*HTTPRequestObserver)(HTTPRequestStage stage, HttpVerb verb, const char* host, const char* path);
void SetHTTPRequestObserverForTesting(HTTPRequestObserver observer);
