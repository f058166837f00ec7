// For tests of the running program (service/main/TestHooks.h): a process-wide function that the
// write-back layer (CorvaneAsync.h) calls with the number of operations in a layer's queue each
// time it changed (reloaded at the start, an operation recorded, one gone with its row), under
// the queue's lock, so that the counts arrive in the order they changed. Null, the default,
// calls nothing; only the program's test hooks install one.
#pragma once

typedef void (*AsyncQueueObserver)(int queued);
void SetAsyncQueueObserverForTesting(AsyncQueueObserver observer);
