/* Mutex holders of the framework and the modules: a LockMutex is taken
 * through a ScopeLock for the length of a block. */
#ifndef VESK_LOCK_H
#define VESK_LOCK_H

#include <pthread.h>

#include "vesk_defs.h"

class VESK_EXPORT LockMutex {
  public:
    LockMutex();
    virtual ~LockMutex();

    void Lock();
    /* False when another thread holds the mutex. */
    bool TryLock();
    void Unlock();

    LockMutex(const LockMutex &) = delete;
    LockMutex &operator=(const LockMutex &) = delete;

  private:
    pthread_mutex_t m_mutex;
};

/* Locks at construction, unlocks at destruction; a NULL holder does nothing. */
class VESK_EXPORT ScopeLock {
  public:
    explicit ScopeLock(LockMutex *lock);
    ~ScopeLock();

    ScopeLock(const ScopeLock &) = delete;
    ScopeLock &operator=(const ScopeLock &) = delete;

  private:
    LockMutex *m_lock;
};

#endif
