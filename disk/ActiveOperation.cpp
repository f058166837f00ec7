// ActiveOperation: ids, progress, kind changes and the idle callback's cancel test.
#include "ActiveOperation.h"

#include <openssl/evp.h>

#include "CVException.h"
#include "VelmorTime.h"

namespace {

// The operation counter; the first id handed out is 2.
std::atomic<uint32_t> s_LastOperationID{1};

}  // namespace

uint32_t ActiveOperation::AllocateOperationID()
{
    return s_LastOperationID.fetch_add(1, std::memory_order_relaxed) + 1;
}

ActiveOperation::ActiveOperation(ActiveOperationList* list, OperationType type, const char* path)
    : m_OpType(type), m_Path(path), m_StartTime(Now()), m_Progress(0), m_MaxProgress(0), m_Cancel(false),
      m_OperationID(AllocateOperationID()), m_List(list), m_CryptType(CryptNone), m_CipherContext(nullptr)
{
    if (m_List != nullptr) {
        m_List->PutRear(this);
    }
}

ActiveOperation::~ActiveOperation()
{
    if (m_List != nullptr) {
        m_List->Remove(this);
    }
    // Whatever the cipher type, a context built for it is released (the counter mode keeps its
    // key schedule in one as well).
    if (m_CipherContext != nullptr) {
        EVP_CIPHER_CTX_free(m_CipherContext);
        m_CipherContext = nullptr;
    }
    m_Digest.Reset();
}

void ActiveOperation::ChangeOpType(OperationType type)
{
    // Nothing between Lock and Unlock can throw.
    if (m_List != nullptr) {
        m_List->Lock();
    }
    m_OpType.store(type, std::memory_order_relaxed);
    m_OperationID.store(AllocateOperationID(), std::memory_order_relaxed);
    m_StartTime.store(Now(), std::memory_order_relaxed);
    if (m_List != nullptr) {
        m_List->Unlock();
    }
    m_Digest.Reset();
}

void ActiveOperation::SetProgress(int64_t done, int64_t maximum)
{
    m_Progress.store(done, std::memory_order_relaxed);
    if (maximum != -1) {
        m_MaxProgress.store(maximum, std::memory_order_relaxed);
    }
}

void ActiveOperation::ReportProgress(int32_t delta, int64_t maximum)
{
    m_Progress.fetch_add(delta, std::memory_order_relaxed);
    if (maximum != -1) {
        m_MaxProgress.store(maximum, std::memory_order_relaxed);
    }
}

uint32_t ActiveOperation::ElapsedTime() const
{
    const int64_t elapsed = Now() - GetStartTime();
    if (elapsed <= 0) {
        return 0;
    }
    return elapsed > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(elapsed);
}

void OnActiveOperationIdle(ActiveOperation* operation)
{
    if (operation != nullptr && operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The operation was cancelled");
    }
}
