// The objects that the REST server keeps for its clients: five maps from handle
// to an owning interface pointer (managers, requests, results, service inputs,
// addresses) and the instance table, guarded together by one lock that is never
// held while a COM object is called or a manager's lock is awaited. The calls'
// look-ups (validation, the object, its manager and lock) share it; whatever
// adds or removes an object holds it alone.
//
// Handles are opaque: random positive numbers of 53 bits (what a JSON number
// carries exactly) from the system's CSPRNG, unique among live objects and not
// given again while among the last kRecentlyReleased released (what is kept per
// handle is bounded by what is alive, however long the server runs). One object keeps one handle while it lives (a manager's
// request handed out twice has one handle). A manager and its objects serve only
// the client address that made it; to any other a handle of theirs is unknown.
#pragma once

#include "comptr.h"
#include "instancetable.h"
#include "restfiles.h"

#include <rechnova/Rechnova450.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rechnova::rest {

// The kind of each kept interface.
template <class I> struct KeptKind;
template <> struct KeptKind<IRechnova> { static constexpr ObjectKind value = ObjectKind::kManager; };
template <> struct KeptKind<IGeneralInvoiceRequest> { static constexpr ObjectKind value = ObjectKind::kRequest; };
template <> struct KeptKind<IGeneralInvoiceResult> { static constexpr ObjectKind value = ObjectKind::kResult; };
template <> struct KeptKind<IServiceExInput> { static constexpr ObjectKind value = ObjectKind::kServiceInput; };
template <> struct KeptKind<IAddress> { static constexpr ObjectKind value = ObjectKind::kAddress; };

// Writes "COMInstanceDel: interface=[%s] address=[%d] location=[%s]" at level 0.
void LogCOMInstanceDel(const std::string& interfaceName, long handle, const std::string& location);

// How many kept objects the process has released so far: a stop that is still
// releasing makes progress (the stop's backstop waits while this grows).
uint64_t ReleasedObjectCount();

class CServerSettings;

// A readers-writer lock under which a waiting writer goes before readers that
// come after it. The calls' look-ups follow one another without pause under
// load; with std::shared_mutex (glibc's lock that prefers readers) a manager's
// creation or release waited for a moment when none ran, which never comes while
// enough threads look up. Taken shared once at a time per thread: a second
// shared hold behind a waiting writer would wait for ever.
class WriterFirstLock {
public:
    WriterFirstLock();
    ~WriterFirstLock();
    WriterFirstLock(const WriterFirstLock&) = delete;
    WriterFirstLock& operator=(const WriterFirstLock&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t m_lock;
};

// The bounds of what the server keeps for its clients.
struct KeptLimits {
    size_t maxManagers = 5000;
    size_t maxManagersPerPeer = 2000;                     // per client address
    int64_t maxFileBytes = CRestFiles::kDefaultMaxBytes;  // the working folder's files of all managers
};
// [Settings] MaxManagers, MaxManagersPerClient and MaxWorkingFolderBytes.
KeptLimits ReadKeptLimits(CServerSettings& settings);

// Whether a new manager may be kept: room, or the bound that is reached.
enum class ManagerRoom { kFree, kServerFull, kPeerFull };

class CKeptObjects {
public:
    // How many released handles are kept from being drawn again, by default.
    static constexpr size_t kRecentlyReleased = 65536;
    using Clock = std::function<int64_t()>;
    // How long a release waits for the object's manager lock (as a request does).
    static constexpr std::chrono::milliseconds kLockWait{10000};

    // `recentlyReleased`: how many released handles are kept from being drawn again.
    CKeptObjects(Clock now, Clock maxInactivitySec, size_t recentlyReleased = kRecentlyReleased);
    // Releases whatever is still kept (normally nothing: Shutdown ran).
    ~CKeptObjects();

    CKeptObjects(const CKeptObjects&) = delete;
    CKeptObjects& operator=(const CKeptObjects&) = delete;

    // Keeps an object handed out by a call on `parent` (0 for a new manager) and
    // gives its handle: the one it already has when it is kept, else a new one.
    // 0, or 402 when the parent is unknown (nothing kept, the pointer released).
    template <class I>
    long RegisterInstance(long parent, ComPtr<I> object, long* handle) {
        return RegisterObject(KeptKind<I>::value, parent, ComPtr<IDispatch>(Detach(object)), handle);
    }
    // The kept object of a handle, with a reference for the caller that keeps it
    // alive while a call uses it; empty when the handle is no object of that interface.
    template <class I>
    ComPtr<I> Find(long handle) {
        ComPtr<IDispatch> found = FindObject(KeptKind<I>::value, handle, 0);
        return ComPtr<I>(static_cast<I*>(Detach(found)));
    }
    // An object passed as an argument of a call on `target`: only an object of the
    // target's own manager is found; any other handle counts as unknown (empty).
    template <class I>
    ComPtr<I> FindArgument(long handle, long target) {
        long manager = ManagerOf(target);
        if (manager == 0) return {};
        ComPtr<IDispatch> found = FindObject(KeptKind<I>::value, handle, manager);
        return ComPtr<I>(static_cast<I*>(Detach(found)));
    }

    // The bounds, and the working folder of the managers' files.
    void Configure(const KeptLimits& limits, std::function<std::string()> folder);
    // Whether a manager for the client at `peer` fits the bounds now.
    ManagerRoom RoomForManager(const std::string& peer);
    // Keeps a new manager of the client at `peer` when it fits the bounds (else
    // nothing is kept, the pointer released, and `room` tells which bound).
    // `coreFolder`: the core's folder of the manager, removed when it is released;
    // `lockSlot` ends the count of the descriptor of its live lock, called once the
    // folder is removed (or at once when the manager is not kept).
    long RegisterManager(const std::string& peer, ComPtr<IRechnova> manager, long* handle, ManagerRoom* room,
                         const std::string& coreFolder = {}, std::function<void()> lockSlot = {});
    // The core's folder of a kept manager (without a trailing '/'); empty when none is known.
    std::string CoreFolderOf(long manager);
    // Where the calls left a result's walk of its documents: the core's cursor
    // (0 at the start and after GetFirstDocument, one on per GetNextDocument),
    // so that a getter whose document is refused can put it back. `astray`:
    // the core's cursor is elsewhere (a refused getter moved it), to be put
    // back before the walk goes on. Forgotten with the result.
    long DocumentCursorOf(long result, bool* astray = nullptr);
    void SetDocumentCursor(long result, long cursor, bool astray = false);
    const KeptLimits& Limits() const { return m_limits; }
    // The working-folder files of the managers, removed with their manager.
    CRestFiles& OutputFiles() { return m_outputFiles; }

    // The instance table's operations under the guard. Validate: 0 when the
    // handle names a kept object whose manager the client at `peer` made (the
    // empty address: a request of the process itself), else 402.
    long Validate(const std::string& interfaceName, const std::string& methodName, long handle,
                  const std::string& peer = {});
    // A client that drew an unknown handle (402). One that draws many is slowed:
    // past kStrikeLimit, less kStrikesForgivenPerSec for each second since, its
    // calls are refused (Slowed) until it is below the limit again. Strikes are
    // counted per ClientIdentity of the peer: one IPv6 host owns a whole /64.
    static constexpr double kStrikeLimit = 64;
    static constexpr double kStrikesForgivenPerSec = 2;
    void Strike(const std::string& peer);
    // Whether the client's calls are refused for now; the seconds to wait.
    bool Slowed(const std::string& peer, int* retryAfterSec);
    std::shared_ptr<ManagerLock> GetLock(long handle);
    long ManagerOf(long handle);

    // Releases the object and every object it created (children first), each with
    // a "destruct" line, under its manager's lock. Call without holding that lock.
    // The number of objects released.
    int DestructInstance(const std::string& interfaceName, long handle);
    // Releases idle objects (all when forced), each with a "sanity" line. The count.
    int ReleaseIdle(bool forced);
    // Releases what the maps still hold (address, service input, request, result,
    // manager), each with a "shutdown" line. Only when no request is in flight.
    int ReleaseRemaining();
    // At a stop that left calls running: releases every object whose manager no
    // call holds (a manager's children first, each with a "shutdown" line), with
    // the files of those managers, the files kept for a download and the uploads
    // no call entered; the managers still held (and what is theirs) stay, their
    // handles in `left`. Waits for no lock. The number released.
    int ReleaseUnused(std::vector<long>* left);

    size_t Count();
    // How many released handles are kept now.
    size_t RecentlyReleasedCount();

private:
    template <class I>
    static I* Detach(ComPtr<I>& p) {
        return p.detach();
    }
    long RegisterObject(ObjectKind kind, long parent, ComPtr<IDispatch> object, long* handle,
                        const std::string* peer = nullptr, ManagerRoom* room = nullptr);
    ManagerRoom Room(const std::string& peer) const;  // under m_guard
    void ForgetPeer(long manager);                    // under m_guard
    ComPtr<IDispatch> FindObject(ObjectKind kind, long handle, long requiredManager);
    long NewHandle();  // under m_guard
    // Whether a drawn handle is taken: a live object's, or recently released (under m_guard).
    bool HandleTaken(long handle) const;
    // Keeps a released handle from being drawn again for a while (under m_guard).
    void RememberReleased(long handle);
    // Takes the pointer of a handle out of its map (under the guard), then releases
    // it under the manager lock; a release that cannot get the lock in time waits
    // for the next sweep.
    void Release(ObjectKind kind, long handle, const std::shared_ptr<ManagerLock>& lock,
                 const std::string& location);
    void ReleaseDeferred();
    // A released manager's files go (or stay for a download) and its core folder
    // goes (no client can reach it). Nothing for 0 (no manager).
    void ManagerGone(long manager, bool forDownload);
    // Takes handles from the table with `take` (under the guard; 0 ends) and
    // releases each with `reason`; the number released.
    template <class Take>
    int ReleaseTaken(Take&& take, const char* reason);

    WriterFirstLock m_guard;  // guards everything below
    CInstanceTable m_table;
    std::map<long, ComPtr<IDispatch>> m_maps[6];  // by ObjectKind
    std::map<IDispatch*, long> m_handleOf;        // live object -> its handle
    // The last kRecentlyReleased handles released, oldest first, and as a set.
    size_t m_recentlyReleased;
    std::deque<long> m_releasedOrder;
    std::unordered_set<long> m_released;
    struct Deferred {
        std::shared_ptr<ManagerLock> lock;
        ComPtr<IDispatch> object;
        long filesOf = 0;          // the manager whose files go with the object
        bool forDownload = false;  // they stay until fetched (ReleaseManager)
    };
    std::vector<Deferred> m_deferred;
    KeptLimits m_limits;
    std::map<long, std::string> m_peerOf;                 // manager -> client address
    struct CoreFolder {
        std::string path;               // the core's folder of the manager
        std::function<void()> lockSlot; // ends the count of its lock's descriptor
    };
    std::map<long, CoreFolder> m_coreFolderOf;            // manager -> the core's folder of it
    struct DocumentWalk {
        long cursor = 0;
        bool astray = false;
    };
    std::unordered_map<long, DocumentWalk> m_documentCursor;  // result -> its walk (absent: 0, the core's there)
    std::unordered_map<std::string, size_t> m_peerCount;  // client address -> its managers
    CRestFiles m_outputFiles;

    struct Strikes {
        double count = 0;
        std::chrono::steady_clock::time_point at;
    };
    // The strikes of a client now (those forgiven taken off); under m_strikesLock.
    double StrikesNow(Strikes& strikes, std::chrono::steady_clock::time_point now) const;
    std::mutex m_strikesLock;  // guards m_strikes
    std::unordered_map<std::string, Strikes> m_strikes;
    std::chrono::steady_clock::time_point m_nextSweep;  // when Slowed next forgets the forgiven; under m_strikesLock
    // Whether m_strikes holds anyone: a call of a client without strikes (the
    // rule) asks it without taking m_strikesLock.
    std::atomic<bool> m_anyStrikes{false};
};

}  // namespace rechnova::rest
