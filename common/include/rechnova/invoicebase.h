// CInvoiceBase: the common object of one manager, shared by the manager's
// request, result, address and service-input objects. It holds
// - the abort information of each of these objects (the text and status of
//   its last failure, under the object's address as key);
// - the rule that turns an error-table id into the status a method returns;
// - the error texts in the object's language;
// - the access to the session log: one log for all managers of a process,
//   opened when the first CInvoiceBase is built and closed when the last one
//   goes (Rechnova450.log.txt in the data folder);
// and, through its bases, the identifier checks, formats and code tables.
//
// Threads: one CInvoiceBase is used by one thread at a time (its manager's).
// The session's start and end, and the dropping of a destroyed object's abort
// information, are safe from any thread. The session log serialises its writes.
#pragma once

#include <rechnova/cbstr.h>
#include <rechnova/com.h>
#include <rechnova/errortable.h>
#include <rechnova/invoicechecks.h>
#include <rechnova/invoicetables.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace rechnova {
class CKavrinLogFile;
}

class CInvoiceBase : public CInvoiceChecks, public CInvoiceTables {
public:
    // The session log's file name in the data folder.
    static constexpr const char* kSessionLogName = "Rechnova450.log.txt";
    // What replay lines and traces write in place of a password.
    static constexpr const wchar_t* kMaskedPassword = L"####";

    // Starts the session when no other CInvoiceBase is alive: takes the session
    // id, opens the session log with a starting level of 1 (an existing log
    // keeps its stored settings) and, when its level is not 0, writes the
    // "start session" comment and the system lines. `logging` follows the
    // session log's level; `language` is 1; the check switches are on.
    CInvoiceBase();
    // Ends the session when this is the last CInvoiceBase alive (with an
    // "end session" comment while this object logs) and frees its own abort
    // information.
    ~CInvoiceBase() override;

    CInvoiceBase(const CInvoiceBase&) = delete;
    CInvoiceBase& operator=(const CInvoiceBase&) = delete;

    // The session log's file name in the data folder and the level a new log
    // file starts with (Rechnova450.log.txt and 1 unless changed). A program
    // with a session log of its own sets them before its first common object;
    // they apply from the next session on. startLines, when given, writes the
    // lines after "start session" in place of the system, XML parser and
    // print engine lines.
    using SessionStartLines = void (*)(CInvoiceBase& first);
    static void ConfigureSessionLog(const std::string& fileName, int startLevel,
                                    SessionStartLines startLines = nullptr);

    // ------------------------------------------------------------ abort information
    // The key is the address of the COM object that calls.

    // Removes the key's text and code.
    void ResetAbortInfo(const void* key);
    // Stores (replaces) the key's code and text; while logging, traces
    // " [<key hex>/<code>]: [<text>]" without CR and LF ("unknown/empty" for an
    // empty text), with the code as the trace number.
    void SetAbortInfo(const void* key, LONG code, const CBstr& text);
    // SetAbortInfo, returning the code.
    LONG SetAbortCode(const void* key, const CBstr& text, LONG code);
    // The key's text; empty when it has none.
    CBstr GetAbortInfo(const void* key) const;
    // The key's text and code; empty and 0 when it has none.
    CBstr GetAbortInfoAndCode(const void* key, LONG* code) const;
    // Drops the key's abort information from every common object of the
    // process. Each COM object that records under its address calls this when
    // it is destroyed, so that a later object at the same address never reports
    // a failure that is not its own. Only the common objects that hold abort
    // information are visited, so that releasing many objects stays linear.
    static void DropAbortInfo(const void* key);

    // ------------------------------------------------------------ failures
    // Records a failed check under the key and returns its status.
    // Status: s = lErrorId + 513, or 65535 when that is not within 514..65534;
    // with bWin32 the status is s | 0x80070000; otherwise a negative id is
    // returned as it is (an HRESULT passed through) and any other id gives s.
    // Text: for an id of 1 or more the error text in this object's language
    // with the inserts (null inserts are empty); otherwise insert1 itself.
    // Sets no COM error information.
    LONG RaiseError(BOOL bWin32, LONG lErrorId, const void* key, const wchar_t* insert1 = nullptr,
                    const wchar_t* insert2 = nullptr, const wchar_t* insert3 = nullptr);
    // The same for a named message (not a Win32 status).
    LONG RaiseError(rechnova::ErrorId id, const void* key, const wchar_t* insert1 = nullptr,
                    const wchar_t* insert2 = nullptr, const wchar_t* insert3 = nullptr) {
        return RaiseError(FALSE, rechnova::ErrorNumber(id), key, insert1, insert2, insert3);
    }
    // The status RaiseError(FALSE, ...) answers for a named message.
    static constexpr LONG ErrorStatus(rechnova::ErrorId id) {
        const int64_t s = static_cast<int64_t>(rechnova::ErrorNumber(id)) + 513;
        return (s <= 513 || s >= 65535) ? 65535 : static_cast<LONG>(s);
    }
    // Records a named message through `common` under the key and answers its
    // status; without a common object nothing is recorded and the status is
    // the same.
    static LONG RaiseOrStatus(CInvoiceBase* common, rechnova::ErrorId id, const void* key,
                              const wchar_t* insert1 = nullptr, const wchar_t* insert2 = nullptr,
                              const wchar_t* insert3 = nullptr) {
        return common ? common->RaiseError(id, key, insert1, insert2, insert3) : ErrorStatus(id);
    }

    // The text of an error-table id in this object's language, with %1..%3
    // filled from `inserts` (null, or three entries of which any may be null).
    CBstr GetErrorText(LONG lId, const wchar_t* const inserts[3] = nullptr) const;
    // The same in the given language (1 German, 2 French, 3 Italian, 4 English
    // which has the German texts; any other value German).
    static CBstr LoadErrorText(LONG lLanguage, LONG lId, const wchar_t* const inserts[3] = nullptr);
    // A named row of the error table as a part of a text: in the language of
    // `common` (German without one), %1..%3 filled from a, b and c.
    static std::wstring MessageText(const CInvoiceBase* common, rechnova::ErrorId id, const std::wstring& a = {},
                                    const std::wstring& b = {}, const std::wstring& c = {});

    // ------------------------------------------------------------ session log
    // Texts for the log are in the single-byte code page (Windows-1252); the
    // wide forms convert to it.

    // One entry element for a call: the replay line ("status\tinterface\t
    // method\targ..."), the call's start time, the caller's task id and key. The
    // duration is the time since start in whole seconds.
    // True without writing while logging is off; false when there is no session
    // log or writing failed (an exception is recorded in the exception list).
    bool LogMethodCall(const std::string& replayLine, time_t tStart, LONG lTaskId, const void* key);
    bool LogMethodCall(const std::wstring& replayLine, time_t tStart, LONG lTaskId, const void* key);
    // One comment line with the session id and lNumber (lNumber2 is not written).
    // Results as LogMethodCall.
    bool Trace(const std::string& text, LONG lNumber = 0, LONG lNumber2 = 0);
    bool Trace(const std::wstring& text, LONG lNumber = 0, LONG lNumber2 = 0);
    // The text written as it stands. Results as LogMethodCall.
    bool WriteLog(const std::string& text);

    // The session log, or null when it could not be created. It lives as long
    // as this object does.
    rechnova::CKavrinLogFile* GetSessionLog() const;
    // The folder of the core module with a trailing '/'.
    static std::string GetModuleDirectory();

    // The session-start lines (written with both trace numbers 0).
    void WriteSystemInfo();
    // The XML parser: libxml2, its file and version.
    void WriteMSXMLInfo();
    // The print engine: cairo and pango, cairo's file and both versions.
    void WriteViewProInfo();

    // Whether this object's calls are written to the session log. The manager's
    // SetLogSettings switches it while the manager's cleanup pass may be
    // tracing through this object on its own thread: hence atomic.
    std::atomic<bool> logging;
    // Language of the error texts: 1 German, 2 French, 3 Italian, 4 English.
    LONG language;

protected:
    // Records the exception being handled in the exception message list with
    // the writer of its kind.
    void RecordException(const char* pszSourceFile, int nLine) override;

private:
    struct AbortEntry {
        uint64_t key;
        LONG code;
        CBstr text;
    };

    // Records the exception being handled (call only inside a handler).
    static void RecordCurrentException(const char* pszSourceFile, int nLine) noexcept;

    // ResetAbortInfo with the session's lock held.
    void ResetAbortInfoLocked(uint64_t key);

    mutable std::mutex m_abortLock;  // taken after the session's lock, never before
    std::vector<AbortEntry> m_abortInfo;
    // m_abortInfo is not empty; the object is then listed in the session's
    // objects with abort information. Written under both locks.
    std::atomic<bool> m_hasAbortInfo{false};
};
