// Kept objects of the REST server: handles, the five maps and their releases.
#include "keptobjects.h"

#include "httpserver.h"
#include "modulelogfile.h"
#include "serversettings.h"

#include <rechnova/workfolder.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sys/random.h>
#include <system_error>

namespace rechnova::rest {

namespace {

// Turns a kind into its slot in m_maps. The array has six slots because ObjectKind has six values,
// so a new kind needs a larger array; slot 0 (kNone) stays empty, as RegisterObject refuses that
// kind.
size_t Index(ObjectKind kind) { return static_cast<size_t>(kind); }

std::atomic<uint64_t> g_released{0};

}  // namespace

// Relaxed order is enough: the number itself is what a reader wants, and no other data is
// published through it.
uint64_t ReleasedObjectCount() { return g_released.load(std::memory_order_relaxed); }

void LogCOMInstanceDel(const std::string& interfaceName, long handle, const std::string& location) {
    // Logging happens in the middle of a release, also below the destructor, so an exception is
    // swallowed here rather than leaving the object kept. A line longer than 255 characters is cut
    // by snprintf.
    try {
        char text[256];
        std::snprintf(text, sizeof text, "COMInstanceDel: interface=[%s] address=[%ld] location=[%s]",
                      interfaceName.c_str(), handle, location.c_str());
        ModuleLog().WriteComment(0, text);
    } catch (...) {
    }
}

KeptLimits ReadKeptLimits(CServerSettings& settings) {
    KeptLimits limits;
    limits.maxManagers = static_cast<size_t>(settings.GetMaxManagers());
    limits.maxManagersPerPeer = static_cast<size_t>(settings.GetMaxManagersPerClient());
    limits.maxFileBytes = settings.GetMaxWorkingFolderBytes();
    return limits;
}

WriterFirstLock::WriterFirstLock() {
    pthread_rwlockattr_t kind;
    pthread_rwlockattr_init(&kind);
    // The non-recursive kind is the one that matters: glibc treats plain
    // PTHREAD_RWLOCK_PREFER_WRITER_NP like the reader-preferring default, and waiting writers
    // could starve again.
    pthread_rwlockattr_setkind_np(&kind, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&m_lock, &kind);
    pthread_rwlockattr_destroy(&kind);
}

WriterFirstLock::~WriterFirstLock() { pthread_rwlock_destroy(&m_lock); }

void WriterFirstLock::lock() {
    // The pthread calls return the error number instead of setting errno, so the result goes
    // straight into the system_error.
    const int failed = pthread_rwlock_wrlock(&m_lock);
    if (failed) throw std::system_error(failed, std::generic_category(), "pthread_rwlock_wrlock");
}

void WriterFirstLock::unlock() { pthread_rwlock_unlock(&m_lock); }

// EAGAIN passes as soon as another reader leaves, hence the retry; other errors, such as a
// deadlock that the library detects, are thrown.
void WriterFirstLock::lock_shared() {
    int failed;
    while ((failed = pthread_rwlock_rdlock(&m_lock)) == EAGAIN) {  // the count of readers is full
    }
    if (failed) throw std::system_error(failed, std::generic_category(), "pthread_rwlock_rdlock");
}

void WriterFirstLock::unlock_shared() { pthread_rwlock_unlock(&m_lock); }

CKeptObjects::CKeptObjects(Clock now, Clock maxInactivitySec, size_t recentlyReleased)
    : m_table(std::move(now), std::move(maxInactivitySec)), m_recentlyReleased(recentlyReleased) {}

CKeptObjects::~CKeptObjects() {
    // ReleaseRemaining takes m_guard itself, so it has to run before the hold below. What is left
    // in m_deferred is swapped into a local that outlives the inner block, so those pointers are
    // released with the guard already free.
    ReleaseRemaining();
    std::vector<Deferred> deferred;
    {
        std::lock_guard<WriterFirstLock> guard(m_guard);
        deferred.swap(m_deferred);
    }
}

// Undoes what RegisterObject entered for a new manager. The owner is stored by full address but
// counted by ClientIdentity, so two addresses of one identity share a counter. A counter that
// reaches 0 is erased, which keeps m_peerCount to clients that have managers.
void CKeptObjects::ForgetPeer(long manager) {
    auto peer = m_peerOf.find(manager);
    if (peer == m_peerOf.end()) return;
    auto count = m_peerCount.find(ClientIdentity(peer->second));
    if (count != m_peerCount.end() && --count->second == 0) m_peerCount.erase(count);
    m_peerOf.erase(peer);
}

static_assert(sizeof(long) >= 8, "handles of 53 bits");

// Draws until a number fits; the caller holds m_guard exclusively, so the handle cannot be taken
// between this check and its entry in the maps. A short or failed getrandom is simply tried again.
long CKeptObjects::NewHandle() {
    for (;;) {
        uint64_t value = 0;
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) continue;
        // Keeps the low 53 bits, which gives at most 9007199254740991. 0 is drawn again because it
        // stands for "no handle" throughout the store.
        value &= (uint64_t{1} << 53) - 1;
        if (value == 0 || HandleTaken(static_cast<long>(value))) continue;
        return static_cast<long>(value);
    }
}

// Maps and table are both asked because they part for a moment during a release: ReleaseTaken
// removes the table's entry under one hold of the guard, and Release removes the map's entry under
// a later one.
bool CKeptObjects::HandleTaken(long handle) const {
    for (const auto& map : m_maps)
        if (map.count(handle)) return true;
    return m_table.ManagerOf(handle) != 0 || m_released.count(handle) != 0;
}

// Set and queue change together, so they hold the same handles. With a bound of 2, releasing 5, 7
// and 9 in turn makes the queue three long at 9, and 5 is dropped and may be drawn again.
void CKeptObjects::RememberReleased(long handle) {
    if (!m_released.insert(handle).second) return;
    m_releasedOrder.push_back(handle);
    if (m_releasedOrder.size() > m_recentlyReleased) {
        m_released.erase(m_releasedOrder.front());
        m_releasedOrder.pop_front();
    }
}

size_t CKeptObjects::RecentlyReleasedCount() {
    std::shared_lock<WriterFirstLock> guard(m_guard);
    return m_releasedOrder.size();
}

void CKeptObjects::Configure(const KeptLimits& limits, std::function<std::string()> folder) {
    {
        // Held exclusively because Room reads the limits under a shared hold. Lowering a bound
        // releases nothing: managers already kept stay, and just new ones are refused.
        std::lock_guard<WriterFirstLock> guard(m_guard);
        m_limits = limits;
    }
    m_outputFiles.Configure(std::move(folder), limits.maxFileBytes);
}

// The server's bound is tested first, so a client at its own limit on a full server is told
// kServerFull. With a maximum of 5000, the manager that finds 4999 kept still fits and the next
// one does not.
ManagerRoom CKeptObjects::Room(const std::string& peer) const {
    if (m_maps[Index(ObjectKind::kManager)].size() >= m_limits.maxManagers) return ManagerRoom::kServerFull;
    auto count = m_peerCount.find(ClientIdentity(peer));
    if (count != m_peerCount.end() && count->second >= m_limits.maxManagersPerPeer) return ManagerRoom::kPeerFull;
    return ManagerRoom::kFree;
}

// The answer holds for this moment alone, since the guard is dropped on return. RegisterObject
// therefore asks Room again under its exclusive hold, and that answer decides.
ManagerRoom CKeptObjects::RoomForManager(const std::string& peer) {
    std::shared_lock<WriterFirstLock> guard(m_guard);
    return Room(peer);
}

// Registers first and attaches the folder and slot afterwards, as they are filed under the new
// handle. On success ManagerGone later removes the folder and calls lockSlot; on failure both are
// dealt with here, so the caller has nothing to clean up in either case.
long CKeptObjects::RegisterManager(const std::string& peer, ComPtr<IRechnova> manager, long* handle,
                                   ManagerRoom* room, const std::string& coreFolder, std::function<void()> lockSlot) {
    const long status = RegisterObject(ObjectKind::kManager, 0, ComPtr<IDispatch>(Detach(manager)), handle, &peer, room);
    if (status == 0 && (!coreFolder.empty() || lockSlot)) {
        {
            std::lock_guard<WriterFirstLock> guard(m_guard);
            // lockSlot is moved away on success only, so the failure branch below still finds it
            // intact.
            m_coreFolderOf[*handle] = CoreFolder{coreFolder, std::move(lockSlot)};
        }
        if (!coreFolder.empty()) m_outputFiles.NoteCoreFolder(*handle, coreFolder);
    }
    if (status == 0) {
        m_outputFiles.NotePeer(*handle, peer);
    } else if (status != 0) {
        if (!coreFolder.empty()) sys::RemoveDeadFolder(coreFolder);  // the manager is gone already
        if (lockSlot) lockSlot();
    }
    return status;
}

std::string CKeptObjects::CoreFolderOf(long manager) {
    std::shared_lock<WriterFirstLock> guard(m_guard);
    auto found = m_coreFolderOf.find(manager);
    return found == m_coreFolderOf.end() ? std::string() : found->second.path;
}

long CKeptObjects::DocumentCursorOf(long result, bool* astray) {
    std::shared_lock<WriterFirstLock> guard(m_guard);
    auto found = m_documentCursor.find(result);
    // A result without an entry reads as cursor 0 and not astray, the state in which
    // SetDocumentCursor erases the entry.
    if (astray) *astray = found != m_documentCursor.end() && found->second.astray;
    return found == m_documentCursor.end() ? 0 : found->second.cursor;
}

void CKeptObjects::SetDocumentCursor(long result, long cursor, bool astray) {
    std::lock_guard<WriterFirstLock> guard(m_guard);
    // Only a live result's walk is kept: a handle released meanwhile keeps none.
    if (m_maps[Index(ObjectKind::kResult)].count(result) == 0) return;
    // The start position is stored as absence, so results whose walk stands at its start take no
    // room in the map.
    if (cursor == 0 && !astray) m_documentCursor.erase(result);
    else m_documentCursor[result] = DocumentWalk{cursor, astray};
}

// Call without m_guard, which is taken below and is not recursive. The entry is moved out under
// the guard, while removing the folder and running lockSlot happen after it, so file work and a
// foreign callback do not hold up look-ups.
void CKeptObjects::ManagerGone(long manager, bool forDownload) {
    if (manager == 0) return;
    m_outputFiles.ReleaseManager(manager, forDownload);
    CoreFolder folder;
    {
        std::lock_guard<WriterFirstLock> guard(m_guard);
        auto found = m_coreFolderOf.find(manager);
        if (found == m_coreFolderOf.end()) return;
        folder = std::move(found->second);
        m_coreFolderOf.erase(found);
    }
    // A folder still held (the manager lives on elsewhere) keeps its note for the next start.
    if (!folder.path.empty() && sys::RemoveDeadFolder(folder.path)) m_outputFiles.DropCoreNote(manager);
    if (folder.lockSlot) folder.lockSlot();
}

long CKeptObjects::RegisterObject(ObjectKind kind, long parent, ComPtr<IDispatch> object, long* handle,
                                  const std::string* peer, ManagerRoom* room) {
    *handle = 0;
    if (room) *room = ManagerRoom::kFree;
    if (!object || kind == ObjectKind::kNone) return 402;
    std::lock_guard<WriterFirstLock> guard(m_guard);
    // Identity is the raw interface pointer: an object handed out a second time finds its old
    // handle, and the extra reference in `object` ends with this call.
    auto known = m_handleOf.find(object.get());
    const bool isNew = known == m_handleOf.end();
    // A manager that is kept already adds nothing to the count, so the bounds are tested for new
    // ones only.
    if (peer && isNew) {
        const ManagerRoom found = Room(*peer);
        if (room) *room = found;
        if (found != ManagerRoom::kFree) return 402;  // `object` releases the reference on return
    }
    const long chosen = isNew ? NewHandle() : known->second;
    // The table comes first because it can refuse an unknown parent; returning then leaves the
    // maps and peer counts untouched.
    long status = m_table.Register(InterfaceOfKind(kind), parent, chosen);
    if (status != 0) return status;  // `object` releases the reference on return
    if (isNew) {
        // The key must be read before the next line moves the pointer out of `object`.
        m_handleOf[object.get()] = chosen;
        m_maps[Index(kind)][chosen] = std::move(object);
        if (peer) {
            m_peerOf[chosen] = *peer;
            ++m_peerCount[ClientIdentity(*peer)];
        }
    }
    *handle = chosen;
    return 0;
}

// The returned copy is made while the guard is still held, so a release cannot take the entry out
// between finding it and adding the caller's reference. A requiredManager of 0 skips the ownership
// test.
ComPtr<IDispatch> CKeptObjects::FindObject(ObjectKind kind, long handle, long requiredManager) {
    std::shared_lock<WriterFirstLock> guard(m_guard);
    if (requiredManager != 0 && m_table.ManagerOf(handle) != requiredManager) return {};
    auto& map = m_maps[Index(kind)];
    auto found = map.find(handle);
    return found == map.end() ? ComPtr<IDispatch>() : found->second;
}

long CKeptObjects::Validate(const std::string& interfaceName, const std::string& methodName, long handle,
                            const std::string& peer) {
    // A shared hold suffices although the table refreshes its times, since it does so atomically.
    std::shared_lock<WriterFirstLock> guard(m_guard);
    // Another client's manager is refused before the table counts it as used;
    // only the manager's own create method names no object (on any other
    // interface that method's name is no way past the check).
    const bool creates =
        KindOfInterface(interfaceName) == ObjectKind::kManager && EqualsNoCase(methodName, kCreateManagerMethod);
    if (handle > 0 && !creates) {
        // An unknown handle has manager 0 and therefore no owner, and is left to the table to
        // refuse. The owner is compared by full address, not by ClientIdentity as the limits are.
        auto owner = m_peerOf.find(m_table.ManagerOf(handle));
        if (owner != m_peerOf.end() && owner->second != peer) return 402;
    }
    return m_table.Validate(interfaceName, methodName, handle);
}

// Forgives lazily, on reading: 10 strikes become 4 after 3 seconds, and 0 after 5 seconds or more.
// Moving `at` to now keeps the same seconds from being forgiven twice.
double CKeptObjects::StrikesNow(Strikes& strikes, std::chrono::steady_clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - strikes.at).count();
    strikes.count = std::max(0.0, strikes.count - seconds * kStrikesForgivenPerSec);
    strikes.at = now;
    return strikes.count;
}

void CKeptObjects::Strike(const std::string& peer) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(m_strikesLock);
    // Clients whose strikes are all forgiven are forgotten, so the map stays small.
    constexpr size_t kPrunedFrom = 1024;
    if (m_strikes.size() >= kPrunedFrom) {
        for (auto it = m_strikes.begin(); it != m_strikes.end();)
            it = StrikesNow(it->second, now) <= 0 ? m_strikes.erase(it) : std::next(it);
    }
    Strikes& strikes = m_strikes[ClientIdentity(peer)];
    // Takes off the forgiven strikes before adding the new one. A fresh entry starts with count 0
    // and a default time, and this call sets that time to now.
    StrikesNow(strikes, now);
    strikes.count += 1;
    m_anyStrikes.store(true, std::memory_order_release);
}

bool CKeptObjects::Slowed(const std::string& peer, int* retryAfterSec) {
    // The common case ends here without a lock. The flag is changed under m_strikesLock in both
    // directions, so clearing it cannot overwrite the mark of a strike entered at the same time.
    if (!m_anyStrikes.load(std::memory_order_acquire)) return false;
    const auto now = std::chrono::steady_clock::now();
    const std::string key = ClientIdentity(peer);
    std::lock_guard<std::mutex> guard(m_strikesLock);
    // Clients whose strikes are all forgiven are forgotten (at most once a
    // second for all, else at their own next call), and with the last one the
    // lock is spared again: one stale handle of a client that does not come
    // back does not cost every later call the lock.
    if (now >= m_nextSweep) {
        for (auto it = m_strikes.begin(); it != m_strikes.end();)
            it = StrikesNow(it->second, now) <= 0 ? m_strikes.erase(it) : std::next(it);
        m_nextSweep = now + std::chrono::seconds(1);
    }
    auto found = m_strikes.find(key);
    // Brings this client's count up to date even when the sweep above was not due; the comparison
    // with the limit below relies on it.
    if (found != m_strikes.end() && StrikesNow(found->second, now) <= 0) {
        m_strikes.erase(found);
        found = m_strikes.end();
    }
    if (m_strikes.empty()) m_anyStrikes.store(false, std::memory_order_release);
    if (found == m_strikes.end()) return false;
    // Refusal starts at exactly 64. A count of 70 gives over = 6 and a wait of ceil(7 / 2) = 4
    // seconds, after which 62 strikes remain and calls pass; the added 1 makes sure the wait ends
    // below the limit, not on it.
    const double over = found->second.count - kStrikeLimit;
    if (over < 0) return false;
    *retryAfterSec = static_cast<int>(std::ceil((over + 1) / kStrikesForgivenPerSec));
    return true;
}

// The shared pointer keeps the lock alive for its holder even after the manager has left the
// table.
std::shared_ptr<ManagerLock> CKeptObjects::GetLock(long handle) {
    std::shared_lock<WriterFirstLock> guard(m_guard);
    return m_table.GetLock(handle);
}

long CKeptObjects::ManagerOf(long handle) {
    std::shared_lock<WriterFirstLock> guard(m_guard);
    return m_table.ManagerOf(handle);
}

// Counts what the maps hold; objects waiting in m_deferred have left them and are not included.
size_t CKeptObjects::Count() {
    std::shared_lock<WriterFirstLock> guard(m_guard);
    size_t count = 0;
    for (const auto& map : m_maps) count += map.size();
    return count;
}

// Works in two stages: under m_guard the handle disappears from the maps, so no new call can find
// the object, and then the pointer is let go under the manager's lock, without m_guard. Of two
// releases of one handle, the second finds no entry and stops.
void CKeptObjects::Release(ObjectKind kind, long handle, const std::shared_ptr<ManagerLock>& lock,
                           const std::string& location) {
    LogCOMInstanceDel(InterfaceOfKind(kind), handle, location);
    ComPtr<IDispatch> object;
    {
        std::lock_guard<WriterFirstLock> guard(m_guard);
        auto& map = m_maps[Index(kind)];
        auto found = map.find(handle);
        if (found == map.end()) return;  // already released
        object = std::move(found->second);
        map.erase(found);
        // `object` owns the pointer by now, so get() still yields the key of m_handleOf; this must
        // happen before the reset below.
        m_handleOf.erase(object.get());
        m_documentCursor.erase(handle);
        RememberReleased(handle);
        if (kind == ObjectKind::kManager) ForgetPeer(handle);
    }
    // A manager's files go with it, once no call of it can still write one; those
    // of a manager its client destroyed stay until fetched or swept.
    const long filesOf = kind == ObjectKind::kManager ? handle : 0;
    // The reason text decides here, not just in the log: "destruct", passed by DestructInstance,
    // keeps the files for a download. Changing that word in one place alone would change what
    // happens to the files.
    const bool forDownload = location == "destruct";
    // Without a lock there is nothing to wait for. ReleaseRemaining relies on this, passing null
    // once no request is running.
    if (!lock) {
        object.reset();
        ManagerGone(filesOf, forDownload);
        g_released.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The wait can last the full kLockWait, so m_guard must be free here. Once taken, the lock is
    // held until return, covering both the object's release and the removal of the files.
    std::unique_lock<ManagerLock> held(*lock, std::defer_lock);
    if (held.try_lock_for(kLockWait)) {
        object.reset();
        ManagerGone(filesOf, forDownload);
        g_released.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A call on the manager still runs: release at the next sweep.
    std::lock_guard<WriterFirstLock> guard(m_guard);
    // An entry in m_deferred has a non-null lock, as the null case returned above; the loops over
    // deferred items dereference it unchecked. The stored shared pointer keeps the lock alive
    // although the table no longer has it.
    m_deferred.push_back({lock, std::move(object), filesOf, forDownload});
}

void CKeptObjects::ReleaseDeferred() {
    std::vector<Deferred> pending;
    {
        std::lock_guard<WriterFirstLock> guard(m_guard);
        // Swapping the list out lets the waits below run without m_guard, and items put back are
        // not met again in the same pass.
        pending.swap(m_deferred);
    }
    for (Deferred& item : pending) {
        std::unique_lock<ManagerLock> held(*item.lock, std::defer_lock);
        if (held.try_lock_for(kLockWait)) {
            item.object.reset();
            ManagerGone(item.filesOf, item.forDownload);
            continue;
        }
        std::lock_guard<WriterFirstLock> guard(m_guard);
        m_deferred.push_back(std::move(item));
    }
}

// Taking and releasing alternate, because Release needs m_guard itself and may wait for a
// manager's lock. The count includes objects whose release was deferred, so later passes over
// m_deferred do not count them again.
template <class Take>
int CKeptObjects::ReleaseTaken(Take&& take, const char* reason) {
    int count = 0;
    for (;;) {
        std::string kindName;
        std::shared_ptr<ManagerLock> lock;
        long next;
        {
            std::lock_guard<WriterFirstLock> guard(m_guard);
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
    // Earlier leftovers get their turn before new objects are taken. Each may wait up to
    // kLockWait, so a sweep can last long while calls are running.
    ReleaseDeferred();
    if (!forced) {
        m_outputFiles.SweepTemporaries(static_cast<int64_t>(time(nullptr)));
        m_outputFiles.ForgetSwept();
    }
    return ReleaseTaken(
        [&](std::string& kindName, std::shared_ptr<ManagerLock>* lock) {
            return m_table.CollectIdle(kManagerInterface, kindName, forced, lock);
        },
        "sanity");
}

int CKeptObjects::ReleaseRemaining() {
    int count = 0;
    // Children go before managers. The first entry is read anew on each pass since Release erases
    // it, and the guard is dropped in between because Release takes it.
    for (ObjectKind kind : {ObjectKind::kAddress, ObjectKind::kServiceInput, ObjectKind::kRequest,
                            ObjectKind::kResult, ObjectKind::kManager}) {
        for (;;) {
            long handle;
            {
                std::lock_guard<WriterFirstLock> guard(m_guard);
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
        std::lock_guard<WriterFirstLock> guard(m_guard);
        pending.swap(m_deferred);
    }
    // No request is in flight any more.
    for (Deferred& item : pending) {
        item.object.reset();
        ManagerGone(item.filesOf, false);
    }
    // The files kept for a download go too: no client can fetch them after the stop.
    m_outputFiles.ReleaseManager(0);
    return count;
}

int CKeptObjects::ReleaseUnused(std::vector<long>* left) {
    // No call begins once the stop began: a manager whose lock is free now stays free.
    std::vector<long> managers;
    {
        // Handles are copied out first, since GetLock and ReleaseTaken in the loop below take
        // m_guard themselves.
        std::lock_guard<WriterFirstLock> guard(m_guard);
        for (const auto& entry : m_maps[Index(ObjectKind::kManager)]) managers.push_back(entry.first);
    }
    int count = 0;
    for (long manager : managers) {
        std::shared_ptr<ManagerLock> lock = GetLock(manager);
        if (lock && !lock->try_lock()) {
            left->push_back(manager);
            continue;
        }
        // The lock was taken just to learn whether a call holds it. It must be free again before
        // ReleaseTaken, as Release takes the same non-recursive lock and would otherwise wait out
        // kLockWait and defer the object.
        if (lock) lock->unlock();
        count += ReleaseTaken(
            [&](std::string& kindName, std::shared_ptr<ManagerLock>* taken) {
                return m_table.RemoveNext(kManagerInterface, manager, kindName, taken);
            },
            "shutdown");
    }
    std::vector<Deferred> pending;
    {
        std::lock_guard<WriterFirstLock> guard(m_guard);
        pending.swap(m_deferred);
    }
    for (Deferred& item : pending) {
        // Unlike ReleaseDeferred this does not wait: an item whose manager is still busy goes back
        // into m_deferred with its pointer and files untouched.
        if (!item.lock->try_lock()) {
            std::lock_guard<WriterFirstLock> guard(m_guard);
            m_deferred.push_back(std::move(item));
            continue;
        }
        item.object.reset();
        item.lock->unlock();
        ManagerGone(item.filesOf, false);
    }
    m_outputFiles.ReleaseManager(0);
    m_outputFiles.RemoveReserved();
    return count;
}

}  // namespace rechnova::rest
