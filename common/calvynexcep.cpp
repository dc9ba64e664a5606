// The exception classes of the common exception module.
#include <rechnova/calvynexcep.h>

#include <rechnova/comutil.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// lstrcpyn: at most nMax - 1 characters and the terminator; nothing for an
// empty buffer.
void CopyCut(char* buffer, const char* text, UINT nMax) noexcept {
    // A size of 0 has to leave here, because nMax - 1 would wrap round to the largest UINT below.
    if (buffer == nullptr || nMax == 0) return;
    // The search for the terminator stops at the cut, so a long text is not read to its end. With
    // nMax 5, "abcdefg" becomes "abcd" and the terminator goes to index 4.
    size_t length = text == nullptr ? 0 : strnlen(text, nMax - 1);
    // A null text has length 0 and must not reach memcpy, which does not allow null pointers even
    // for 0 bytes.
    if (length > 0) memcpy(buffer, text, length);
    buffer[length] = '\0';
}

// Replaces "%1" in the template by the name of the file, or by "an unnamed
// file" when there is none.
std::string WithFileName(const char* pattern, const std::string& fileName) {
    std::string result(pattern);
    // Only the first "%1" is replaced, and the inserted name is not searched again, so a file name
    // that contains "%1" stays as it is.
    size_t at = result.find("%1");
    if (at != std::string::npos) result.replace(at, 2, fileName.empty() ? "an unnamed file" : fileName);
    return result;
}

// The result tells whether there is a message, not whether it fitted: a cut text still gives true.
// An empty message gives false but leaves an empty string in the buffer.
bool CopyMessage(const std::string& message, char* buffer, UINT nMax, UINT* pnHelpContext) {
    if (pnHelpContext != nullptr) *pnHelpContext = 0;
    CopyCut(buffer, message.c_str(), nMax);
    return !message.empty();
}

// The position is the cause code, here 0 to 7, since CauseMessage uses the cause as the index.
// Reordering the lines would give causes the wrong text.
const char* const kArchiveMessages[] = {
    "No error occurred.",
    "An unexpected error occurred while reading %1.",
    "An attempt was made to write to %1 while it was being read.",
    "An attempt was made to access %1 past its end.",
    "An attempt was made to read from %1 while it was being written.",
    "%1 has a bad format.",
    "%1 contained an unexpected object.",
    "%1 contains an incorrect schema.",
};

// Indexed by cause as above, here 0 to 14: cause 2 with the name "a.xml" gives "a.xml was not
// found."
const char* const kFileMessages[] = {
    "No error occurred.",
    "An unknown error occurred while accessing %1.",
    "%1 was not found.",
    "%1 contains an invalid path.",
    "%1 could not be opened because there are too many open files.",
    "Access to %1 was denied.",
    "An invalid file handle was associated with %1.",
    "%1 could not be removed because it is the current directory.",
    "%1 could not be created because the directory is full.",
    "Seek failed on %1.",
    "A hardware I/O error was reported while accessing %1.",
    "A sharing violation occurred while accessing %1.",
    "A locking violation occurred while accessing %1.",
    "Disk full while accessing %1.",
    "An attempt was made to access %1 past its end.",
};

// N comes from the table passed in, so the range check follows the length of each table without a
// separate count.
template <size_t N>
std::string CauseMessage(const char* const (&table)[N], int cause, const std::string& fileName) {
    // The sign is tested before the cast, which would make a negative cause a huge number. An
    // unknown cause gives an empty string, and so false from GetErrorMessage.
    if (cause < 0 || static_cast<size_t>(cause) >= N) return std::string();
    return WithFileName(table[cause], fileName);
}

// Shared by all threads and atomic, so it can be replaced while another thread builds an
// exception. While it is null, LoadText gives the fallback text.
std::atomic<CalvynException::StringTable> g_stringTable{nullptr};

const char kCalvynFallbackText[] =
    "An error occured!\n\nThe corresponding text could not be found. This is a programming error - please write "
    "down the error code and the module name and contact your Calvyn dealer!";

// The limit in bytes, without a terminator, for texts assembled from the string table. Messages
// passed in directly are not held to it.
constexpr size_t kCalvynTextMax = 254;

}  // namespace

// ===================================================================== run-time classes

bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* pBaseClass) const noexcept {
    // The walk starts at the class itself, so a class counts as derived from itself. Addresses are
    // compared, not names, hence there must be exactly one object per class. A null argument gives
    // false.
    for (const CRuntimeClass* c = this; c != nullptr; c = c->m_pBaseClass) {
        if (c == pBaseClass) return true;
    }
    return false;
}

// The null base ends the walk in IsDerivedFrom. The objects below store only addresses of their
// bases, so they do not depend on the order of initialisation.
const CRuntimeClass CObject::classCObject{"CObject", nullptr};
const CRuntimeClass CException::classCException{"CException", &CObject::classCObject};
const CRuntimeClass CMemoryException::classCMemoryException{"CMemoryException", &CException::classCException};
const CRuntimeClass CArchiveException::classCArchiveException{"CArchiveException", &CException::classCException};
const CRuntimeClass CFileException::classCFileException{"CFileException", &CException::classCException};
const CRuntimeClass COleException::classCOleException{"COleException", &CException::classCException};
// The base is CException, not COleException, so a dispatch exception does not pass a test for
// COleException.
const CRuntimeClass COleDispatchException::classCOleDispatchException{"COleDispatchException",
                                                                      &CException::classCException};
const CRuntimeClass CInternetException::classCInternetException{"CInternetException", &CException::classCException};
const CRuntimeClass CalvynException::classCalvynException{"CalvynException", &CException::classCException};

// Each class answers with its own object. A new class needs both an object above and a function
// here, otherwise IsKindOf takes it for its base.
const CRuntimeClass* CObject::GetRuntimeClass() const noexcept { return &classCObject; }
const CRuntimeClass* CException::GetRuntimeClass() const noexcept { return &classCException; }
const CRuntimeClass* CMemoryException::GetRuntimeClass() const noexcept { return &classCMemoryException; }
const CRuntimeClass* CArchiveException::GetRuntimeClass() const noexcept { return &classCArchiveException; }
const CRuntimeClass* CFileException::GetRuntimeClass() const noexcept { return &classCFileException; }
const CRuntimeClass* COleException::GetRuntimeClass() const noexcept { return &classCOleException; }
const CRuntimeClass* COleDispatchException::GetRuntimeClass() const noexcept { return &classCOleDispatchException; }
const CRuntimeClass* CInternetException::GetRuntimeClass() const noexcept { return &classCInternetException; }
const CRuntimeClass* CalvynException::GetRuntimeClass() const noexcept { return &classCalvynException; }

bool CObject::IsKindOf(const CRuntimeClass* pClass) const noexcept { return GetRuntimeClass()->IsDerivedFrom(pClass); }

// ===================================================================== framework exceptions

bool CException::GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext) const {
    // Without a text of its own the base class empties the buffer, sets the help context to 0 and
    // returns false.
    return CopyMessage(std::string(), lpszError, nMaxError, pnHelpContext);
}

// Only for objects created with new; the caller's pointer is invalid afterwards.
void CException::Delete() noexcept { delete this; }

// A null name is kept as an empty string, which the message later shows as "an unnamed file".
CArchiveException::CArchiveException(int cause, const char* lpszArchiveName)
    : m_cause(cause), m_strFileName(lpszArchiveName != nullptr ? lpszArchiveName : "") {}

bool CArchiveException::GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext) const {
    return CopyMessage(CauseMessage(kArchiveMessages, m_cause, m_strFileName), lpszError, nMaxError, pnHelpContext);
}

CFileException::CFileException(int cause, LONG lOsError, const char* lpszFileName)
    : m_cause(cause), m_lOsError(lOsError), m_strFileName(lpszFileName != nullptr ? lpszFileName : "") {}

bool CFileException::GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext) const {
    // The text depends on the cause and the name only; the system error code is kept but does not
    // appear in it.
    return CopyMessage(CauseMessage(kFileMessages, m_cause, m_strFileName), lpszError, nMaxError, pnHelpContext);
}

COleException::COleException(SCODE sc) : m_sc(sc) {}

bool COleException::GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext) const {
    com_error error(m_sc);
    const wchar_t* message = error.ErrorMessage();
    // The conversion gives one byte per character, so the cut in CopyCut cannot split a character.
    return CopyMessage(rechnova::sys::ToCp1252(message != nullptr ? message : L""), lpszError, nMaxError,
                       pnHelpContext);
}

COleDispatchException::COleDispatchException(const char* lpszDescription, UINT nHelpID, WORD wCode)
    : m_wCode(wCode),
      m_scError(0),
      m_strDescription(lpszDescription != nullptr ? lpszDescription : ""),
      m_dwHelpContext(nHelpID) {}

bool COleDispatchException::GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext) const {
    CopyMessage(m_strDescription, lpszError, nMaxError, pnHelpContext);
    // True even when the description is empty, unlike the classes that pass on the result of
    // CopyMessage.
    return true;
}

CInternetException::CInternetException(DWORD dwError, std::string message)
    : m_dwContext(0), m_dwError(dwError), m_strMessage(std::move(message)) {}

bool CInternetException::GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext) const {
    return CopyMessage(m_strMessage, lpszError, nMaxError, pnHelpContext);
}

// ===================================================================== CalvynException

CalvynException::CalvynException(LONG id, unsigned resourceId, const char* moduleName, const char* param1,
                                 const char* param2, const char* param3, const char* param4)
    : errorId(id), text(LoadText(resourceId, param1, param2, param3, param4)) {
    // The text is already complete at this point: LoadText ran in the initialiser list, so a later
    // change of the string table does not alter this exception.
    module = moduleName != nullptr ? moduleName : "";
}

// The message is taken as it is: no table lookup, no "^1" replacement and no cut.
CalvynException::CalvynException(LONG id, const char* message, const char* moduleName)
    : errorId(id), module(moduleName != nullptr ? moduleName : ""), text(message != nullptr ? message : "") {}

CalvynException::~CalvynException() = default;

void CalvynException::SetStringTable(StringTable table) noexcept { g_stringTable.store(table); }

std::string CalvynException::LoadText(unsigned resourceId, const char* param1, const char* param2,
                                      const char* param3, const char* param4) noexcept {
    // Declared outside the try block so that the part assembled before an exception is kept and
    // returned.
    std::string result;
    try {
        std::string source;
        // Read once, so that the null test and the call use the same table even if another thread
        // replaces it in between.
        StringTable table = g_stringTable.load();
        if (table != nullptr && table(resourceId, &source)) {
            const char* const params[4] = {param1, param2, param3, param4};
            size_t at = 0;
            while (at < source.size() && result.size() < kCalvynTextMax) {
                char c = source[at];
                // "^1" to "^4" are placeholders: "File ^1 missing" with "a.xml" gives "File a.xml
                // missing". Any other "^", also one at the very end, is copied as an ordinary
                // character.
                if (c == '^' && at + 1 < source.size() && source[at + 1] >= '1' && source[at + 1] <= '4') {
                    const char* param = params[source[at + 1] - '1'];
                    // The parameter is cut to the room left: with 250 bytes present, 4 of 10 are
                    // added. The loop condition keeps the subtraction above 0. A null parameter
                    // just removes the placeholder, and inserted text is not searched for further
                    // ones.
                    if (param != nullptr) result.append(param, std::min(strlen(param), kCalvynTextMax - result.size()));
                    at += 2;
                } else {
                    result.push_back(c);
                    ++at;
                }
            }
        }
    } catch (CException* e) {
        LogException(e, __TIMESTAMP__, __FILE__, __LINE__, false);
    } catch (const SEH_Exception& e) {
        LogException(e, __TIMESTAMP__, __FILE__, __LINE__, false);
    } catch (...) {
        // Nothing may leave this function, as it is noexcept and an escaping exception would end
        // the program.
        LogException(__TIMESTAMP__, __FILE__, __LINE__, false);
    }
    // Reached with no table, an unknown id, a text that came out empty, or an exception before the
    // first character.
    if (result.empty()) {
        try {
            // This assignment allocates and can fail too; then the empty string is returned.
            result = kCalvynFallbackText;
        } catch (...) {
        }
    }
    return result;
}

bool CalvynException::GetErrorMessage(char* lpszError, UINT nMaxError, UINT*) const {
    // The help context is left untouched here, whereas CopyMessage would set it to 0.
    CopyCut(lpszError, text.c_str(), nMaxError);
    return true;
}

// ===================================================================== CWin32Error

// The shared block: this header, then the zero-terminated text; one
// allocation of text length + 13 bytes.
struct CWin32Error::Block {
    // The count starts at 1 for the object that creates the block.
    Block(int32_t c, int32_t length) noexcept : refs(1), code(c), textLength(length) {}
    std::atomic<int32_t> refs;
    int32_t code;
    int32_t textLength;
};
static_assert(sizeof(std::atomic<int32_t>) == 4 && std::atomic<int32_t>::is_always_lock_free);

CWin32Error::CWin32Error(int32_t code) noexcept : m_pText(nullptr) {
    static_assert(sizeof(Block) == 12, "the block header is three 32-bit fields");
    // strerrordesc_np answers null for a code that has no system text.
    const char* message = strerrordesc_np(code);
    // A code without a system text still gets a block, with an empty text, so that GetCode can
    // return it.
    size_t length = message != nullptr ? strlen(message) : 0;
    // A text of 7 characters takes 12 + 7 + 1 = 20 bytes. Since malloc reports failure by null,
    // the constructor can stay noexcept; the object then has no block and GetCode gives -1.
    void* memory = malloc(length + sizeof(Block) + 1);
    if (memory == nullptr) return;
    new (memory) Block(code, static_cast<int32_t>(length));
    // The object keeps the address of the text, not of the block; GetBlock steps back over the
    // header to find the count and the code.
    m_pText = static_cast<char*>(memory) + sizeof(Block);
    if (length > 0) memcpy(m_pText, message, length);
    m_pText[length] = '\0';
}

CWin32Error::CWin32Error(const CWin32Error& other) noexcept : m_pText(other.m_pText) {
    // Relaxed order is enough, because the other object holds a reference and keeps the block
    // alive during the copy.
    if (m_pText != nullptr) GetBlock()->refs.fetch_add(1, std::memory_order_relaxed);
}

CWin32Error& CWin32Error::operator=(const CWin32Error& other) noexcept {
    char* shared = other.m_pText;  // read first: `other` may be this object
    // The new reference is taken before the old one is released. On self-assignment the count goes
    // from 1 to 2 and back to 1; the other way round it would reach 0 and free the text still in
    // use.
    if (shared != nullptr) other.GetBlock()->refs.fetch_add(1, std::memory_order_relaxed);
    ReleaseText();
    m_pText = shared;
    return *this;
}

CWin32Error::~CWin32Error() { ReleaseText(); }

CWin32Error::Block* CWin32Error::GetBlock() const noexcept {
    // Valid only while the text pointer is not null; each caller tests that first.
    return reinterpret_cast<Block*>(m_pText - sizeof(Block));
}

int32_t CWin32Error::GetCode() const noexcept { return m_pText != nullptr ? GetBlock()->code : -1; }

void CWin32Error::ReleaseText() noexcept {
    if (m_pText == nullptr) return;
    Block* block = GetBlock();
    // Cleared after the block has been fetched, since GetBlock needs the pointer. A second call
    // then does nothing.
    m_pText = nullptr;
    // The call returns the count before the subtraction, so 1 means this was the last owner. The
    // acquire and release order makes the other threads' use of the block finish before it is
    // freed.
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The block was built in memory from malloc, so it is destroyed by hand and released with
        // free; delete would not match.
        block->~Block();
        free(block);
    }
}

// ===================================================================== structured exceptions

void TranslateSEHException(uint32_t code, void*) { throw SEH_Exception(code); }

// One setting for the whole process: the last call decides for all threads.
void InstallSETranslator(bool showMessageBox) noexcept { ShowExceptionMessageBox.store(showMessageBox); }

// ===================================================================== CMyError

CMyError::CMyError(int32_t kind, int32_t code, const std::wstring& text)
    : m_kind(kind), m_code(code), m_text(std::make_shared<const std::wstring>(text)) {}

// The constructor makes a string even for an empty text, so there is one to dereference. The
// conversion is done anew in each call.
std::string CMyError::GetTextA() const { return rechnova::sys::ToCp1252(*m_text); }
