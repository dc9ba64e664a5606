// Kept objects of the REST server: handles, the five maps and their releases.
#include "keptobjects.h"

#include "modulelogfile.h"

#include <atomic>
#include <cstdio>
#include <sys/random.h>

namespace rechnova::rest {

namespace {

size_t Index(ObjectKind kind) { return static_cast<size_t>(kind); }

std::atomic<uint64_t> g_released{0};

}  // namespace

uint64_t ReleasedObjectCount() { return g_released.load(std::memory_order_relaxed); }

void LogCOMInstanceDel(const std::string& interfaceName, long handle, const std::string& location) {
    try {
        char text[256];
        std::snprintf(text, sizeof text, "COMInstanceDel: interface=[%s] address=[%ld] location=[%s]",
                      interfaceName.c_str(), handle, location.c_str());
        ModuleLog().WriteComment(0, text);
    } catch (...) {
    }
}

CKeptObjects::CKeptObjects(Clock now, Clock maxInactivitySec) : m_table(std::move(now), std::move(maxInactivitySec)) {}

CKeptObjects::~CKeptObjects() {
    ReleaseRemaining();
    std::vector<Deferred> deferred;
    {
        std::lock_guard<std::mutex> guard(m_guard);
        deferred.swap(m_deferred);
    }
}

long CKeptObjects::NewHandle() {
    for (;;) {
        uint32_t value = 0;
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) continue;
        value &= 0x7fffffffu;
        if (value == 0 || !m_issued.insert(value).second) continue;
        return static_cast<long>(value);
    }
}

long CKeptObjects::RegisterObject(ObjectKind kind, long parent, ComPtr<IDispatch> object, long* handle) {
    *handle = 0;
    if (!object || kind == ObjectKind::kNone) return 402;
    std::lock_guard<std::mutex> guard(m_guard);
    auto known = m_handleOf.find(object.get());
    const bool isNew = known == m_handleOf.end();
    const long chosen = isNew ? NewHandle() : known->second;
    long status = m_table.Register(InterfaceOfKind(kind), parent, chosen);
    if (status != 0) return status;  // `object` releases the reference on return
    if (isNew) {
        m_handleOf[object.get()] = chosen;
        m_maps[Index(kind)][chosen] = std::move(object);
    }
    *handle = chosen;
    return 0;
}

ComPtr<IDispatch> CKeptObjects::FindObject(ObjectKind kind, long handle, long requiredManager) {
    std::lock_guard<std::mutex> guard(m_guard);
    if (requiredManager != 0 && m_table.ManagerOf(handle) != requiredManager) return {};
    auto& map = m_maps[Index(kind)];
    auto found = map.find(handle);
    return found == map.end() ? ComPtr<IDispatch>() : found->second;
}

long CKeptObjects::Validate(const std::string& interfaceName, const std::string& methodName, long handle) {
    std::lock_guard<std::mutex> guard(m_guard);
    return m_table.Validate(interfaceName, methodName, handle);
}

std::shared_ptr<ManagerLock> CKeptObjects::GetLock(long handle) {
    std::lock_guard<std::mutex> guard(m_guard);
    return m_table.GetLock(handle);
}

long CKeptObjects::ManagerOf(long handle) {
    std::lock_guard<std::mutex> guard(m_guard);
    return m_table.ManagerOf(handle);
}

size_t CKeptObjects::Count() {
    std::lock_guard<std::mutex> guard(m_guard);
    size_t count = 0;
    for (const auto& map : m_maps) count += map.size();
    return count;
}

void CKeptObjects::Release(ObjectKind kind, long handle, const std::shared_ptr<ManagerLock>& lock,
                           const std::string& location) {
    LogCOMInstanceDel(InterfaceOfKind(kind), handle, location);
    ComPtr<IDispatch> object;
    {
        std::lock_guard<std::mutex> guard(m_guard);
        auto& map = m_maps[Index(kind)];
        auto found = map.find(handle);
        if (found == map.end()) return;  // already released
        object = std::move(found->second);
        map.erase(found);
        m_handleOf.erase(object.get());
    }
    if (!lock) {
        object.reset();
        g_released.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::unique_lock<ManagerLock> held(*lock, std::defer_lock);
    if (held.try_lock_for(kLockWait)) {
        object.reset();
        g_released.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A call on the manager still runs: release at the next sweep.
    std::lock_guard<std::mutex> guard(m_guard);
    m_deferred.push_back({lock, std::move(object)});
}

void CKeptObjects::ReleaseDeferred() {
    std::vector<Deferred> pending;
    {
        std::lock_guard<std::mutex> guard(m_guard);
        pending.swap(m_deferred);
    }
    for (Deferred& item : pending) {
        std::unique_lock<ManagerLock> held(*item.lock, std::defer_lock);
        if (held.try_lock_for(kLockWait)) {
            item.object.reset();
            continue;
        }
        std::lock_guard<std::mutex> guard(m_guard);
        m_deferred.push_back(std::move(item));
    }
}

template <class Take>
int CKeptObjects::ReleaseTaken(Take&& take, const char* reason) {
    int count = 0;
    for (;;) {
        std::string kindName;
        std::shared_ptr<ManagerLock> lock;
        long next;
        {
            std::lock_guard<std::mutex> guard(m_guard);
            next = take(kindName, &lock);
        }
        if (next == 0) break;
        Release(KindOfInterface(kindName), next, lock, reason);
        ++count;
    }
    return count;
}

int CKeptObjects::DestructInstance(const std::string& interfaceName, long handle) {
    return ReleaseTaken(
        [&](std::string& kindName, std::shared_ptr<ManagerLock>* lock) {
            return m_table.RemoveNext(interfaceName, handle, kindName, lock);
        },
        "destruct");
}

int CKeptObjects::ReleaseIdle(bool forced) {
    ReleaseDeferred();
    return ReleaseTaken(
        [&](std::string& kindName, std::shared_ptr<ManagerLock>* lock) {
            return m_table.CollectIdle(kManagerInterface, kindName, forced, lock);
        },
        "sanity");
}

int CKeptObjects::ReleaseRemaining() {
    int count = 0;
    for (ObjectKind kind : {ObjectKind::kAddress, ObjectKind::kServiceInput, ObjectKind::kRequest,
                            ObjectKind::kResult, ObjectKind::kManager}) {
        for (;;) {
            long handle;
            {
                std::lock_guard<std::mutex> guard(m_guard);
                auto& map = m_maps[Index(kind)];
                if (map.empty()) break;
                handle = map.begin()->first;
            }
            Release(kind, handle, nullptr, "shutdown");
            ++count;
        }
    }
    std::vector<Deferred> pending;
    {
        std::lock_guard<std::mutex> guard(m_guard);
        pending.swap(m_deferred);
    }
    return count;  // `pending` releases its objects: no request is in flight any more
}

}  // namespace rechnova::rest
