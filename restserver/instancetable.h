// Bookkeeping of the objects handed out to REST clients: which handles exist,
// the manager and parent of each, creation and last-use times, and one lock per
// manager that serialises the calls on that manager's objects. The table holds
// no COM reference; the kept-object store (keptobjects.h) owns the pointers and
// guards the table together with them.
//
// Not thread-safe by itself: every operation runs under the store's guard, held
// exclusively but for the look-ups (const) and Validate, which may run side by
// side under a shared hold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace rechnova::rest {

// Interface names as the REST protocol spells them (compared without case).
constexpr const char* kManagerInterface = "IRechnova";
constexpr const char* kRequestInterface = "IGeneralInvoiceRequest";
constexpr const char* kResultInterface = "IGeneralInvoiceResult";
constexpr const char* kServiceInputInterface = "IServiceExInput";
constexpr const char* kAddressInterface = "IAddress";
constexpr const char* kCreateManagerMethod = "GetCreateRechnova";

// The kinds of kept objects; children in the order in which they are released.
enum class ObjectKind { kNone, kManager, kAddress, kServiceInput, kRequest, kResult };
ObjectKind KindOfInterface(const std::string& interfaceName);
const char* InterfaceOfKind(ObjectKind kind);

bool EqualsNoCase(std::string_view a, std::string_view b);

// The lock of one manager: serialises the calls on the manager and its objects.
// Waiters stand in one line (first come, first served), those that block a
// thread (lock, try_lock_for) and those that wait without one (Enqueue) alike.
// unlock() hands the lock to the first in line without letting it go: it stays
// held, so no one may take it in between. Invariant: a waiter stands in line
// only while the lock is held.
class ManagerLock {
public:
    void lock();
    bool try_lock();
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
        return WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    }
    // Hands the lock to the first in line, else lets it go.
    void unlock();
    // Takes the lock at once when it is free (0), else queues `granted` and
    // gives its ticket: `granted` runs, on the thread that hands the lock over,
    // once the lock is the waiter's.
    uint64_t Enqueue(std::function<void()> granted);
    // Takes a queued waiter out of line; false when the lock was handed to it already.
    bool Cancel(uint64_t ticket);

private:
    struct Waiter {
        uint64_t ticket = 0;
        std::function<void()> granted;  // a waiter without a thread
        bool* handed = nullptr;         // a blocked thread's flag
    };
    bool WaitFor(std::chrono::milliseconds wait);

    std::mutex m_mutex;  // guards the fields below
    std::condition_variable m_handed;
    bool m_held = false;
    std::deque<Waiter> m_line;
    uint64_t m_lastTicket = 0;
};

class CInstanceTable {
public:
    // now: seconds since 1970; maxInactivitySec: the idle limit, read anew for every sweep.
    CInstanceTable(std::function<int64_t()> now, std::function<int64_t()> maxInactivitySec);
    ~CInstanceTable();

    // Enters an object: a manager (parent 0), a request or result (parent: its
    // manager), an address or service input (parent: a registered child). 0, or
    // 402 for an empty name, a handle below 1 or an unknown parent.
    long Register(const std::string& interfaceName, long parent, long handle);
    // 0 when the handle names a registered manager (manager interface) or child
    // (any other name); refreshes the times (atomically: callers may validate side
    // by side). GetCreateRechnova passes without a handle.
    long Validate(const std::string& interfaceName, const std::string& methodName, long handle);
    // The lock of the handle's manager, or null.
    std::shared_ptr<ManagerLock> GetLock(long handle) const;
    // The manager that a handle belongs to (itself for a manager), 0 when unknown.
    long ManagerOf(long handle) const;
    // Takes out the next object to release when a client destroys `handle`:
    // children before their parent. 0 when none is left. outLock, when given,
    // receives the lock of the object's manager.
    long RemoveNext(const std::string& interfaceName, long handle, std::string& outInterface,
                    std::shared_ptr<ManagerLock>* outLock = nullptr);
    // Takes out one idle object (all when forced), children of a manager before it. 0 when none.
    long CollectIdle(const std::string& interfaceName, std::string& outInterface, bool forced,
                     std::shared_ptr<ManagerLock>* outLock = nullptr);
    // Drops a manager with all its children, or one child. 0, or 402.
    long Remove(const std::string& interfaceName, long handle);

    bool Empty() const { return m_managers.empty(); }

private:
    std::shared_ptr<ManagerLock> LockOf(long manager) const;


    struct ChildRecord {
        int64_t created = 0;
        int64_t lastAccess = 0;
        long parent = 0;
        long address = 0;
    };
    using ChildMap = std::map<long, ChildRecord>;
    struct ManagerRecord {
        int64_t created = 0;
        int64_t lastAccess = 0;
        long address = 0;
        ChildMap requests, results, serviceInputs, addresses;
        ChildMap* MapOf(ObjectKind kind);
    };
    // The child maps in release order, with their kinds.
    static constexpr ObjectKind kReleaseOrder[] = {ObjectKind::kAddress, ObjectKind::kServiceInput,
                                                   ObjectKind::kRequest, ObjectKind::kResult};

    std::function<int64_t()> m_now;
    std::function<int64_t()> m_maxInactivitySec;
    std::map<long, ManagerRecord> m_managers;
    std::map<long, long> m_managerOf;
    std::map<long, std::shared_ptr<ManagerLock>> m_locks;
};

}  // namespace rechnova::rest
