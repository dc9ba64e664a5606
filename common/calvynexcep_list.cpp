// The exception message list: one writer per exception kind, the readers of
// exception codes and the small functions around them. The list and the last
// exception code belong to the calling thread.
#include <rechnova/calvynexcep.h>

#include <rechnova/comutil.h>
#include <rechnova/rpc.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>

std::atomic<bool> ShowExceptionMessageBox{false};
std::atomic<bool> BlankExceptionLineBreaks{false};

namespace {

struct ThreadState {
    std::vector<std::string> list;
    int32_t lastCode = 0;
};

ThreadState& State() noexcept {
    static thread_local ThreadState state;
    return state;
}

std::atomic<ExceptionMessageBoxHandler> g_messageBoxHandler{nullptr};

constexpr size_t kMaxLine = 1023;

const char kUnableLine[] = "\t\t\t <<Unable to process error message info.>>";

// The writer groups of the lines that record a failure while writing.
const char kOfMfc[] = "MFC Exception";
const char kOfSeh[] = "Win32 Structured Exception";
const char kOfOther[] = "Unidentified Exception";

// The length of the first `length` bytes of UTF-8 without a character cut short at their end.
size_t WholeCharacters(const char* text, size_t length) noexcept {
    size_t lead = length;
    while (lead > 0 && length - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return length;
    const auto b = static_cast<unsigned char>(text[lead - 1]);
    const size_t needed = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return needed > length - (lead - 1) ? lead - 1 : length;
}

void AppendFormatted(const char* format, va_list args) noexcept {
    std::vector<std::string>& list = State().list;
    try {
        char buffer[kMaxLine + 1];
        int written = vsnprintf(buffer, sizeof buffer, format, args);
        if (written < 0) throw std::runtime_error("format");
        size_t length = std::min(static_cast<size_t>(written), kMaxLine);
        if (static_cast<size_t>(written) > kMaxLine) length = WholeCharacters(buffer, length);
        std::string line(buffer, length);
        if (BlankExceptionLineBreaks.load()) {
            for (char& c : line) {
                if (c == '\r' || c == '\n') c = ' ';
            }
        }
        list.push_back(std::move(line));
    } catch (...) {
        try {
            list.push_back(kUnableLine);
        } catch (...) {
        }
    }
}

void WriteFileLineTime(const char* timeStamp, const char* sourcePath, int line) noexcept {
    AddExceptionMessage("\tFile: %s", sourcePath != nullptr ? sourcePath + GetFileNameOffset(sourcePath) : "");
    AddExceptionMessage("\tLine: #%d", line);
    AddExceptionMessage("\tTime: %s", timeStamp != nullptr ? timeStamp : "");
}

void ShowMessageBox(bool suppress) noexcept {
    if (suppress || !ShowExceptionMessageBox.load()) return;
    try {
        std::string text = GetExceptionMessages();
        ExceptionMessageBoxHandler handler = g_messageBoxHandler.load();
        if (handler != nullptr) {
            handler(text);
        } else {
            fputs(text.c_str(), stderr);
            fflush(stderr);
        }
    } catch (CException* e) {
        e->Delete();
    } catch (...) {
    }
}

// Runs the writing step; a failure inside it becomes one line naming what was
// being written.
template <typename Step>
void Guarded(const char* writing, Step step) noexcept {
    try {
        step();
    } catch (CException* e) {
        e->Delete();
        AddExceptionMessage("MFC Exception was generated during logging of %s", writing);
    } catch (const SEH_Exception&) {
        AddExceptionMessage("Win32 Exception was generated during logging of %s", writing);
    } catch (...) {
        AddExceptionMessage("Unidentified Exception was generated during logging of %s", writing);
    }
}

struct NamedText {
    const char* name;
    const char* text;
};

const char kMemoryErrorText[] = "A very deep and not well documented Windows Memory Management error has occured.";

const NamedText* StructuredExceptionInfo(uint32_t code) noexcept {
    struct Entry {
        uint32_t code;
        NamedText info;
    };
    static const Entry table[] = {
        {0x80000001, {"EXCEPTION_GUARD_PAGE", kMemoryErrorText}},
        {0x80000002,
         {"EXCEPTION_DATATYPE_MISALIGNMENT",
          "The thread attempted to read or write data that is misaligned on hardware that does not provide "
          "alignment. For example, 16-bit values must be aligned on 2-byte boundaries, 32-bit values on 4-byte "
          "boundaries, and so on."}},
        {0x80000003, {"EXCEPTION_BREAKPOINT", "A breakpoint was encountered."}},
        {0x80000004,
         {"EXCEPTION_SINGLE_STEP",
          "A trace trap or other single-instruction mechanism signaled that one instruction has been executed."}},
        {0xC0000005,
         {"EXCEPTION_ACCESS_VIOLATION",
          "The thread attempted to read from or write to a virtual address for which it does not have the "
          "appropriate access."}},
        {0xC0000006,
         {"EXCEPTION_IN_PAGE_ERROR",
          "The thread tried to access a page that was not present, and the system was unable to load the page. "
          "For example, this exception might occur if a network connection is lost while running a program over "
          "the network."}},
        {0xC0000008, {"EXCEPTION_INVALID_HANDLE", kMemoryErrorText}},
        {0xC000001D, {"EXCEPTION_ILLEGAL_INSTRUCTION", "The thread tried to execute an invalid instruction."}},
        {0xC0000025,
         {"EXCEPTION_NONCONTINUABLE_EXCEPTION",
          "The thread attempted to continue execution after a noncontinuable exception occurred."}},
        {0xC0000026,
         {"EXCEPTION_INVALID_DISPOSITION",
          "An exception handler returned an invalid disposition to the exception dispatcher. Programmers using "
          "a high-level language such as C should never encounter this exception."}},
        {0xC000008C,
         {"EXCEPTION_ARRAY_BOUNDS_EXCEEDED",
          "The thread attempted to access an array element that is out of bounds, and the underlying hardware "
          "supports bounds checking."}},
        {0xC000008D,
         {"EXCEPTION_FLT_DENORMAL_OPERAND",
          "One of the operands in a floating-point operation is denormal. A denormal value is one that is too "
          "small to represent as a standard floating-point value."}},
        {0xC000008E,
         {"EXCEPTION_FLT_DIVIDE_BY_ZERO",
          "The thread attempted to divide a floating-point value by a floating-point divisor of zero."}},
        {0xC000008F,
         {"EXCEPTION_FLT_INEXACT_RESULT",
          "The result of a floating-point operation cannot be represented exactly as a decimal fraction."}},
        {0xC0000090,
         {"EXCEPTION_FLT_INVALID_OPERATION",
          "This exception represents any floating-point exception not included in this list."}},
        {0xC0000091,
         {"EXCEPTION_FLT_OVERFLOW",
          "The exponent of a floating-point operation is greater than the magnitude allowed by the corresponding "
          "type."}},
        {0xC0000092,
         {"EXCEPTION_FLT_STACK_CHECK",
          "The stack overflowed or underflowed as the result of a floating-point operation."}},
        {0xC0000093,
         {"EXCEPTION_FLT_UNDERFLOW",
          "The exponent of a floating-point operation is less than the magnitude allowed by the corresponding "
          "type."}},
        {0xC0000094,
         {"EXCEPTION_INT_DIVIDE_BY_ZERO",
          "The thread attempted to divide an integer value by an integer divisor of zero."}},
        {0xC0000095,
         {"EXCEPTION_INT_OVERFLOW",
          "The result of an integer operation caused a carry out of the most significant bit of the result."}},
        {0xC0000096,
         {"EXCEPTION_PRIV_INSTRUCTION",
          "The thread attempted to execute an instruction whose operation is not allowed in the current machine "
          "mode."}},
        {0xC00000FD, {"EXCEPTION_STACK_OVERFLOW", "The thread used up its stack."}},
    };
    for (const Entry& entry : table) {
        if (entry.code == code) return &entry.info;
    }
    return nullptr;
}

const NamedText kUnrecognizedCause{"Unrecognized Cause", "Unknown."};

const NamedText& ArchiveCause(int cause) noexcept {
    static const NamedText table[] = {
        {"None", "No error occurred."},
        {"Generic", "Unspecified error."},
        {"ReadOnly", "Tried to write into an archive opened for loading."},
        {"EndOfFile", "Reached end of file while reading an object."},
        {"WriteOnly", "Tried to read from an archive opened for storing."},
        {"BadIndex", "Invalid file format."},
        {"BadClass", "Tried to read an object into an object of the wrong type."},
        {"BadSchema", "Tried to read an object with a different version of the class."},
    };
    if (cause < 0 || static_cast<size_t>(cause) >= std::size(table)) return kUnrecognizedCause;
    return table[cause];
}

const NamedText& FileCause(int cause) noexcept {
    static const NamedText table[] = {
        {"None", "No error occurred."},
        {"Generic", "An unspecified error occurred."},
        {"FileNotFound", "The file could not be located."},
        {"BadPath", "All or part of the path is invalid."},
        {"TooManyOpenFiles", "The permitted number of open files was exceeded."},
        {"AccessDenied", "The file could not be accessed."},
        {"InvalidFile", "There was an attempt to use an invalid file handle."},
        {"RemoveCurrentDir", "The current working directory cannot be removed."},
        {"DirectoryFull", "There are no more directory entries."},
        {"BadSeek", "There was an error trying to set the file pointer."},
        {"HardIO", "There was a hardware error."},
        {"SharingViolation", "SHARE.EXE was not loaded, or a shared region was locked."},
        {"LockingViolation", "There was an attempt to lock a region that was already locked."},
        {"DiskFull", "The disk is full."},
        {"EndOfFile", "The end of file was reached."},
    };
    if (cause < 0 || static_cast<size_t>(cause) >= std::size(table)) return kUnrecognizedCause;
    return table[cause];
}

void WriteCause(const NamedText& cause) noexcept {
    AddExceptionMessage("\tMessage: %s", cause.name);
    AddExceptionMessage("\tDescription: %s", cause.text);
}


}  // namespace

// ===================================================================== list

void SetExceptionMessageBoxHandler(ExceptionMessageBoxHandler handler) noexcept { g_messageBoxHandler.store(handler); }

void ResetExceptionMessages() noexcept {
    ThreadState& state = State();
    state.list.clear();
    state.lastCode = 0;
}

void AddExceptionMessage(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    AppendFormatted(format, args);
    va_end(args);
}

std::string GetExceptionMessages() {
    std::string text;
    for (const std::string& line : State().list) {
        text += line;
        text += '\n';
    }
    return text;
}

std::wstring GetExceptionMessagesWide() { return rechnova::sys::FromUtf8(GetExceptionMessages()); }

std::string ExceptionLineText(const std::wstring& text) { return rechnova::sys::ToUtf8(text); }

std::string ExceptionLineTextFromCp1252(const std::string& text) { return rechnova::Utf8FromCp1252(text); }

const std::vector<std::string>& ExceptionMessageList() noexcept { return State().list; }

int32_t LastExceptionCode() noexcept { return State().lastCode; }

void SetLastExceptionCode(int32_t code) noexcept { State().lastCode = code; }

void KeepExceptionStateAcrossNestedCalls() {
    static std::once_flag once;
    std::call_once(once, [] {
        rechnova::rpc::AddThreadStateKeeper([] {
            return std::function<void()>([saved = State()]() mutable { State() = std::move(saved); });
        });
    });
}

HRESULT LastExceptionHResult() noexcept {
    int64_t code = State().lastCode;  // 64 bits: the absolute value of INT32_MIN must not overflow
    if (std::llabs(code) < 0x10000) {
        if (code <= 0) return 0;
        return static_cast<HRESULT>(0x80070000u | static_cast<uint32_t>(code & 0xFFFF));
    }
    return static_cast<HRESULT>(code);
}

size_t GetFileNameOffset(const char* path) noexcept {
    if (path == nullptr) return 0;
    const char* back = strrchr(path, '\\');
    const char* slash = strrchr(path, '/');
    const char* last = back > slash ? back : slash;
    return last != nullptr ? static_cast<size_t>(last - path) + 1 : 0;
}

// ===================================================================== head writers

void LogException(CException* e, const char* timeStamp, const char* sourcePath, int line,
                  bool suppressMessageBox) noexcept {
    try {
        AddExceptionMessage("MFC Exception(%s) thrown:",
                            e != nullptr ? e->GetRuntimeClass()->m_lpszClassName : "CException");
        WriteFileLineTime(timeStamp, sourcePath, line);
    } catch (CException* raised) {
        raised->Delete();
    } catch (...) {
    }
    LogExceptionDetails(e, suppressMessageBox);
}

void LogException(const SEH_Exception& e, const char* timeStamp, const char* sourcePath, int line,
                  bool suppressMessageBox) noexcept {
    AddExceptionMessage("Win32 Structured Exception thrown:");
    WriteFileLineTime(timeStamp, sourcePath, line);
    LogExceptionDetails(e, suppressMessageBox);
}

void LogException(const com_error& e, const char* timeStamp, const char* sourcePath, int line,
                  bool suppressMessageBox) noexcept {
    AddExceptionMessage("_com_error Exception thrown for classes generated by #import");
    WriteFileLineTime(timeStamp, sourcePath, line);
    LogExceptionDetails(e, suppressMessageBox);
}

void LogException(const CWin32Error& e, const char* timeStamp, const char* sourcePath, int line,
                  bool suppressMessageBox) noexcept {
    AddExceptionMessage("Win32 Error thrown:");
    WriteFileLineTime(timeStamp, sourcePath, line);
    LogExceptionDetails(e, suppressMessageBox);
}

void LogException(const CMyError& e, const char* timeStamp, const char* sourcePath, int line,
                  bool suppressMessageBox) noexcept {
    if (e.GetKind() == 1) {
        // The error's text replaces the whole list.
        ResetExceptionMessages();
        SetLastExceptionCode(e.GetCode());
        Guarded(kOfOther, [&] { AddExceptionMessage("%s", ExceptionLineText(e.GetText()).c_str()); });
        return;
    }
    AddExceptionMessage("MyError thrown:");
    WriteFileLineTime(timeStamp, sourcePath, line);
    LogExceptionDetails(e, suppressMessageBox);
}

void LogException(const char* timeStamp, const char* sourcePath, int line, bool suppressMessageBox) noexcept {
    Guarded(kOfOther, [&] {
        AddExceptionMessage("Unidentified Exception thrown");
        WriteFileLineTime(timeStamp, sourcePath, line);
    });
    ShowMessageBox(suppressMessageBox);
}

// ===================================================================== short writers

void LogException(CException* e) noexcept {
    AddExceptionMessage("MFC Exception(%s) thrown:",
                        e != nullptr ? e->GetRuntimeClass()->m_lpszClassName : "CException");
    LogExceptionDetails(e, false);
}

void LogException(const SEH_Exception& e) noexcept {
    AddExceptionMessage("Win32 Structured Exception thrown:");
    LogExceptionDetails(e, false);
}

void LogException(const com_error& e) noexcept {
    AddExceptionMessage("_com_error Exception thrown for classes generated by #import");
    LogExceptionDetails(e, false);
}

void LogException(const CWin32Error& e) noexcept {
    AddExceptionMessage("CWin32Error Exception thrown Win32 API function failed");
    LogExceptionDetails(e, false);
}

void LogException(const CMyError& e) noexcept {
    AddExceptionMessage("CMyError Exception thrown...");
    LogExceptionDetails(e, false);
}

void LogException() noexcept {
    AddExceptionMessage("Unidentified Exception thrown");
    SetLastExceptionCode(-1);
    ShowMessageBox(false);
}

// ===================================================================== detail writers

void LogExceptionDetails(CException* e, bool suppressMessageBox) noexcept {
    SetLastExceptionCode(-1);
    if (e != nullptr) {
        Guarded(kOfMfc, [&] {
            if (dynamic_cast<CArchiveException*>(e) != nullptr || dynamic_cast<CFileException*>(e) != nullptr ||
                dynamic_cast<COleException*>(e) != nullptr || dynamic_cast<COleDispatchException*>(e) != nullptr) {
                char message[256] = {};
                e->GetErrorMessage(message, sizeof message);
                if (message[0] != '\0')
                    AddExceptionMessage("\tMessage: %s", ExceptionLineTextFromCp1252(message).c_str());
            }
            if (auto* archive = dynamic_cast<CArchiveException*>(e)) {
                SetLastExceptionCode(archive->m_cause);
                WriteCause(ArchiveCause(archive->m_cause));
            } else if (auto* file = dynamic_cast<CFileException*>(e)) {
                SetLastExceptionCode(file->m_cause);
                WriteCause(FileCause(file->m_cause));
            } else if (auto* ole = dynamic_cast<COleException*>(e)) {
                SetLastExceptionCode(ole->m_sc);
                AddExceptionMessage("\tCode: %ld", static_cast<long>(ole->m_sc));
            } else if (auto* dispatch = dynamic_cast<COleDispatchException*>(e)) {
                SetLastExceptionCode(dispatch->m_wCode);
                AddExceptionMessage("\tCode: %ld", static_cast<long>(dispatch->m_wCode));
                AddExceptionMessage("\tMessage: %s", ExceptionLineTextFromCp1252(dispatch->m_strDescription).c_str());
                AddExceptionMessage("\tHlpFile: %s", ExceptionLineTextFromCp1252(dispatch->m_strHelpFile).c_str());
                AddExceptionMessage("\tHlpContext: %ld", static_cast<long>(dispatch->m_dwHelpContext));
                AddExceptionMessage("\tSource: %s", ExceptionLineTextFromCp1252(dispatch->m_strSource).c_str());
            } else if (auto* calvyn = dynamic_cast<CalvynException*>(e)) {
                SetLastExceptionCode(calvyn->errorId);
                AddExceptionMessage("\tCode: %ld", static_cast<long>(calvyn->errorId));
                AddExceptionMessage("\tMessage: %s", ExceptionLineTextFromCp1252(calvyn->text).c_str());
                AddExceptionMessage("\tSource: %s", ExceptionLineTextFromCp1252(calvyn->module).c_str());
            }
        });
        // The writer owns the exception; the catcher must not delete it again.
        e->Delete();
    }
    ShowMessageBox(suppressMessageBox);
}

void LogExceptionDetails(const SEH_Exception& e, bool suppressMessageBox) noexcept {
    SetLastExceptionCode(static_cast<int32_t>(e.code));
    Guarded(kOfSeh, [&] {
        if (const NamedText* info = StructuredExceptionInfo(e.code)) {
            AddExceptionMessage("\tMessage: %s", info->name);
            AddExceptionMessage("\tDescription: %s", info->text);
        } else {
            AddExceptionMessage("\tMessage: %s", "Unknown Win32 Exception Code");
        }
    });
    ShowMessageBox(suppressMessageBox);
}

void LogExceptionDetails(const com_error& e, bool suppressMessageBox) noexcept {
    SetLastExceptionCode(e.Error());
    Guarded(kOfOther, [&] {
        AddExceptionMessage("\tCode: 0x%08lx", static_cast<unsigned long>(static_cast<uint32_t>(e.Error())));
        const wchar_t* message = e.ErrorMessage();
        AddExceptionMessage("\tMessage: %s", ExceptionLineText(message != nullptr ? message : L"").c_str());
        AddExceptionMessage("\tSource: %s", ExceptionLineText(e.Source()).c_str());
        AddExceptionMessage("\tDescription: %s", ExceptionLineText(e.Description()).c_str());
    });
    ShowMessageBox(suppressMessageBox);
}

void LogExceptionDetails(const CWin32Error& e, bool suppressMessageBox) noexcept {
    SetLastExceptionCode(e.GetCode());
    Guarded(kOfOther, [&] {
        AddExceptionMessage("\tDescription: %s", e.GetText() != nullptr ? e.GetText() : "");
    });
    ShowMessageBox(suppressMessageBox);
}

void LogExceptionDetails(const CMyError& e, bool suppressMessageBox) noexcept {
    SetLastExceptionCode(e.GetCode());
    Guarded(kOfOther, [&] { AddExceptionMessage("\tDescription: %s", ExceptionLineText(e.GetText()).c_str()); });
    ShowMessageBox(suppressMessageBox);
}

// ===================================================================== code readers

int32_t GetExceptionErrorCode(const CException* e) noexcept {
    try {
        if (auto* archive = dynamic_cast<const CArchiveException*>(e)) return archive->m_cause;
        if (auto* file = dynamic_cast<const CFileException*>(e)) return file->m_cause;
        if (auto* ole = dynamic_cast<const COleException*>(e)) return ole->m_sc;
        if (auto* dispatch = dynamic_cast<const COleDispatchException*>(e)) {
            return dispatch->m_wCode != 0 ? dispatch->m_wCode : dispatch->m_scError;
        }
        if (auto* calvyn = dynamic_cast<const CalvynException*>(e)) return calvyn->errorId;
    } catch (...) {
    }
    return -1;
}

int32_t GetExceptionErrorCode(const SEH_Exception& e) noexcept { return static_cast<int32_t>(e.code); }

int32_t GetExceptionErrorCode(const com_error& e) noexcept { return e.Error(); }

int32_t GetExceptionErrorCode(const CWin32Error& e) noexcept { return e.GetCode(); }

int32_t GetExceptionErrorCode(const CMyError& e) noexcept { return e.GetCode(); }

// ===================================================================== list box and system errors

void FillExceptionListBox(std::vector<std::string>& listBox, int resetContent) {
    if (resetContent == 1) listBox.clear();
    const std::vector<std::string>& list = State().list;
    if (list.empty()) {
        listBox.emplace_back("No Exceptions Logged(!)");
        return;
    }
    listBox.insert(listBox.end(), list.begin(), list.end());
}

std::string GetWin32ErrorText(int32_t code) {
    const char* message = strerrordesc_np(code);
    std::string text = message != nullptr ? message : "";
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

void ReportWin32Error(int32_t code) noexcept {
    CWin32Error error(code);
    SetLastExceptionCode(code);
    AddExceptionMessage("%s", error.GetText() != nullptr ? error.GetText() : "");
}
