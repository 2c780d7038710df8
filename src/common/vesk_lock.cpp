/*
 * Wraps a pthread mutex and a guard that holds it from construction to destruction, so early
 * returns release it too.
 */
#include "vesk_lock.h"

LockMutex::LockMutex() {
    pthread_mutex_init(&m_mutex, nullptr);
}

LockMutex::~LockMutex() {
    pthread_mutex_destroy(&m_mutex);
}

void LockMutex::Lock() {
    pthread_mutex_lock(&m_mutex);
}

bool LockMutex::TryLock() {
    return pthread_mutex_trylock(&m_mutex) == 0;
}

void LockMutex::Unlock() {
    pthread_mutex_unlock(&m_mutex);
}

// A null lock makes the guard do nothing.
ScopeLock::ScopeLock(LockMutex *lock) : m_lock(lock) {
    if (m_lock)
        m_lock->Lock();
}

ScopeLock::~ScopeLock() {
    if (m_lock)
        m_lock->Unlock();
}
