// The TLS library's thread locking: one process-wide table of mutexes and the two callbacks
// through which the library locks them and asks for the calling thread's id.
//
// The process entry calls CRYPTO_thread_setup once at start-up, before a second thread uses the
// TLS library, and CRYPTO_thread_cleanup once at the end. The library of this platform locks
// for itself: it asks for a single lock and never calls the callbacks, so installing them
// changes nothing there. The functions are kept so that start-up and clean-up read the same on
// every version, and they are harmless when called twice or in the wrong order. Per-thread
// clean-up of the library happens in the thread entry (AsyncThread.h), not here.
#pragma once

// Creates the lock table and installs the callbacks. A second call while the table exists does
// nothing.
void CRYPTO_thread_setup();
// When the table exists: removes the locking callback, destroys every mutex and frees the
// table. The thread-id callback stays installed. No thread may be using the library.
void CRYPTO_thread_cleanup();

// Locks lock `type` when `mode` has the lock bit (1) set, else unlocks it. A lock number outside
// the table (or a call without a table) does nothing. `file` and `line` are not used.
void CryptoLockingCallback(int mode, int type, const char* file, int line);
// The calling thread's POSIX thread handle.
unsigned long CryptoThreadIdCallback();

// The number of locks in the table; 0 when there is none. For tests.
int CryptoThreadLockCount();
