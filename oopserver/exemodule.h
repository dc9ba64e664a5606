// The server program's module: its lock count (every live proxy object and
// every class-factory lock) and the idle watch that ends the program when the
// count has stayed at 0 for the time-out of oopProxyRechnovaApp450.ini.
#pragma once

#include <rechnova/com.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace oop {

class CExeModule {
public:
    LONG Lock();
    // Decrements the count; at 0 marks activity and wakes the idle watch.
    LONG Unlock();
    LONG GetLockCount() const { return m_lockCount.load(); }

    // Starts the idle watch thread; it posts the end of the message loop.
    // A program that never gets an object ends after one time-out as well,
    // though not within 2 s of its start nor while a client is connected.
    bool StartIdleWatch();
    void StopIdleWatch();

    // The settings file: oopProxyRechnovaApp450.ini in the data folder.
    static std::string SettingsFile();
    // ExeTimeOut of [PARAMS] in milliseconds: missing or -1 gives 1000 (written
    // back), above 9999 (compared unsigned) gives 1000 (not written back).
    static DWORD ReadTimeOut();

private:
    void WatchIdle();

    std::atomic<LONG> m_lockCount{0};
    std::atomic<bool> m_everLocked{false};  // an object or a lock has been had
    std::mutex m_mutex;  // guards m_signalled, m_bActivity and m_stop
    std::condition_variable m_shutdownEvent;
    bool m_signalled = false;  // the auto-reset event
    bool m_bActivity = false;
    bool m_stop = false;
    std::thread m_watch;
};

CExeModule& Module();

}  // namespace oop
