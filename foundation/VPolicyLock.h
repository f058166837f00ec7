// VPolicyLock: the scope lock of the containers' mutex policies.
//
// Containers are templates over a mutex policy (VFastMutex or VNullMutex), and VAutoMutex
// only knows VFastMutex; this holds either kind for one scope, so that an early return or an
// exception never leaves a container locked. It is not a lock of its own and adds nothing to
// the policy's semantics: under VNullMutex it compiles to nothing.
#pragma once

template <class M> class VPolicyLock {
public:
    explicit VPolicyLock(M& mutex) : m_Mutex(mutex) { m_Mutex.Lock(); }
    ~VPolicyLock() { m_Mutex.Unlock(); }
    VPolicyLock(const VPolicyLock&) = delete;
    VPolicyLock& operator=(const VPolicyLock&) = delete;

private:
    M& m_Mutex;
};
