// The module's lock count and the idle watch.
#include "exemodule.h"

#include "proxyframe.h"

#include <rechnova/ini.h>
#include <rechnova/rpc.h>
#include <rechnova/sysutil.h>

#include <chrono>

namespace oop {

CExeModule& Module() {
    static CExeModule* module = new CExeModule;  // the watch thread may outlive static destruction
    return *module;
}

void ModuleLock() { Module().Lock(); }
void ModuleUnlock() { Module().Unlock(); }

LONG CExeModule::Lock() {
    m_everLocked = true;
    return ++m_lockCount;
}

LONG CExeModule::Unlock() {
    const LONG left = --m_lockCount;
    if (left == 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bActivity = true;
        m_signalled = true;
        m_shutdownEvent.notify_all();
    }
    return left;
}

std::string CExeModule::SettingsFile() {
    return rechnova::sys::DataFolder() + "/oopProxyRechnovaApp450.ini";
}

DWORD CExeModule::ReadTimeOut() {
    const std::string file = SettingsFile();
    int value = rechnova::ini::GetInt(file, L"PARAMS", L"ExeTimeOut", -1);
    if (value == -1) {
        value = 1000;
        rechnova::ini::WriteInt(file, L"PARAMS", L"ExeTimeOut", value);
    }
    if (static_cast<unsigned>(value) > 9999u) value = 1000;
    return DWORD(value);
}

bool CExeModule::StartIdleWatch() {
    try {
        m_watch = std::thread([this] { WatchIdle(); });
        return true;
    } catch (...) {
        return false;
    }
}

void CExeModule::StopIdleWatch() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_shutdownEvent.notify_all();
    }
    if (m_watch.joinable()) m_watch.join();
}

void CExeModule::WatchIdle() {
    // Before its first object the server waits this long at least for the client that started it.
    constexpr auto kFirstClientWait = std::chrono::seconds(2);
    const auto timeOut = std::chrono::milliseconds(ReadTimeOut());
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    // The start counts as a drop to 0: a server that never gets an object
    // ends after one time-out too, but not before the client that started it
    // has had its turn: not within kFirstClientWait of the start, nor while a
    // client is connected that has no object yet.
    m_signalled = true;
    for (;;) {
        for (;;) {
            m_shutdownEvent.wait(lock, [this] { return m_signalled || m_stop; });
            if (m_stop) return;
            m_signalled = false;
            bool timedOut = false;
            while (!timedOut) {
                m_bActivity = false;
                timedOut = !m_shutdownEvent.wait_for(lock, timeOut, [this] { return m_signalled || m_stop; });
                if (m_stop) return;
                if (!timedOut) m_signalled = false;  // a further drop within the time-out: count again
            }
            if (m_bActivity || m_lockCount.load() != 0) continue;
            if (!m_everLocked) {
                while (!m_stop && !m_signalled && m_lockCount.load() == 0 &&
                       (std::chrono::steady_clock::now() - started < kFirstClientWait || rechnova::rpc::ConnectionCount() != 0))
                    m_shutdownEvent.wait_for(lock, std::chrono::milliseconds(50));
                if (m_stop) return;
                if (m_signalled || m_lockCount.load() != 0) continue;
            }
            break;
        }
        lock.unlock();
        // The end is posted between two calls, and only while no object has
        // been made meanwhile: a creation is served by this server or by a new one.
        if (rechnova::rpc::PostQuit([this] { return m_lockCount.load() == 0; })) return;
        lock.lock();
    }
}

}  // namespace oop
