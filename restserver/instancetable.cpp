// Instance table of the REST server.
#include "instancetable.h"

#include <rechnova/asciicase.h>

#include <atomic>
#include <cassert>

namespace rechnova::rest {

// Keeps the server's objects by handle, each child under the manager it belongs to, along with a
// lock per manager that is passed on in order of arrival. One map leads from a child's handle to
// its manager, whose record holds the children by kind, so adding or dropping a child changes both
// maps. Removal and idle collection hand out one object per call, children before their manager,
// and the caller repeats until 0 comes back. The table takes no mutex of its own: callers guard
// it, shared for validation and alone for changes.
void ManagerLock::lock() {
    // A wait that runs out gives up its place, so after 24 hours the thread joins again at the end
    // of the line.
    while (!WaitFor(std::chrono::hours(24))) {
    }
}

// Cannot jump the line: while anyone waits, m_held stays true through each handover.
bool ManagerLock::try_lock() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_held) return false;
    m_held = true;
    return true;
}

// Takes a free lock at once, otherwise queues and sleeps until unlock() sets this waiter's own
// flag. True means the caller now holds the lock and must unlock it; false means it has left the
// line.
bool ManagerLock::WaitFor(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> guard(m_mutex);
    assert(m_held || m_line.empty());
    if (!m_held) {
        m_held = true;
        return true;
    }
    bool handed = false;
    const uint64_t ticket = ++m_lastTicket;
    m_line.push_back(Waiter{ticket, nullptr, &handed});
    // The predicate is checked once more at the timeout, under the guard, so a handover that
    // arrives just then still counts as success and the lock is not lost.
    if (m_handed.wait_for(guard, wait, [&] { return handed; })) return true;
    // The entry points at `handed` on this stack, so it has to leave the line before the function
    // returns.
    std::erase_if(m_line, [&](const Waiter& waiter) { return waiter.ticket == ticket; });
    return false;
}

void ManagerLock::unlock() {
    std::function<void()> granted;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        assert(m_held);
        if (m_line.empty()) {
            m_held = false;
            return;
        }
        // Handed over: the lock stays held, now by the first in line.
        Waiter next = std::move(m_line.front());
        m_line.pop_front();
        if (next.handed) {
            *next.handed = true;
            // All waiters share one condition variable. Waking a single thread could pick one
            // whose flag is unset, and the new holder would sleep on.
            m_handed.notify_all();
            return;
        }
        granted = std::move(next.granted);
    }
    // Runs on the releasing thread with the lock already held for the waiter. m_mutex is released
    // by now, so the callback may itself use this lock, even unlock it.
    granted();
}

// Queues without blocking a thread. 0 means the lock was free and is now the caller's, and
// `granted` will not run; any other value is the ticket for Cancel. With a ticket, `granted` may
// run on another thread before the caller has stored it.
uint64_t ManagerLock::Enqueue(std::function<void()> granted) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_held) {
        m_held = true;
        return 0;
    }
    const uint64_t ticket = ++m_lastTicket;
    m_line.push_back(Waiter{ticket, std::move(granted), nullptr});
    return ticket;
}

// True means the waiter left the line and its callback will not run. False means the ticket is no
// longer waiting: the lock was already granted, so whoever got it still has to unlock.
bool ManagerLock::Cancel(uint64_t ticket) {
    // Declared before the guard and so destroyed after it: destructors of captured objects may
    // then use this lock without a deadlock.
    std::function<void()> dropped;  // what the waiter holds goes outside the guard
    std::lock_guard<std::mutex> guard(m_mutex);
    for (auto waiter = m_line.begin(); waiter != m_line.end(); ++waiter) {
        // Entries of blocked threads are passed over; WaitFor takes those out itself.
        if (waiter->ticket != ticket || waiter->handed) continue;
        dropped = std::move(waiter->granted);
        m_line.erase(waiter);
        return true;
    }
    return false;
}

// Interface and method names are ours: ASCII case, whatever the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) { return AsciiEqualNoCase(a, b); }

ObjectKind KindOfInterface(const std::string& interfaceName) {
    if (EqualsNoCase(interfaceName, kManagerInterface)) return ObjectKind::kManager;
    if (EqualsNoCase(interfaceName, kRequestInterface)) return ObjectKind::kRequest;
    if (EqualsNoCase(interfaceName, kResultInterface)) return ObjectKind::kResult;
    if (EqualsNoCase(interfaceName, kServiceInputInterface)) return ObjectKind::kServiceInput;
    if (EqualsNoCase(interfaceName, kAddressInterface)) return ObjectKind::kAddress;
    return ObjectKind::kNone;
}

const char* InterfaceOfKind(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::kManager: return kManagerInterface;
        case ObjectKind::kRequest: return kRequestInterface;
        case ObjectKind::kResult: return kResultInterface;
        case ObjectKind::kServiceInput: return kServiceInputInterface;
        case ObjectKind::kAddress: return kAddressInterface;
        case ObjectKind::kNone: break;
    }
    return "";
}

// Null for kManager and kNone. Loops over kReleaseOrder dereference the result unchecked, so that
// list may hold only the four child kinds.
CInstanceTable::ChildMap* CInstanceTable::ManagerRecord::MapOf(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::kRequest: return &requests;
        case ObjectKind::kResult: return &results;
        case ObjectKind::kServiceInput: return &serviceInputs;
        case ObjectKind::kAddress: return &addresses;
        default: return nullptr;
    }
}

CInstanceTable::CInstanceTable(std::function<int64_t()> now, std::function<int64_t()> maxInactivitySec)
    : m_now(std::move(now)), m_maxInactivitySec(std::move(maxInactivitySec)) {}

// The loop ends because Register admits no handle below 1; Remove would refuse such a handle and
// leave it at the front.
CInstanceTable::~CInstanceTable() {
    while (!m_managers.empty()) Remove(kManagerInterface, m_managers.begin()->first);
    m_managerOf.clear();
    m_locks.clear();
}

// Returns 0 or 402. Example: manager 5, request 7 with parent 5, then address 9 with parent 7 give
// m_managerOf[7] = 5 and m_managerOf[9] = 5, while address 9 keeps 7 as its parent.
long CInstanceTable::Register(const std::string& interfaceName, long parent, long handle) {
    if (interfaceName.empty() || handle < 1) return 402;
    const int64_t now = m_now();
    const ObjectKind kind = KindOfInterface(interfaceName);
    long manager = 0;
    switch (kind) {
        case ObjectKind::kManager: {
            auto found = m_managers.find(handle);
            if (found != m_managers.end()) {
                // A manager registered again keeps its children, its lock and its creation time.
                found->second.lastAccess = now;
                return 0;
            }
            ManagerRecord& record = m_managers[handle];
            record.created = record.lastAccess = now;
            record.address = handle;
            if (!m_locks.count(handle)) m_locks[handle] = std::make_shared<ManagerLock>();
            return 0;
        }
        case ObjectKind::kAddress:
        case ObjectKind::kServiceInput: {
            // The parent here is itself a child, so the manager is found through it; a parent not
            // registered as a child gives 402.
            auto owner = m_managerOf.find(parent);
            if (owner == m_managerOf.end()) return 402;
            manager = owner->second;
            break;
        }
        case ObjectKind::kRequest:
        case ObjectKind::kResult:
            manager = parent;
            break;
        case ObjectKind::kNone:
            return 0;
    }
    auto record = m_managers.find(manager);
    if (record == m_managers.end()) return 402;  // the caller validated it; a vanished manager keeps nothing
    m_managerOf[handle] = manager;
    ChildRecord& child = (*record->second.MapOf(kind))[handle];
    child.created = child.lastAccess = now;
    child.parent = parent;
    child.address = handle;
    record->second.lastAccess = now;
    return 0;
}

namespace {

// Times are kept in whole seconds: a time is written only when its second has
// changed, so the calls of a busy second do not write the record's cache line
// that the other threads' look-ups read on their way through the table.
void Touch(int64_t& lastAccess, int64_t now) {
    // Relaxed order is enough, as no other data is published through this time.
    std::atomic_ref<int64_t> time(lastAccess);
    if (time.load(std::memory_order_relaxed) != now) time.store(now, std::memory_order_relaxed);
}

}  // namespace

// Creating a manager needs no handle yet, so it passes first. Using a child also refreshes its
// manager, which therefore does not go idle while its children are in use.
long CInstanceTable::Validate(const std::string& interfaceName, const std::string& methodName, long handle) {
    const ObjectKind kind = KindOfInterface(interfaceName);
    if (kind == ObjectKind::kManager && EqualsNoCase(methodName, kCreateManagerMethod)) return 0;
    if (handle < 1) return 402;
    long manager = handle;
    if (kind != ObjectKind::kManager) {
        auto owner = m_managerOf.find(handle);
        if (owner == m_managerOf.end()) return 402;
        manager = owner->second;
    }
    auto record = m_managers.find(manager);
    if (record == m_managers.end()) return 402;
    // Calls validate side by side under a shared guard: the times are their only
    // write, made atomically (everything else reads them under the sole guard).
    const int64_t now = m_now();
    Touch(record->second.lastAccess, now);
    if (handle == manager) return 0;
    // Null when the interface name is unknown; then only the manager's time is refreshed.
    if (ChildMap* children = record->second.MapOf(kind)) {
        auto child = children->find(handle);
        if (child != children->end()) Touch(child->second.lastAccess, now);
    }
    return 0;
}

std::shared_ptr<ManagerLock> CInstanceTable::GetLock(long handle) const {
    const long manager = ManagerOf(handle);
    return manager == 0 ? nullptr : LockOf(manager);
}

// Accepts a child's or a manager's handle and gives the manager's, or 0 when no such manager is
// registered.
long CInstanceTable::ManagerOf(long handle) const {
    if (handle < 1) return 0;
    auto owner = m_managerOf.find(handle);
    const long manager = owner == m_managerOf.end() ? handle : owner->second;
    return m_managers.count(manager) ? manager : 0;
}

std::shared_ptr<ManagerLock> CInstanceTable::LockOf(long manager) const {
    auto lock = m_locks.find(manager);
    return lock == m_locks.end() ? nullptr : lock->second;
}

// Takes one object out per call and returns its handle, for the caller to release, with its
// interface in outInterface; 0 means nothing is left. Manager 5 with request 7 and address 9 takes
// three calls, the last returning 5, and a fourth returns 0.
long CInstanceTable::RemoveNext(const std::string& interfaceName, long handle, std::string& outInterface,
                                std::shared_ptr<ManagerLock>* outLock) {
    outInterface.clear();
    if (interfaceName.empty() || handle < 1) return 0;
    const ObjectKind kind = KindOfInterface(interfaceName);
    if (kind == ObjectKind::kManager) {
        auto record = m_managers.find(handle);
        if (record == m_managers.end()) return 0;
        // Fetched before anything is erased, since the last step drops the table's reference to
        // the lock.
        if (outLock) *outLock = LockOf(handle);
        for (ObjectKind childKind : kReleaseOrder) {
            ChildMap& children = *record->second.MapOf(childKind);
            if (children.empty()) continue;
            const long child = children.begin()->first;
            children.erase(children.begin());
            m_managerOf.erase(child);
            outInterface = InterfaceOfKind(childKind);
            return child;
        }
        m_managers.erase(record);
        // A request in flight keeps its own reference to the lock, so the table lets
        // go of it now; handles are never reused, so no later manager would take it over.
        m_locks.erase(handle);
        outInterface = kManagerInterface;
        return handle;
    }
    auto owner = m_managerOf.find(handle);
    if (owner == m_managerOf.end()) return 0;
    auto record = m_managers.find(owner->second);
    if (record == m_managers.end()) return 0;
    if (outLock) *outLock = LockOf(owner->second);
    // Objects made from this handle go first, the handle itself last. Once its m_managerOf entry
    // is gone, a further call returns 0 at the top and would no longer reach them. For request 7
    // with address 9: first 9, then 7, then 0.
    for (bool byParent : {true, false}) {
        for (ObjectKind childKind : kReleaseOrder) {
            ChildMap& children = *record->second.MapOf(childKind);
            for (auto child = children.begin(); child != children.end(); ++child) {
                if ((byParent ? child->second.parent : child->second.address) != handle) continue;
                const long found = child->first;
                children.erase(child);
                m_managerOf.erase(found);
                outInterface = InterfaceOfKind(childKind);
                return found;
            }
        }
    }
    return 0;
}

// Takes out at most one idle object per call, with the manager's lock in outLock if asked for.
long CInstanceTable::CollectIdle(const std::string& interfaceName, std::string& outInterface, bool forced,
                                 std::shared_ptr<ManagerLock>* outLock) {
    // Forced, the negative limit makes everything count as idle, even times up to 1000000 seconds
    // ahead of a clock that was set back.
    const int64_t limit = forced ? -1000000 : m_maxInactivitySec();
    const int64_t now = m_now();
    outInterface = interfaceName;
    if (KindOfInterface(interfaceName) != ObjectKind::kManager) {
        outInterface.clear();
        return 0;
    }
    for (auto record = m_managers.begin(); record != m_managers.end(); ++record) {
        for (ObjectKind childKind : kReleaseOrder) {
            ChildMap& children = *record->second.MapOf(childKind);
            for (auto child = children.begin(); child != children.end(); ++child) {
                // Strictly longer than the limit: with limit 600 and a last access at 1000, the
                // object stays at 1600 and goes at 1601.
                if (child->second.lastAccess + limit >= now) continue;
                const long found = child->first;
                children.erase(child);
                m_managerOf.erase(found);
                outInterface = InterfaceOfKind(childKind);
                if (outLock) *outLock = LockOf(record->first);
                return found;
            }
        }
        // Reached once no child of this manager is past the limit. Each use of a child refreshes
        // the manager too, so the children normally go idle, and are handed out, before it.
        if (record->second.lastAccess + limit < now) {
            const long manager = record->first;
            if (outLock) *outLock = LockOf(manager);
            m_managers.erase(record);
            m_locks.erase(manager);  // holders keep their own reference to the lock
            outInterface = kManagerInterface;
            return manager;
        }
    }
    outInterface.clear();
    return 0;
}

// Drops a manager with all its children in one call, without reporting them. A manager already
// gone gives 0, an unknown child 402. Removing a child leaves objects that name it as parent in
// place.
long CInstanceTable::Remove(const std::string& interfaceName, long handle) {
    if (interfaceName.empty() || handle < 1) return 402;
    const ObjectKind kind = KindOfInterface(interfaceName);
    if (kind != ObjectKind::kManager && kind != ObjectKind::kNone && !m_managerOf.count(handle)) return 402;
    if (kind == ObjectKind::kManager) {
        auto record = m_managers.find(handle);
        if (record == m_managers.end()) return 0;
        // The record's maps are the list of children, so their m_managerOf entries must go before
        // the record does.
        for (ObjectKind childKind : kReleaseOrder) {
            for (const auto& child : *record->second.MapOf(childKind)) m_managerOf.erase(child.first);
        }
        m_managers.erase(record);
        m_locks.erase(handle);
        return 0;
    }
    if (kind == ObjectKind::kNone) return 0;
    // The check at the top proved the entry exists, so operator[] inserts nothing; it is read
    // before the erase below.
    auto record = m_managers.find(m_managerOf[handle]);
    m_managerOf.erase(handle);
    if (record != m_managers.end()) record->second.MapOf(kind)->erase(handle);
    return 0;
}

}  // namespace rechnova::rest
