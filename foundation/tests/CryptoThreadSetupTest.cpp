// The TLS library's lock table: set up once, harmless when repeated or out of order, and the
// callbacks lock the numbered mutex, ignore numbers outside the table and name the thread.
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>

#include <openssl/crypto.h>

#include "CryptoThreadSetup.h"

TEST(CryptoThreadSetupTest, SetupCleanupAndCallbacks)
{
    // Clean-up and callbacks before any set-up do nothing.
    CRYPTO_thread_cleanup();
    EXPECT_EQ(0, CryptoThreadLockCount());
    CryptoLockingCallback(CRYPTO_LOCK, 0, __FILE__, __LINE__);

    CRYPTO_thread_setup();
    EXPECT_EQ(CRYPTO_num_locks(), CryptoThreadLockCount());
    CRYPTO_thread_setup();
    EXPECT_EQ(CRYPTO_num_locks(), CryptoThreadLockCount());

    // Lock 0 held here cannot be taken by another thread until it is released here; the other
    // thread's attempt is made with the callback too and ends once the lock is given back.
    CryptoLockingCallback(CRYPTO_LOCK, 0, __FILE__, __LINE__);
    auto other = std::async(std::launch::async, [] {
        CryptoLockingCallback(CRYPTO_LOCK, 0, __FILE__, __LINE__);
        CryptoLockingCallback(CRYPTO_UNLOCK, 0, __FILE__, __LINE__);
        return CryptoThreadIdCallback();
    });
    EXPECT_EQ(std::future_status::timeout, other.wait_for(std::chrono::milliseconds(20)));
    CryptoLockingCallback(CRYPTO_UNLOCK, 0, __FILE__, __LINE__);
    unsigned long otherId = other.get();
    EXPECT_NE(static_cast<unsigned long>(pthread_self()), otherId);
    EXPECT_EQ(static_cast<unsigned long>(pthread_self()), CryptoThreadIdCallback());

    // Numbers outside the table are ignored.
    CryptoLockingCallback(CRYPTO_LOCK, -1, __FILE__, __LINE__);
    CryptoLockingCallback(CRYPTO_LOCK, CryptoThreadLockCount(), __FILE__, __LINE__);

    CRYPTO_thread_cleanup();
    EXPECT_EQ(0, CryptoThreadLockCount());
    CRYPTO_thread_cleanup();
    CryptoLockingCallback(CRYPTO_UNLOCK, 0, __FILE__, __LINE__);
}
