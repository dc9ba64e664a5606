// The files that the REST server's calls leave in its working folder (uploads,
// PDF files of prints, published copies), each entered under the manager whose
// call made it. Their total size, with what the managers' own core folders
// hold, is bounded; every byte (files, core folders, reservations) is charged
// to the client that caused it (its ClientIdentity), and one client holds at
// most half of what the other clients leave free (limit/(k+1) each for k heavy
// clients, and as much left for the rest). A reserve at the top of the bound
// is kept for clients that hold little: a call after which its client holds
// more than a tenth of the reserve may not take it, so that the room left for
// them does not depend on the order in which heavy clients came. A manager's files are removed when
// the manager is released. Temporary files that an interrupted print left
// ("<name>.pdf.XXXXXX") are removed by the sweep.
//
// Thread-safe; never calls into the core.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace rechnova::rest {

class CRestFiles {
public:
    static constexpr int64_t kDefaultMaxBytes = 1024LL * 1024 * 1024;
    // A temporary file younger than this may still be written by a print.
    static constexpr int64_t kTemporaryGraceSec = 300;
    // What a print holds while it runs (the pages it renders): the largest hold
    // of one call of a client that holds little.
    static constexpr int64_t kPrintHoldBytes = 2 * 1024 * 1024;
    // The reserve: sixteen such holds, at most an eighth of the bound (so that a
    // client alone keeps half the bound, and up to seven heavy clients growing
    // together limit/(k+1) each). A client holds little while it holds at most
    // a tenth of it: eight heavy clients that came when the rest was taken,
    // each a tenth, leave a fresh one its tenth (half of the two left).
    static constexpr int64_t kReserveBytes = 16 * kPrintHoldBytes;

    CRestFiles() = default;
    ~CRestFiles();
    CRestFiles(const CRestFiles&) = delete;
    CRestFiles& operator=(const CRestFiles&) = delete;

    // The working folder, asked for at the sweep; the size bound in bytes.
    void Configure(std::function<std::string()> folder, int64_t maxBytes);
    // How TakeFolder ended: the folder is this server's, another live server
    // holds it, or it cannot be used (no folder, or it cannot be opened,
    // written or locked).
    enum class Take { kTaken, kHeld, kUnusable };
    // Takes the working folder for this server's life (an exclusive lock on
    // it); anything but kTaken takes nothing, and with kUnusable *why (when
    // given) says what the system answered. What an
    // earlier server left (it was killed: no stop removed it) goes first: its files, and the
    // core folders of its managers by the notes it kept of them. A note is
    // followed only to a manager folder ("Fakturo450_<digits>[_<n>]") inside
    // `coreProductFolder` (the core's, reached without a link), and a folder
    // someone holds live stays, with its note. A note goes only with its
    // folder: one of another product folder's existing folder stays too; one
    // that names no manager folder, or a folder gone, goes. The notes folder is used only
    // when it is this user's own, no link, and writable by no one else.
    [[nodiscard]] Take TakeFolder(const std::string& coreProductFolder, std::string* why = nullptr);
    // Whether the working folder's path still names the folder this server
    // took (true when none was taken). When the folder was removed and made
    // again, the new one is taken in its place if it is this user's own,
    // writable by no one else, and no other live server holds it; else false:
    // no call may add a file, which would land in a folder that is not this
    // server's.
    bool HoldsFolder();
    // Why the notes folder is not used (empty when it is).
    std::string NotesRefused() const;
    // Why the start-up pass removed no manager folder although notes asked for
    // it: the product folder has a link (or no folder) on its way (empty when not).
    std::string ProductFolderRefused() const;
    // A note of a manager's core folder, kept while the manager lives, so that
    // a later server removes the folder when this one could not (a link in the
    // folder "<working folder>.managers", out of every client's reach). false
    // when no note could be made.
    bool NoteCoreFolder(long manager, const std::string& coreFolder);
    void DropCoreNote(long manager);
    int64_t MaxBytes();
    // The entered files' total (with the bytes reserved) has reached the bound,
    // or the share of the client at `peer` (when given) is used up: no call of
    // it may add a file.
    bool Full(const std::string& peer = {});
    // The most the client at `peer` may hold now: half of what the other
    // clients leave free of the bound.
    int64_t ShareBytes(const std::string& peer);
    // The text of a 415 for the client at `peer`: it begins with what refused
    // its last call (the bound, its share, the reserve, or the working folder replaced),
    // then what that call (`what`, "this call" when empty) needed, what the
    // client holds and by what (files of live instances, core folders, files
    // of destroyed instances not yet downloaded and until when they are kept,
    // uploads and calls running) and, for the whole bound, what the other clients hold; "destroy
    // unused instances first" only when destroying its instances other than
    // `callingManager` (the one the refused call runs in) would make the call fit.
    std::string Refusal(const std::string& peer, const std::string& what = {}, long callingManager = 0);
    // Reserves `bytes` for a file about to be written (an upload, by its declared
    // length) by the client at `peer`, so that files being written never sum
    // beyond the bound nor the client's share; false when they do not fit. The
    // reservation ends with Claim or RemoveUnclaimed.
    bool Reserve(const std::string& path, int64_t bytes, const std::string& peer);

    // Holds `bytes` against the bound for a call that lets the core write (an
    // estimate of what it adds) while it runs, as an upload's declared length is
    // held; false when they do not fit (nothing held). Settle ends the hold once
    // the call's growth is measured.
    bool ReserveForCall(int64_t bytes, uint64_t* ticket, const std::string& peer);
    // The last measure of a manager's core folder (0 when none).
    int64_t CoreBytesOf(long manager);
    void Settle(uint64_t ticket);

    // Measures what lies in a manager's core folder (everything below it, no
    // link followed) and counts it toward the bound in place of its last
    // measure: the core's growth during a call whose size no one knows before.
    // false when the total is then over the bound (the next call is refused).
    bool ChargeCoreFolder(long manager, const std::string& coreFolder);

    // Enters a file that a call of `manager` is about to write (its size is
    // counted by Claim once written), so that its release and the sweep know it.
    void Expect(long manager, const std::string& path);
    // Enters (or measures again) a written file of `manager`. false when it does
    // not fit the bound or names no manager (0): the file is then removed.
    bool Claim(long manager, const std::string& path);
    // The name the client gave an upload (its own file's name), which error
    // texts show in place of the stored name; kept while the file is entered.
    void NameUpload(const std::string& path, const std::string& clientName);
    // The client's name of a stored upload; empty for any other file.
    std::string ClientNameOf(const std::string& path);
    // Removes an entered file (an upload whose call was refused) and forgets it.
    void Discard(const std::string& path);
    // Removes a file that no call entered (an upload whose call never ran);
    // its reservation ends either way.
    void RemoveUnclaimed(const std::string& path);
    // Removes every file of a released manager; with `forDownload` (a client
    // destroyed it) the files it made and the client has not downloaded yet
    // stay, still counted, until fetched (Fetched) or swept, as a client may
    // still download what its last calls published; its uploads and the
    // outputs it already downloaded go at once either way.
    void ReleaseManager(long manager, bool forDownload = false);
    // Whether `path` is a file entered for `manager` or made by a manager of the
    // client at `peer`: the only files a server path of that manager's calls
    // may name (any other name is as good as missing).
    bool Serves(const std::string& path, long manager, const std::string& peer);
    // The client address that made `manager`: its files are served to that peer
    // only, also once the manager is released.
    void NotePeer(long manager, const std::string& peer);
    // A download of `path` by `peer` opened the file of `device` and `inode`.
    // false unless that very file is entered for `peer` (it is then not served,
    // as if it did not exist); else true, and a file of a released manager goes now
    // (the open descriptor still serves it).
    bool Fetched(const std::string& path, uint64_t device, uint64_t inode, const std::string& peer);
    // Removes the working folder's temporary print files ("*.pdf.XXXXXX") that
    // belong to no entered file and were last written more than the grace ago.
    void SweepTemporaries(int64_t now);

    // Removes the files reserved and not entered (uploads whose calls will not run: the stop).
    void RemoveReserved();
    // Forgets the files of released managers that are no longer there (the sweep removed them).
    void ForgetSwept();

    int64_t TotalBytes();
    size_t Count();

private:
    struct Entry {
        long manager = 0;
        int64_t bytes = 0;
        std::string peer;      // the client that may download it (empty: none)
        bool fetched = false;  // downloaded at least once
        int64_t made = 0;      // when it was entered (the sweep goes by its age)
    };
    struct Held {
        int64_t bytes = 0;
        std::string client;  // the ClientIdentity charged
    };
    // Charges (or with a negative `bytes` frees) a client's share; under m_lock.
    void Charge(const std::string& client, int64_t bytes);
    // What a client holds, and the most it may hold now; under m_lock.
    int64_t HeldBy(const std::string& client) const;
    int64_t ShareOf(const std::string& client) const;
    // What refuses `bytes` more of a client that holds `held` of `all` bytes
    // held in total: the bound, its share, the reserve (kept for clients
    // holding little), or none; a client-less check meets the bound alone.
    enum class Cause { kNone, kBound, kShare, kReserve };
    Cause Judge(bool hasClient, int64_t all, int64_t held, int64_t bytes) const;
    int64_t ReserveOf() const;  // under m_lock
    // Notes what refused a client's call, for Refusal; under m_lock.
    void NoteRefusal(const std::string& client, Cause cause, int64_t need);
    // Whether `bytes` more fit the bound, `client`'s share and the reserve (a
    // refusal is noted for Refusal); under m_lock.
    bool Fits(const std::string& client, int64_t bytes);
    std::string ClientOf(long manager) const;  // under m_lock
    std::string Folder();                     // the working folder, asked for outside m_lock
    void Forget(const std::string& path);     // under m_lock
    void Unreserve(const std::string& path);  // under m_lock
    std::string PeerOf(long manager) const;   // under m_lock

    void RemoveNotedFolders(const std::string& coreProductFolder);  // the start-up pass over the notes

    std::mutex m_takeLock;  // guards m_folderLock once the server runs
    int m_folderLock = -1;  // the shared lock on the working folder, for the server's life
    // The notes folder, opened once by TakeFolder (before any call) for the server's life.
    int m_notes = -1;
    std::string m_notesRefused;
    std::string m_passRefused;
    std::mutex m_lock;  // guards everything below
    std::function<std::string()> m_folder;
    int64_t m_maxBytes = kDefaultMaxBytes;
    int64_t m_total = 0;
    int64_t m_reservedTotal = 0;
    std::unordered_map<std::string, Held> m_reserved;  // path -> bytes held for it
    std::unordered_map<uint64_t, Held> m_callReserved;  // running call -> bytes held for it
    std::unordered_map<std::string, int64_t> m_ofClient;  // ClientIdentity -> bytes charged to it
    struct Refused {
        Cause cause = Cause::kBound;  // what refused it
        int64_t need = 0;      // the bytes the refused call asked for
    };
    std::unordered_map<std::string, Refused> m_refusals;  // client -> what refused its last call
    uint64_t m_nextTicket = 0;
    std::unordered_map<std::string, Entry> m_files;
    std::unordered_map<long, std::vector<std::string>> m_ofManager;
    std::unordered_map<long, int64_t> m_coreBytes;  // live manager -> its core folder's last measure
    std::unordered_map<long, std::string> m_peerOf;  // live manager -> the client that made it
    std::unordered_map<std::string, std::string> m_clientNames;  // upload path -> the client's file name
};

// Whether a folder entry is a print's temporary file: "<name>.pdf." and six letters or digits.
bool IsTemporaryPrintFile(const std::string& name);

}  // namespace rechnova::rest
