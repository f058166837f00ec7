// The TLS library's lock table and callbacks.
#include "CryptoThreadSetup.h"

#include <pthread.h>

#include <openssl/crypto.h>

namespace {

// Set once at start-up and cleared once at the end, on the main thread, while no other thread
// uses the library; the callbacks only read them.
pthread_mutex_t* g_Locks = nullptr;
int g_LockCount = 0;

}  // namespace

void CRYPTO_thread_setup()
{
    if (g_Locks != nullptr) {
        return;
    }
    int count = CRYPTO_num_locks();
    pthread_mutex_t* locks = static_cast<pthread_mutex_t*>(OPENSSL_malloc(sizeof(pthread_mutex_t) * count));
    if (locks == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        pthread_mutex_init(&locks[i], nullptr);
    }
    g_Locks = locks;
    g_LockCount = count;
    CRYPTO_set_id_callback(CryptoThreadIdCallback);
    CRYPTO_set_locking_callback(CryptoLockingCallback);
}

void CRYPTO_thread_cleanup()
{
    if (g_Locks == nullptr) {
        return;
    }
    CRYPTO_set_locking_callback(nullptr);
    for (int i = 0; i < g_LockCount; ++i) {
        pthread_mutex_destroy(&g_Locks[i]);
    }
    OPENSSL_free(g_Locks);
    g_Locks = nullptr;
    g_LockCount = 0;
}

void CryptoLockingCallback(int mode, int type, const char*, int)
{
    if (g_Locks == nullptr || type < 0 || type >= g_LockCount) {
        return;
    }
    if (mode & CRYPTO_LOCK) {
        pthread_mutex_lock(&g_Locks[type]);
    } else {
        pthread_mutex_unlock(&g_Locks[type]);
    }
}

unsigned long CryptoThreadIdCallback()
{
    return static_cast<unsigned long>(pthread_self());
}

int CryptoThreadLockCount()
{
    return g_LockCount;
}
