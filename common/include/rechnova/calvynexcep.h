// The common exception module: the exception classes that every guard of the
// engine catches, and the exception message list in which the guards record
// what they caught.
//
// Catch order of every guard (stamp: the build time of the source, e.g.
// __TIMESTAMP__; "Source": the source file name that the lines show):
//     try { ... }
//     catch (CException* e)    { LogException(e, stamp, "Source", __LINE__, false); }  // deletes e
//     catch (SEH_Exception& e) { LogException(e, stamp, "Source", __LINE__, false); }
//     catch (com_error& e)     { LogException(e, stamp, "Source", __LINE__, false); }
//     catch (CWin32Error& e)   { LogException(e, stamp, "Source", __LINE__, false); }
//     catch (...)              { LogException(stamp, "Source", __LINE__, false); }
// then the failure's status is LastExceptionCode() when negative, else E_FAIL.
//
// Texts in the classes are narrow strings in Windows-1252 (the engine's
// single-byte code page). The lines of the list are UTF-8, so that an error
// text keeps every character until its reader (the abort text, the error
// information, the session log's one writer) takes it: the writers put a
// wide text in with ExceptionLineText and a class's text with
// ExceptionLineTextFromCp1252; readers take the joined list as wide text with
// GetExceptionMessagesWide. A line holds at most 1023 bytes, cut on a
// character's boundary.
//
// The message list and the last exception code belong to the calling thread:
// each thread sees only the exceptions that it recorded itself since its last
// ResetExceptionMessages. The message-box switch and its handler are
// process-wide.
#pragma once

#include <rechnova/com.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class com_error;

// ===================================================================== classes

// Run-time class information of the exception hierarchy (name and base).
struct CRuntimeClass {
    const char* m_lpszClassName;
    const CRuntimeClass* m_pBaseClass;

    bool IsDerivedFrom(const CRuntimeClass* pBaseClass) const noexcept;
};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

class CObject {
public:
    static const CRuntimeClass classCObject;

    virtual ~CObject() = default;
    virtual const CRuntimeClass* GetRuntimeClass() const noexcept;
    bool IsKindOf(const CRuntimeClass* pClass) const noexcept;
};

// Base of the framework exceptions. They are created with new, thrown as a
// pointer and deleted with Delete() by whoever handles them; the CException
// writer LogException deletes the exception itself.
class CException : public CObject {
public:
    static const CRuntimeClass classCException;
    const CRuntimeClass* GetRuntimeClass() const noexcept override;

    // Copies the exception's message into the buffer, cut to nMaxError
    // characters including the terminator (lstrcpyn). Answers false when the
    // exception has no message; the buffer then holds the empty text.
    virtual bool GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext = nullptr) const;

    void Delete() noexcept;
};

class CMemoryException : public CException {
public:
    static const CRuntimeClass classCMemoryException;
    const CRuntimeClass* GetRuntimeClass() const noexcept override;
};

class CArchiveException : public CException {
public:
    enum {
        none,
        genericException,
        readOnly,
        endOfFile,
        writeOnly,
        badIndex,
        badClass,
        badSchema,
    };

    static const CRuntimeClass classCArchiveException;
    const CRuntimeClass* GetRuntimeClass() const noexcept override;

    explicit CArchiveException(int cause = none, const char* lpszArchiveName = nullptr);
    bool GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext = nullptr) const override;

    int m_cause;
    std::string m_strFileName;
};

class CFileException : public CException {
public:
    enum {
        none,
        genericException,
        fileNotFound,
        badPath,
        tooManyOpenFiles,
        accessDenied,
        invalidFile,
        removeCurrentDir,
        directoryFull,
        badSeek,
        hardIO,
        sharingViolation,
        lockViolation,
        diskFull,
        endOfFile,
    };

    static const CRuntimeClass classCFileException;
    const CRuntimeClass* GetRuntimeClass() const noexcept override;

    explicit CFileException(int cause = none, LONG lOsError = -1, const char* lpszFileName = nullptr);
    bool GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext = nullptr) const override;

    int m_cause;
    LONG m_lOsError;  // errno value, -1 when none
    std::string m_strFileName;
};

class COleException : public CException {
public:
    static const CRuntimeClass classCOleException;
    const CRuntimeClass* GetRuntimeClass() const noexcept override;

    explicit COleException(SCODE sc);
    // The system text of the status code.
    bool GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext = nullptr) const override;

    SCODE m_sc;
};

class COleDispatchException : public CException {
public:
    static const CRuntimeClass classCOleDispatchException;
    const CRuntimeClass* GetRuntimeClass() const noexcept override;

    COleDispatchException(const char* lpszDescription, UINT nHelpID, WORD wCode);
    // The description.
    bool GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext = nullptr) const override;

    WORD m_wCode;
    SCODE m_scError;
    std::string m_strSource;
    std::string m_strDescription;
    std::string m_strHelpFile;
    DWORD m_dwHelpContext;
};

// A failure of an internet exchange: the transfer library's error number and
// its message text.
class CInternetException : public CException {
public:
    static const CRuntimeClass classCInternetException;
    const CRuntimeClass* GetRuntimeClass() const noexcept override;

    explicit CInternetException(DWORD dwError, std::string message = std::string());
    // The message text given at construction; false when there is none.
    bool GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext = nullptr) const override;

    uintptr_t m_dwContext;
    DWORD m_dwError;
    std::string m_strMessage;
};

// An application exception: error id, raising module and finished message text.
class CalvynException : public CException {
public:
    static const CRuntimeClass classCalvynException;
    const CRuntimeClass* GetRuntimeClass() const noexcept override;

    // Composes the text from a string resource with up to four inserts (LoadText).
    CalvynException(LONG errorId, unsigned resourceId, const char* module, const char* param1 = nullptr,
                    const char* param2 = nullptr, const char* param3 = nullptr, const char* param4 = nullptr);
    // Stores the three values as given.
    CalvynException(LONG errorId, const char* text, const char* module);
    ~CalvynException() override;

    // The string resource `resourceId` with ^1..^4 replaced by the parameters
    // (a null parameter inserts nothing), at most 254 characters; a fixed
    // fallback text when the resource is missing or the result is empty.
    // Never throws.
    static std::string LoadText(unsigned resourceId, const char* param1, const char* param2, const char* param3,
                                const char* param4) noexcept;

    // The string table that LoadText reads: answers true and the text when the
    // id is known. The engine defines no texts; null (the default) knows none.
    typedef bool (*StringTable)(unsigned resourceId, std::string* text);
    static void SetStringTable(StringTable table) noexcept;

    // Copies the text cut to nMaxError characters including the terminator;
    // always true; the help context is left as it is.
    bool GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext = nullptr) const override;

    int32_t errorId;
    std::string module;
    std::string text;
};

// A system failure: its error code (an errno value) and the system's text for
// it (strerror), in one reference-counted block that copies share.
class CWin32Error {
public:
    explicit CWin32Error(int32_t code) noexcept;
    CWin32Error(const CWin32Error& other) noexcept;
    CWin32Error& operator=(const CWin32Error& other) noexcept;
    ~CWin32Error();

    // The code, or -1 when the object holds no block.
    int32_t GetCode() const noexcept;
    // The system text (empty when the system has none); null without a block.
    const char* GetText() const noexcept { return m_pText; }
    // Drops this object's share of the block; the object then holds none.
    void ReleaseText() noexcept;

private:
    struct Block;
    Block* GetBlock() const noexcept;
    char* m_pText;  // the text inside the block, or null
};

// A structured (processor) exception with its code, e.g. 0xC0000005.
class SEH_Exception {
public:
    explicit SEH_Exception(uint32_t c) noexcept : code(c) {}
    uint32_t code;
};

// Throws SEH_Exception with the code; never returns.
[[noreturn]] void TranslateSEHException(uint32_t code, void* pExceptionPointers);
// Stands for the installation of TranslateSEHException as the calling thread's
// structured-exception translator: Linux has none, so no signal is mapped and
// nothing throws SEH_Exception. Stores the flag in ShowExceptionMessageBox.
void InstallSETranslator(bool showMessageBox) noexcept;

// An error of the REST server. Kind 1 asks its writer to replace the whole
// message list with the error's text.
class CMyError {
public:
    CMyError(int32_t kind, int32_t code, const std::wstring& text);

    int32_t GetKind() const noexcept { return m_kind; }
    int32_t GetCode() const noexcept { return m_code; }
    const std::wstring& GetText() const noexcept { return *m_text; }
    // The text in Windows-1252.
    std::string GetTextA() const;

private:
    int32_t m_kind;
    int32_t m_code;
    std::shared_ptr<const std::wstring> m_text;
};

// ===================================================================== message list

// Process-wide: while on, each detail writer (and the writer of an
// unidentified exception) ends by showing the whole list, unless its caller
// suppresses it. Off at start.
extern std::atomic<bool> ShowExceptionMessageBox;
// Process-wide: while on, CR and LF in a formatted line become blanks (the
// REST server's lines). Off at start.
extern std::atomic<bool> BlankExceptionLineBreaks;

// What "showing the message box" does: the handler gets the joined list. Null
// (the default) writes the text to standard error.
typedef void (*ExceptionMessageBoxHandler)(const std::string& text);
void SetExceptionMessageBoxHandler(ExceptionMessageBoxHandler handler) noexcept;

// Empties this thread's list and sets its last exception code to 0.
void ResetExceptionMessages() noexcept;
// Formats one line printf-style (at most 1023 bytes) and appends it.
void AddExceptionMessage(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
// All lines, each followed by "\n"; empty for an empty list.
std::string GetExceptionMessages();
// GetExceptionMessages as wide text: what callers are given and the abort text holds.
std::wstring GetExceptionMessagesWide();
// The form a text takes in a line of the list (UTF-8): every character kept.
std::string ExceptionLineText(const std::wstring& text);
// The same for a Windows-1252 text of an exception class.
std::string ExceptionLineTextFromCp1252(const std::string& text);
// This thread's lines.
const std::vector<std::string>& ExceptionMessageList() noexcept;

// The code of the last exception recorded on this thread: 0 after a reset.
int32_t LastExceptionCode() noexcept;
void SetLastExceptionCode(int32_t code) noexcept;
// LastExceptionCode as an HRESULT: a code whose absolute value is below
// 0x10000 gives 0 when it is 0 or negative and 0x80070000 | code when
// positive; any other code is returned unchanged.
HRESULT LastExceptionHResult() noexcept;

// Has the out-of-process transport keep this thread's list and last code
// across a call that it executes while the thread's own call waits for a
// call-back. Each module that holds its own list (the server and the core
// it loads) calls it once; later calls do nothing.
void KeepExceptionStateAcrossNestedCalls();

// The position just after the last '\' or '/' of the path, 0 when none.
size_t GetFileNameOffset(const char* path) noexcept;

// Head writers: the kind line, "\tFile: ", "\tLine: #", "\tTime: " lines, then
// the details. `timeStamp` is the build time of the catching source, `sourcePath`
// its file (only the name is printed), `line` the guard's line.
void LogException(CException* e, const char* timeStamp, const char* sourcePath, int line,
                  bool suppressMessageBox = false) noexcept;
void LogException(const SEH_Exception& e, const char* timeStamp, const char* sourcePath, int line,
                  bool suppressMessageBox = false) noexcept;
void LogException(const com_error& e, const char* timeStamp, const char* sourcePath, int line,
                  bool suppressMessageBox = false) noexcept;
void LogException(const CWin32Error& e, const char* timeStamp, const char* sourcePath, int line,
                  bool suppressMessageBox = false) noexcept;
void LogException(const CMyError& e, const char* timeStamp, const char* sourcePath, int line,
                  bool suppressMessageBox = false) noexcept;
// An exception of unknown type; leaves the last exception code as it is.
void LogException(const char* timeStamp, const char* sourcePath, int line, bool suppressMessageBox = false) noexcept;

// Short writers: a kind line of their own, then the details.
void LogException(CException* e) noexcept;
void LogException(const SEH_Exception& e) noexcept;
void LogException(const com_error& e) noexcept;
void LogException(const CWin32Error& e) noexcept;
void LogException(const CMyError& e) noexcept;
// Unknown type: the kind line only; the last exception code becomes -1.
void LogException() noexcept;

// The kind-specific lines and the last exception code, then the message box.
// The CException overload deletes the exception.
void LogExceptionDetails(CException* e, bool suppressMessageBox = false) noexcept;
void LogExceptionDetails(const SEH_Exception& e, bool suppressMessageBox = false) noexcept;
void LogExceptionDetails(const com_error& e, bool suppressMessageBox = false) noexcept;
void LogExceptionDetails(const CWin32Error& e, bool suppressMessageBox = false) noexcept;
void LogExceptionDetails(const CMyError& e, bool suppressMessageBox = false) noexcept;

// The numeric code of a caught exception; -1 when reading it fails. Does not
// delete a CException.
int32_t GetExceptionErrorCode(const CException* e) noexcept;
int32_t GetExceptionErrorCode(const SEH_Exception& e) noexcept;
int32_t GetExceptionErrorCode(const com_error& e) noexcept;
int32_t GetExceptionErrorCode(const CWin32Error& e) noexcept;
int32_t GetExceptionErrorCode(const CMyError& e) noexcept;

// Fills a list box: resetContent 1 empties it first; then every line, or the
// single line "No Exceptions Logged(!)" when the list is empty.
void FillExceptionListBox(std::vector<std::string>& listBox, int resetContent);

// The system text of an error code with CR and LF replaced by blanks.
std::string GetWin32ErrorText(int32_t code);
// Records a system failure: the last exception code becomes the code and its
// text is added as one line.
void ReportWin32Error(int32_t code) noexcept;
