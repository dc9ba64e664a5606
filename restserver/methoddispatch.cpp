// The method dispatch of the REST server.
#include "methoddispatch.h"

#include <rechnova/workfolder.h>

#include "keptobjects.h"
#include "modulelogfile.h"
#include "requestparams.h"
#include "resterrors.h"
#include "workingfolder.h"

#include <rechnova/Rechnova450_invoker.h>
#include <rechnova/registry.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include "print/printjob.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace rechnova::rest {

using typeinfo::BaseType;
using typeinfo::Direction;
using typeinfo::Param;
using typeinfo::Slot;
using typeinfo::SlotKind;
using web::json::value;
using status_codes = web::http::status_codes;

namespace {

constexpr const wchar_t* kManagerProgId = L"Rechnova450.Rechnova";
constexpr HRESULT kEndOfRowset = 0x40EC6;

// One request as the dispatch sees it.
struct Call {
    CDispatchHost& host;
    const std::string& interfaceName;  // as the path spells it
    const std::string& methodName;
    long handle;
    const value& params;
    const RestRequest& request;
};

void LogFailure(const Call& call, int code, const std::wstring& text) {
    char head[64];
    std::snprintf(head, sizeof head, "(err=%d - ", code);
    ModuleLog().WriteComment(0, call.methodName + head + sys::ToUtf8(text) + ")");
}

// Writes the failure line, then answers 400 with the failure object.
int ReplyFailure(const Call& call, int code, const std::wstring& text) {
    // The line is on disk before the client has its answer.
    LogFailure(call, code, text);
    SendReply(call.request, status_codes::BadRequest, RestErrorJson(code, text));
    return code;
}

// A protocol error with the interface and method names as inserts.
int ReplyError(const Call& call, int id, const char* insert3 = nullptr) {
    return ReplyFailure(call, id,
                        GetRestErrorText(1, id, call.interfaceName.c_str(), call.methodName.c_str(), insert3));
}

// A parameter value that cannot be converted to its type; the text names the
// parameter, the form expected and what came.
class BadValue : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A parameter whose value came but cannot serve: 408 saying why.
class InvalidParameter : public std::runtime_error {
public:
    InvalidParameter(const std::string& key, const std::string& why) : std::runtime_error(why), key(key) {}
    std::string key;
};
[[noreturn]] void ThrowInvalid(const std::string& key, const std::string& why) { throw InvalidParameter(key, why); }

// An object parameter whose handle names no kept object of the target's own
// manager: 402 naming the parameter.
class UnknownObject : public std::runtime_error {
public:
    UnknownObject(const std::string& key, std::string_view interfaceName, long handle)
        : std::runtime_error(key), interfaceName(interfaceName), handle(handle) {}
    std::string interfaceName;
    long handle;
};

// The catch paths around a method block: a missing or undecodable parameter
// ("NNN#name") answers its own error, a value that cannot be converted 407
// naming it, any other failure 407.
int Guarded(const Call& call, const std::function<int()>& block) {
    try {
        return block();
    } catch (const UnknownObject& failure) {
        // Counted as a handle drawn in vain, as an unknown target is.
        call.host.Objects().Strike(call.request.remote_address());
        const std::string handle = std::to_string(failure.handle);
        return ReplyFailure(call, kErrUnknownInstance,
                            GetRestErrorText(1, kErrUnknownInstance, failure.interfaceName.c_str(), handle.c_str()) +
                                L" - " + sys::FromUtf8(failure.what()));
    } catch (const InvalidParameter& failure) {
        return ReplyFailure(call, kErrMissingParam,
                            sys::FromUtf8("The variable [" + failure.key + "] of [" + call.interfaceName +
                                          "::" + call.methodName + "] is not valid: " + failure.what()));
    } catch (const BadValue& failure) {
        return ReplyFailure(call, kErrFatal,
                            GetRestErrorText(1, kErrFatal, call.interfaceName.c_str(), call.methodName.c_str()) +
                                L" - " + sys::FromUtf8(failure.what()));
    } catch (const std::invalid_argument& failure) {
        const std::string message = failure.what();
        const size_t hash = message.find('#');
        const int code = hash == std::string::npos ? 0 : std::atoi(message.substr(0, hash).c_str());
        if (code == 0) return ReplyError(call, kErrFatal);
        if (code == kErrJsonUndecodable)
            // Its text has no place for the name: it follows.
            return ReplyFailure(call, code,
                                GetRestErrorText(1, code) + L" - " + sys::FromUtf8(message.substr(hash + 1)) +
                                    L" (a text that is no well-formed UTF-8)");
        return ReplyError(call, code, message.substr(hash + 1).c_str());
    } catch (...) {
        return ReplyError(call, kErrFatal);
    }
}

// The status rule: cursors accept the end of their list as 204.
bool GetResultStatus(std::string_view methodName, int& code) {
    const bool cursor = methodName.find("GetFirst") != std::string_view::npos ||
                        methodName.find("GetNext") != std::string_view::npos;
    if (code == S_OK) {
        code = 200;
        return true;
    }
    if (cursor && (code == S_FALSE || code == kEndOfRowset)) {
        code = 204;
        return true;
    }
    return false;
}

// The VARIANTs of one call, cleared at the end.
class Arguments {
public:
    explicit Arguments(size_t count) : m_values(count) {
        for (VARIANT& v : m_values) VariantInit(&v);
    }
    ~Arguments() {
        for (VARIANT& v : m_values) VariantClear(&v);
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    VARIANT& operator[](size_t i) { return m_values[i]; }
    const VARIANT& operator[](size_t i) const { return m_values[i]; }
    std::span<VARIANT> All() { return m_values; }

private:
    std::vector<VARIANT> m_values;
};

void SetLong(VARIANT& v, long number) {
    VariantClear(&v);
    v.vt = VT_I4;
    v.lVal = number;
}

void SetText(VARIANT& v, const std::wstring& text) {
    VariantClear(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// ------------------------------------------------------------ kept objects

template <class I> struct InterfaceName;
template <> struct InterfaceName<IRechnova> { static constexpr const char* value = kManagerInterface; };
template <> struct InterfaceName<IGeneralInvoiceRequest> { static constexpr const char* value = kRequestInterface; };
template <> struct InterfaceName<IGeneralInvoiceResult> { static constexpr const char* value = kResultInterface; };
template <> struct InterfaceName<IServiceExInput> { static constexpr const char* value = kServiceInputInterface; };
template <> struct InterfaceName<IAddress> { static constexpr const char* value = kAddressInterface; };

// The kept object of the request's handle; the catch-all path when there is none.
template <class I>
ComPtr<I> Target(const Call& call) {
    ComPtr<I> target = call.host.Objects().Find<I>(call.handle);
    if (!target) throw std::runtime_error("no object of the interface under the handle");
    return target;
}

// An object argument: 0 is no object; any other handle must name an address or
// service input of the target's own manager (else UnknownObject naming `key`).
void SetObjectArgument(const Call& call, const std::string& key, std::string_view interfaceName, long handle,
                       VARIANT& v) {
    VariantClear(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = nullptr;
    if (handle == 0) return;
    ComPtr<IDispatch> found;
    if (interfaceName == kAddressInterface) {
        if (ComPtr<IAddress> address = call.host.Objects().FindArgument<IAddress>(handle, call.handle))
            found = ComPtr<IDispatch>(address.detach());
    } else if (interfaceName == kServiceInputInterface) {
        if (ComPtr<IServiceExInput> input = call.host.Objects().FindArgument<IServiceExInput>(handle, call.handle))
            found = ComPtr<IDispatch>(input.detach());
    }
    if (!found) throw UnknownObject(key, interfaceName, handle);
    v.pdispVal = found.detach();
}

// Keeps an object that a call handed out, as a child of `parent`; its handle (0 for none).
template <class I>
long Keep(const Call& call, long parent, I* object) {
    if (!object) return 0;
    object->AddRef();
    long handle = 0;
    if (call.host.Objects().RegisterInstance(parent, ComPtr<I>(object), &handle) != 0) return 0;
    return handle;
}

long KeepByName(const Call& call, std::string_view interfaceName, long parent, IDispatch* object) {
    if (interfaceName == kRequestInterface)
        return Keep(call, parent, static_cast<IGeneralInvoiceRequest*>(object));
    if (interfaceName == kResultInterface) return Keep(call, parent, static_cast<IGeneralInvoiceResult*>(object));
    if (interfaceName == kAddressInterface) return Keep(call, parent, static_cast<IAddress*>(object));
    if (interfaceName == kServiceInputInterface) return Keep(call, parent, static_cast<IServiceExInput*>(object));
    return 0;
}

// The object's own abort text.
template <class I>
std::wstring AbortTextOf(const Call& call) {
    ComPtr<I> target = call.host.Objects().Find<I>(call.handle);
    if (!target) return {};
    BSTR text = nullptr;
    VARIANT_BOOL ok = VARIANT_FALSE;
    target->GetAbortInfo(&text, &ok);
    return BstrToJson(text);
}

CRestFiles& OutputFiles(const Call& call) { return call.host.Objects().OutputFiles(); }
long ManagerOfCall(const Call& call) { return call.host.Objects().ManagerOf(call.handle); }

// The server's folders stay unknown to the client: an abort text that names a
// file of the working folder names an upload by the client's own file name
// and any other file (the print's PDF) by its name alone; the folder itself is
// said to be hidden.
constexpr wchar_t kHiddenFolder[] = L"(a folder of the server, hidden)";
void HideFolder(const Call& call, const std::string& folderUtf8, std::wstring& text) {
    const std::wstring folder = sys::FromUtf8(folderUtf8);
    for (size_t at = 0; !folder.empty() && (at = text.find(folder, at)) != std::wstring::npos;) {
        // The stored names are plain: letters, digits, '_', '-' and '.'.
        auto plain = [](wchar_t c) {
            return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' ||
                   c == L'-' || c == L'.';
        };
        size_t end = at + folder.size();
        while (end < text.size() && plain(text[end])) ++end;
        const std::wstring stored = text.substr(at + folder.size(), end - at - folder.size());
        const std::string client = call.host.Objects().OutputFiles().ClientNameOf(folderUtf8 + sys::ToUtf8(stored));
        const std::wstring shown = stored.empty()   ? std::wstring(kHiddenFolder)
                                   : client.empty() ? stored
                                                    : sys::FromUtf8(client);
        text.replace(at, end - at, shown);
        at += shown.size();
    }
}

// The same for the manager's core folder, where the core writes its copies
// (GetXML's output on a full disk names its file there).
void HideWorkingFolder(const Call& call, std::wstring& text) {
    HideFolder(call, call.host.Files().GetWorkingFolder(), text);
    const std::string core = call.host.Objects().CoreFolderOf(ManagerOfCall(call));
    if (!core.empty()) HideFolder(call, core.back() == '/' ? core : core + "/", text);
}

// The core's failure of the call, answered with its abort text; `undo` runs
// after the text is taken and before the answer (the client's next call finds
// it done).
template <class I>
int ReplyCallFailure(const Call& call, HRESULT hr, const std::function<void()>& undo = {}) {
    std::wstring text = AbortTextOf<I>(call);
    HideWorkingFolder(call, text);
    if (undo) undo();
    return ReplyFailure(call, static_cast<int>(hr), text);
}

// ------------------------------------------------------------ working-folder files


// Error 415: the managers' files have reached their bound or the client's
// share of it; the text says which and what holds the client's share.
int ReplyFilesFull(const Call& call) {
    const std::string what = "[" + call.interfaceName + "::" + call.methodName + "]";
    return ReplyFailure(call, kErrFilesTooLarge,
                        sys::FromUtf8(OutputFiles(call).Refusal(call.request.remote_address(), what, ManagerOfCall(call))));
}
bool FilesFull(const Call& call) { return OutputFiles(call).Full(call.request.remote_address()); }

// The working-folder file of a download path that PublishFile gave.
std::string PublishedFile(const Call& call, const std::wstring& downloadPath) {
    const std::string path = sys::ToUtf8(downloadPath);
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) return {};
    const std::string folder = call.host.Files().GetWorkingFolder();
    return folder.empty() ? std::string() : folder + path.substr(slash + 1);
}

// Publishes a copy of `source` as a download: its size is reserved against the
// bound before a byte is copied, and the copy is entered under the call's
// manager. Nothing when there is nothing to publish; refused when the copy does
// not fit the bound (nothing is then copied) or the disk refuses it (the part
// written goes, and what was held for it).
PublishResult PublishCopy(const Call& call, const std::string& mime, const std::string& source) {
    std::string reserved;
    PublishResult result = call.host.Files().PublishFileByMime(
        "files", mime, source, [&](const std::string& target, int64_t bytes) {
            if (!OutputFiles(call).Reserve(target, bytes, call.request.remote_address())) return false;
            reserved = target;
            return true;
        });
    const std::string file = result.kind == PublishResult::Kind::kPublished ? PublishedFile(call, result.path) : "";
    // A copy that failed after its bytes were reserved ends its reservation.
    if (!reserved.empty() && file != reserved) OutputFiles(call).RemoveUnclaimed(reserved);
    if (!file.empty() && !OutputFiles(call).Claim(ManagerOfCall(call), file)) return PublishResult::Refused();
    return result;
}

// The size of a regular file, not through a link; 0 when there is none.
int64_t RegularFileSize(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
}

// Whether a path names a file right inside the manager's own core folder.
bool InCoreFolder(const Call& call, const std::string& path) {
    const std::string folder = call.host.Objects().CoreFolderOf(ManagerOfCall(call));
    return !folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/' && path.find('/', folder.size() + 1) == std::string::npos;
}

// Publishes a file that the core wrote in the manager's own folder as a
// download: its size is charged before a byte lands in the working folder, and
// the file is moved there (copied only across file systems), so that no copy
// lies beside it. Refused when it does not fit the bound or the disk refuses
// the copy; the core's file goes once the outcome is decided, whatever it is. A
// file elsewhere is copied and entered.
PublishResult PublishCoreOutput(const Call& call, const std::string& produced) {
    if (!InCoreFolder(call, produced)) return PublishCopy(call, "XML", produced);
    struct stat info {};
    if (::lstat(produced.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};  // nothing to publish
    struct Removed {
        const std::string& path;
        ~Removed() { ::unlink(path.c_str()); }
    } removed{produced};
    const std::string target = call.host.Files().MakeUniqueFileName(".xml", static_cast<int64_t>(time(nullptr)));
    if (target.empty()) return PublishResult::Refused("the working folder cannot be had");
    if (!OutputFiles(call).Reserve(target, static_cast<int64_t>(info.st_size), call.request.remote_address()))
        return PublishResult::Refused();
    if (::rename(produced.c_str(), target.c_str()) != 0) {
        // A copy the disk refused (in part) is no copy: refused with its cause, as for PublishCopy.
        if (const int error = CopyFileBytes(produced, target)) {
            ::unlink(target.c_str());
            OutputFiles(call).RemoveUnclaimed(target);
            return PublishResult::Refused(WriteFailure(error));
        }
    }
    ::chmod(target.c_str(), 0600);
    if (!OutputFiles(call).Claim(ManagerOfCall(call), target)) return PublishResult::Refused();
    return call.host.Files().PublishFile("files", "LOCAL", target);
}

// The answer to a file that a call made but cannot offer: 415 with the cause
// (the disk or a limit) first, or the bound's refusal.
int ReplyNotOffered(const Call& call, const std::string& what, const PublishResult& result) {
    if (result.cause.empty()) return ReplyFilesFull(call);
    return ReplyFailure(call, kErrFilesTooLarge,
                        sys::FromUtf8("The download copy of " + what + " of [" + call.interfaceName + "::" +
                                      call.methodName + "] could not be written: " + result.cause));
}

// The manager's calls that leave files on disk: refused while the files are over
// their bound. The core's growth during the ones whose output size no one knows
// before is measured after them.
bool GrowsCoreFolder(const std::string& method) {
    return EqualsNoCase(method, "AddDocument") || EqualsNoCase(method, "LoadXML") || EqualsNoCase(method, "Print");
}
bool WritesFiles(const std::string& method) { return GrowsCoreFolder(method) || EqualsNoCase(method, "GetXML"); }

// What a call that lets the core write may add to the files before it is
// measured, held against the bound while it runs: LoadXML the core's copy of
// the base64 documents of the invoice it reads (a ".b64" file each, at most
// its file's size: the file's size is held), AddDocument the staged
// document and its base64 text (three times its size), Print the pages it
// renders (a fixed budget), GetXML the core's own copy of its output (the size
// of what the manager's core folder holds, the invoice it writes out, at least 16 KiB).
constexpr int64_t kPrintBudgetBytes = CRestFiles::kPrintHoldBytes;
constexpr int64_t kLeastOutputBytes = 16 * 1024;
int64_t GrowthEstimate(const Call& call, const Slot& slot, const Arguments& args) {
    const auto sizeOf = [&](std::string_view param) -> int64_t {
        for (size_t i = 0; i < slot.params.size(); ++i) {
            if (slot.params[i].name != param || args[i].vt != VT_BSTR || !args[i].bstrVal) continue;
            struct stat info {};
            const std::string path = sys::ToUtf8(std::wstring(args[i].bstrVal, SysStringLen(args[i].bstrVal)));
            return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
        }
        return 0;
    };
    if (slot.name == "LoadXML") return sizeOf("bstrInputFile");
    if (slot.name == "AddDocument") return sizeOf("bstrSource") * 3;
    if (slot.name == "Print") return kPrintBudgetBytes;
    if (slot.name == "GetXML") return std::max(kLeastOutputBytes, OutputFiles(call).CoreBytesOf(ManagerOfCall(call)));
    return 0;
}

// ------------------------------------------------------------ server paths

// A path from JSON that names a file on the server's machine: only a file that
// the server holds for the target's manager or for the calling client (its
// uploads and what its calls produced), right in the working folder after
// resolving links and "..". A plain name (an upload's stored name) stands for
// that name in the working folder. Any other name is refused alike, whether a
// file is there or not. The empty text stays allowed (no file). The path to hand on.
std::wstring CheckServerPath(const Call& call, const std::string& key, const std::wstring& path) {
    if (path.empty()) return path;
    const auto refuse = [&] { ThrowInvalid(key, "it must name a file uploaded to this server"); };
    std::error_code error;
    const std::string folder = call.host.Files().GetWorkingFolder();
    const std::filesystem::path root = std::filesystem::weakly_canonical(folder, error);
    if (folder.empty() || error) refuse();
    const std::string given = sys::ToUtf8(path);
    const std::string full = IsPlainFileName(given) ? folder + given : given;
    const std::filesystem::path real = std::filesystem::weakly_canonical(full, error);
    if (error) refuse();
    const std::string rootText = root.string();
    const std::string realText = real.string();
    const std::string prefix = rootText.back() == '/' ? rootText : rootText + "/";
    const std::string name = realText.size() > prefix.size() ? realText.substr(prefix.size()) : std::string();
    // A path elsewhere on the server, or a file of another client's, is no file of this client's.
    if (realText.compare(0, prefix.size(), prefix) != 0 || !IsPlainFileName(name) ||
        !OutputFiles(call).Serves(folder + name, ManagerOfCall(call), call.request.remote_address()))
        refuse();
    return sys::FromUtf8(folder + name);
}

// The server-path parameters: their names, and AddDocument's source unless it is a URL.
bool IsServerPathName(std::string_view method, std::string_view key) {
    return key == "bstrInputFile" || key == "bstrBMPLogoFile" || key == "bstrArchiveDir" ||
           key == "bstrFromPFXFile" || key == "bstrToBinDERFile" || (method == "AddDocument" && key == "bstrSource");
}

// Whether a text parameter names a server path; `read` holds the values read before it.
bool IsServerPath(std::string_view method, std::string_view key, const Arguments& read, const Slot& slot) {
    if (!IsServerPathName(method, key)) return false;
    if (method == "AddDocument" && key == "bstrSource") {
        // A URL document names no file.
        for (size_t i = 0; i < slot.params.size(); ++i)
            if (slot.params[i].name == "eIsURL")
                return read[i].lVal != 1;
    }
    return true;
}

}  // namespace

namespace {

// The type information of an interface by its name; null for none.
const typeinfo::Interface* InfoOf(const std::string& interfaceName) {
    switch (KindOfInterface(interfaceName)) {
        case ObjectKind::kManager: return &dispatch::InterfaceTraits<IRechnova>::Info();
        case ObjectKind::kRequest: return &dispatch::InterfaceTraits<IGeneralInvoiceRequest>::Info();
        case ObjectKind::kAddress: return &dispatch::InterfaceTraits<IAddress>::Info();
        case ObjectKind::kServiceInput: return &dispatch::InterfaceTraits<IServiceExInput>::Info();
        case ObjectKind::kResult: return &dispatch::InterfaceTraits<IGeneralInvoiceResult>::Info();
        case ObjectKind::kNone: break;
    }
    return nullptr;
}

}  // namespace

bool TakesFile(const std::string& interfaceName, const std::string& methodName) {
    if (const typeinfo::Interface* info = InfoOf(interfaceName))
        for (const Slot& slot : info->slots)
            if (slot.kind == SlotKind::Method && EqualsNoCase(slot.name, methodName))
                return std::any_of(slot.params.begin(), slot.params.end(), [&](const Param& p) {
                    return p.base == BaseType::Bstr && IsServerPathName(slot.name, p.name);
                });
    return false;
}

std::string UploadParameter(const std::string& interfaceName, const std::string& methodName,
                            const value& query, const std::string& workingFolder,
                            const std::function<bool(const std::string&)>& held) {
    const typeinfo::Interface* info = InfoOf(interfaceName);
    if (info) {
        for (const Slot& slot : info->slots) {
            if (slot.kind != SlotKind::Method || !EqualsNoCase(slot.name, methodName)) continue;
            for (const Param& p : slot.params) {
                const std::string key(p.name);
                if (p.base != BaseType::Bstr || !IsServerPathName(slot.name, p.name) || !query.has_field(key) ||
                    !query.at(key).is_string())
                    continue;
                const std::string& given = query.at(key).as_string();
                // A parameter that already names a file stored for this caller is
                // not the upload's (another client's file is no stored file to it).
                const bool stored = IsPlainFileName(given) && !workingFolder.empty() && held(workingFolder + given);
                if (!given.empty() && !stored) return key;
            }
            break;
        }
    }
    for (const char* key : {"bstrInputFile", "bstrSource"})
        if (query.has_field(key)) return key;
    return "bstrFile";
}

namespace {

// ------------------------------------------------------------ parameters

// An enumeration travels as its number: a name or a fraction is refused with
// 408, saying so (whole numbers beyond 32 bits stay out of range).
long GetJsonEnum(const std::string& key, const value& params) {
    try {
        return GetJsonLong(key, params);
    } catch (const std::invalid_argument& failure) {
        if (std::string_view(failure.what()).find('#') != std::string_view::npos) throw;
        ThrowInvalid(key, RefusedValueText(key, "a number of its enumeration", params.at(key)).substr(key.size() + 2));
    }
}

// A flag: a boolean, or a whole number (not 0: true).
bool GetJsonFlag(const std::string& key, const value& params) {
    if (params.has_field(key) && params.at(key).is_boolean()) return params.at(key).as_bool();
    return GetJsonLong(key, params) != 0;
}

// The handle of an object parameter: 0 (no object) or a positive handle.
long GetJsonObjectHandle(const std::string& key, const value& params) {
    const long handle = GetJsonHandle(key, params);
    if (handle < 0) throw std::out_of_range("no handle");
    return handle;
}

// What a parameter of a type must be sent as, for the text of a value refused.
const char* ExpectedForm(BaseType base) {
    switch (base) {
        case BaseType::Date: return "YYYY-MM-DD (optionally Thh:mm:ss) or a date number";
        case BaseType::Double: return "a finite number";
        case BaseType::Bstr:
            return "a text (a string, a whole number, or a decimal number of at most 15 significant digits: "
                   "send such texts as strings)";
        case BaseType::Interface: return "a handle (0 for none, or a whole number of at most 53 bits)";
        case BaseType::VariantBool: return "a boolean or a whole number of 32 bits";
        default: return "a whole number of 32 bits";
    }
}

// Reads one parameter by `read`; a value it cannot convert throws BadValue
// naming the parameter (a missing or undecodable one keeps its own error).
template <class Read>
auto Converted(const std::string& key, BaseType base, const value& params, Read&& read) -> decltype(read()) {
    auto refuse = [&]() -> BadValue { return BadValue(RefusedValueText(key, ExpectedForm(base), params.at(key))); };
    try {
        return read();
    } catch (const std::invalid_argument& failure) {
        if (std::string_view(failure.what()).find('#') != std::string_view::npos) throw;
        throw refuse();
    } catch (const std::out_of_range&) {
        throw refuse();
    }
}

// Reads the in-parameters of a slot in their order. `forced` may fill a parameter
// itself (return true) instead of reading it.
void ReadInParameters(const Call& call, const Slot& slot, Arguments& args,
                      const std::function<bool(const Param&, VARIANT&)>& forced = {}) {
    for (size_t i = 0; i < slot.params.size(); ++i) {
        const Param& p = slot.params[i];
        if (p.direction != Direction::In && p.direction != Direction::InOut) continue;
        if (forced && forced(p, args[i])) continue;
        const std::string key(p.name);
        // Each conversion refuses a value it cannot convert naming the parameter.
        auto read = [&](auto get) { return Converted(key, p.base, call.params, [&] { return get(key, call.params); }); };
        switch (p.base) {
            case BaseType::Bstr: {
                std::wstring text = read(GetJsonBstr);
                if (IsServerPath(slot.name, p.name, args, slot)) text = CheckServerPath(call, key, text);
                SetText(args[i], text);
                break;
            }
            case BaseType::Long:
                SetLong(args[i], read(GetJsonLong));
                break;
            case BaseType::Enum:
                SetLong(args[i], read(GetJsonEnum));
                break;
            case BaseType::Double:
                args[i].vt = VT_R8;
                args[i].dblVal = read(GetJsonDouble);
                break;
            case BaseType::Date:
                args[i].vt = VT_DATE;
                args[i].date = read(GetJsonDate);
                break;
            case BaseType::VariantBool:
                args[i].vt = VT_BOOL;
                args[i].boolVal = read(GetJsonFlag) ? VARIANT_TRUE : VARIANT_FALSE;
                break;
            case BaseType::Interface:
                SetObjectArgument(call, key, p.base_name, read(GetJsonObjectHandle), args[i]);
                break;
        }
    }
}

bool IsOut(const Param& p) {
    return p.direction != Direction::In;
}

// The reply key of an out-parameter: object out-parameters lose one "p".
std::string OutKey(const Param& p) {
    if (p.base == BaseType::Interface && p.name.size() > 1) return std::string(p.name.substr(1));
    return std::string(p.name);
}

// The JSON of one out-value; texts are taken over (freed) here. Objects are left
// to the caller (null here).
value OutValue(const Param& p, VARIANT& v) {
    switch (p.base) {
        case BaseType::Bstr: {
            BSTR text = v.vt == VT_BSTR ? v.bstrVal : nullptr;
            if (v.vt == VT_BSTR) v.vt = VT_EMPTY;
            return value::string(sys::ToUtf8(BstrToJson(text)));
        }
        case BaseType::Long:
        case BaseType::Enum: return value::number(static_cast<int32_t>(v.vt == VT_I4 ? v.lVal : 0));
        case BaseType::Double: return value::number(v.vt == VT_R8 ? v.dblVal : 0.0);
        case BaseType::Date: return value::string(sys::ToUtf8(DateToJson(v.vt == VT_DATE ? v.date : 0.0)));
        case BaseType::VariantBool: return value::boolean(v.vt == VT_BOOL && v.boolVal == VARIANT_TRUE);
        case BaseType::Interface: return value::null();
    }
    return value::null();
}

// The out-values of a call as JSON (objects excepted), converted right after it.
value ConvertOut(const Slot& slot, Arguments& args) {
    value out = value::object();
    for (size_t i = 0; i < slot.params.size(); ++i)
        if (IsOut(slot.params[i]) && slot.params[i].base != BaseType::Interface)
            out[OutKey(slot.params[i])] = OutValue(slot.params[i], args[i]);
    return out;
}

// A document's source: a URL unchanged, a file published as a download copy.
// Refused: the item is not offered (its source is emptied).
PublishResult PublishDocumentSource(const Call& call, value& item) {
    if (!item.has_field("peIsURL") || !item.has_field("pbstrSource")) return {};
    if (item.at("peIsURL").as_integer() == 1) return {};
    const std::string mime = item.has_field("pbstrMimeType") ? item.at("pbstrMimeType").as_string() : "";
    PublishResult result = PublishCopy(call, mime, item.at("pbstrSource").as_string());
    item["pbstrSource"] = value::string(sys::ToUtf8(result.path));
    return result;
}

// ------------------------------------------------------------ POST methods

// One step of the core's walk of a result's documents, its values dropped:
// S_OK with a document, 1 past the end, else the core's failure. The core
// moves its cursor whatever the answer.
HRESULT StepDocuments(IGeneralInvoiceResult* result, bool first) {
    YesNoType isURL = enYes;
    BSTR file = nullptr, title = nullptr, mimeType = nullptr;
    VARIANT_BOOL status = VARIANT_FALSE;
    const HRESULT hr = first ? result->GetFirstDocument(&isURL, &file, &title, &mimeType, &status)
                             : result->GetNextDocument(&isURL, &file, &title, &mimeType, &status);
    SysFreeString(file);
    SysFreeString(title);
    SysFreeString(mimeType);
    return hr;
}

// The core's cursor of a result's documents after a getter moved it from `cursor`.
long DocumentCursorAfter(bool first, long cursor) {
    return first ? 0 : cursor < INT32_MAX ? cursor + 1 : cursor;
}

// Leaves the walk of the call's result at `cursor`, where the calls left it
// before a getter whose document was refused. The core's cursor is put back
// there when the walk goes on (PutDocumentCursor), so that the refused call's
// abort text stays the result's until then.
void LeaveDocumentCursor(const Call& call, long cursor) {
    call.host.Objects().SetDocumentCursor(call.handle, cursor, /*astray=*/true);
}

// Before GetNextDocument: a walk left astray is put back where the calls left
// it: the first document, then on to it. Past the end every position answers
// "none" alike: the walk stops at the first.
void PutDocumentCursor(const Call& call) {
    bool astray = false;
    const long cursor = call.host.Objects().DocumentCursorOf(call.handle, &astray);
    if (!astray) return;
    ComPtr<IGeneralInvoiceResult> result = Target<IGeneralInvoiceResult>(call);
    if (!result) return;
    StepDocuments(result.get(), true);
    for (long at = 0; at < cursor; ++at)
        if (StepDocuments(result.get(), false) == S_FALSE) break;
    call.host.Objects().SetDocumentCursor(call.handle, cursor);
}

// Calls a slot of the target with the given arguments.
template <class I>
HRESULT InvokeOn(const Call& call, const Slot& slot, Arguments& args) {
    ComPtr<I> target = Target<I>(call);
    return dispatch::Invoke(target.get(), slot.dispid, slot.kind, args.All());
}

// What a method adds to the common steps.
struct MethodExtras {
    std::function<bool(const Param&, VARIANT&)> forced;  // parameters not read from JSON
    std::function<void(value&)> converted;               // right after the call, before judging
    std::function<void(value&)> succeeded;               // after the success object is built
    std::function<PublishResult()> offered;              // after success: the file made is offered (else refused)
    std::string outputName;                              // what that file is, for a refusal
    std::function<int64_t()> output;                     // after converted: the bytes of the file the call wrote
    std::function<void()> refused;                       // before a refusal after the call (the core's, `offered`'s) is answered
};

// The query member that an upload stands for, with the stored path as its value.
std::string UploadedKey(const Call& call) {
    const std::string contentType = AsciiLower(call.request.headers().content_type());
    if (contentType.rfind("application/octet-stream", 0) != 0) return {};
    const std::string key = UploadParameter(call.interfaceName, call.methodName, call.params,
                                            call.host.Files().GetWorkingFolder(), [&](const std::string& path) {
                                                return OutputFiles(call).Serves(path, ManagerOfCall(call),
                                                                                call.request.remote_address());
                                            });
    return call.params.has_field(key) && call.params.at(key).is_string() ? key : std::string();
}

// The common steps of a POST method: read, call, judge, reply.
template <class I>
int PostMethod(const Call& call, const Slot& slot, const MethodExtras& extras = {}) {
    Arguments args(slot.params.size());
    ReadInParameters(call, slot, args, extras.forced);
    // A call that lets the core write holds an estimate of its growth while it
    // runs, so that calls running at once never pass the bound together.
    const std::string method(slot.name);
    struct Hold {
        CRestFiles* files = nullptr;
        uint64_t ticket = 0;
        void Settle() {
            if (files) files->Settle(ticket);
            files = nullptr;
        }
        ~Hold() { Settle(); }
    } hold;
    const int64_t estimate = WritesFiles(method) ? GrowthEstimate(call, slot, args) : 0;
    const long callManager = ManagerOfCall(call);
    const int64_t coreBefore = OutputFiles(call).CoreBytesOf(callManager);
    if (WritesFiles(method)) {
        if (!OutputFiles(call).ReserveForCall(estimate, &hold.ticket, call.request.remote_address())) {
            // A refused call leaves nothing: its upload goes too.
            if (const std::string uploaded = UploadedKey(call); !uploaded.empty())
                OutputFiles(call).Discard(call.params.at(uploaded).as_string());
            return ReplyFilesFull(call);
        }
        hold.files = &OutputFiles(call);
    }
    int code = InvokeOn<I>(call, slot, args);
    // What the call left in the core's folder counts from now on (failed or not),
    // before any reply lets the client send its next call; its hold then ends.
    int64_t grown = 0;
    if (GrowsCoreFolder(method)) {
        OutputFiles(call).ChargeCoreFolder(callManager, call.host.Objects().CoreFolderOf(callManager));
        grown = OutputFiles(call).CoreBytesOf(callManager) - coreBefore;
    }
    // GetXML's output is charged by its size as it is published (below).
    hold.Settle();
    value reply = ConvertOut(slot, args);
    // The object's abort text, asked for after a refusal, names the client's files as the
    // refusal's reply does, and no folder of the server.
    if (method == "GetAbortInfo" && reply.has_field("pbstrAbort") && reply.at("pbstrAbort").is_string()) {
        std::wstring text = sys::FromUtf8(reply.at("pbstrAbort").as_string());
        HideWorkingFolder(call, text);
        reply["pbstrAbort"] = value::string(sys::ToUtf8(text));
    }
    if (extras.converted) extras.converted(reply);
    // A growth the hold did not cover (its core folder and the file it wrote) is
    // told, so that the estimate can be mended.
    const int64_t output = extras.output ? extras.output() : 0;
    if (WritesFiles(method) && grown + output > estimate)
        ModuleLog().WriteComment(0, "**** CAUTION " + call.interfaceName + "::" + method + " of manager " +
                                        std::to_string(callManager) + " added " + std::to_string(grown) +
                                        " bytes to its core folder" +
                                        (output > 0 ? " and an output of " + std::to_string(output) + " bytes" : "") +
                                        ", more than the " + std::to_string(estimate) + " bytes held for it");
    if (!GetResultStatus(slot.name, code)) return ReplyCallFailure<I>(call, code, extras.refused);
    if (extras.offered)
        if (const PublishResult offer = extras.offered(); offer.refused()) {
            if (extras.refused) extras.refused();
            return ReplyNotOffered(call, extras.outputName, offer);
        }
    for (size_t i = 0; i < slot.params.size(); ++i) {
        const Param& p = slot.params[i];
        if (!IsOut(p) || p.base != BaseType::Interface) continue;
        IDispatch* object = args[i].vt == VT_DISPATCH ? args[i].pdispVal : nullptr;
        if (p.base_name == kAddressInterface) {
            // A party's address goes into the reply; it is not kept.
            reply[OutKey(p)] = object ? AddressToJson(static_cast<IAddress*>(object)) : value::number(0);
        } else {
            reply[OutKey(p)] = value::number(static_cast<int64_t>(KeepByName(call, p.base_name, call.handle, object)));
        }
    }
    if (extras.succeeded) extras.succeeded(reply);
    // An upload's stored name, which later calls may give for a server path.
    if (const std::string uploaded = UploadedKey(call); !uploaded.empty())
        reply["pbstrUploadedFile"] =
            value::string(CWorkingFolder::FileNameOf(call.params.at(uploaded).as_string()));
    if (code == 204) {
        SendReply(call.request, status_codes::NoContent);
        return 204;
    }
    SendReply(call.request, status_codes::OK, reply);
    return 200;
}

// A list of the REST protocol: one GetFirst/GetNext pair run to the end.
struct Collection {
    const char* interfaceName;
    const char* name;  // the REST method
    const char* item;  // GetFirst<item>, GetNext<item>
};

constexpr Collection kCollections[] = {
    {kAddressInterface, "GetPhones", "Phone"},
    {kServiceInputInterface, "GetTokens", "Token"},
    {kServiceInputInterface, "GetDignities", "Dignity"},
    {kServiceInputInterface, "GetSections", "Section"},
    {kResultInterface, "GetServices", "Service"},
    {kResultInterface, "GetServicesEx", "ServiceEx"},
    {kResultInterface, "GetVats", "Vat"},
    {kResultInterface, "GetGrouperRecords", "GrouperRecord"},
    {kResultInterface, "GetBfSRecords", "BfSRecord"},
    {kResultInterface, "GetCaseDetails", "CaseDetail"},
    {kResultInterface, "GetInstructions", "Instruction"},
    {kResultInterface, "GetDiagnoses", "Diagnosis"},
    {kResultInterface, "GetDocuments", "Document"},
};

// The item of a collection: the out-values of one call, keys as the protocol
// names them. A document whose source cannot be offered refuses the list.
value CollectionItem(const Call& call, const Slot& slot, Arguments& args, PublishResult* published) {
    value item = ConvertOut(slot, args);
    if (item.has_field("pbstrNumber") && slot.name.find("Phone") != std::string_view::npos) {
        item["pstrNumber"] = item.at("pbstrNumber");
        item.erase("pbstrNumber");
    }
    if (item.has_field("pbstrReferenceCode") && slot.name.find("Service") != std::string_view::npos) {
        item["pbstrTariffRefCode"] = item.at("pbstrReferenceCode");
        item.erase("pbstrReferenceCode");
    }
    *published = PublishDocumentSource(call, item);
    item["pbStatus"] = value::boolean(true);
    return item;
}

template <class I>
int PostCollection(const Call& call, const Collection& list) {
    const typeinfo::Interface& info = dispatch::InterfaceTraits<I>::Info();
    const Slot* first = typeinfo::FindSlot(info, std::string("GetFirst") + list.item);
    const Slot* next = typeinfo::FindSlot(info, std::string("GetNext") + list.item);
    if (!first || !next) throw std::logic_error("collection without its cursor pair");
    // The download copies of this list: a list not answered 200 leaves none,
    // whichever way it ends (a refused item, a failed getter, an exception).
    // A refusal drops them before it is answered, so that the client's next
    // call finds them gone.
    struct Copies {
        const Call& call;
        std::vector<std::string> paths;
        bool answered = false;
        void Drop() {
            for (const std::string& copy : paths) OutputFiles(call).Discard(copy);
            paths.clear();
        }
        ~Copies() {
            if (!answered) Drop();
        }
    } copies{call, {}};
    // The walk of a result's documents that the list moves, as the calls know
    // it; a list refused puts it back where the calls left it.
    const bool documents = std::string_view(list.item) == "Document";
    const long start = documents ? call.host.Objects().DocumentCursorOf(call.handle) : 0;
    const std::function<void()> putBack = [&] {
        if (documents) LeaveDocumentCursor(call, start);
    };
    value items = value::array();
    size_t count = 0;
    const auto add = [&](const Slot& slot, Arguments& from) {
        PublishResult published;
        items[count++] = CollectionItem(call, slot, from, &published);
        if (published.kind == PublishResult::Kind::kPublished)
            copies.paths.push_back(PublishedFile(call, published.path));
        if (!published.refused()) return true;
        copies.Drop();
        putBack();
        ReplyNotOffered(call, "the source of document " + std::to_string(count), published);
        return false;
    };
    long cursor = 0;
    const auto invoke = [&](const Slot& slot, Arguments& into) {
        const HRESULT result = InvokeOn<I>(call, slot, into);
        if (documents) {
            cursor = DocumentCursorAfter(&slot == first, cursor);
            call.host.Objects().SetDocumentCursor(call.handle, cursor);
        }
        return result;
    };
    Arguments args(first->params.size());
    ReadInParameters(call, *first, args);
    HRESULT hr = invoke(*first, args);
    int code = hr;
    if (hr != S_OK) {
        // Only the first getter's "none" is the empty list; any other failure
        // is answered as itself.
        if (!GetResultStatus(first->name, code)) return ReplyCallFailure<I>(call, hr, putBack);
        SendReply(call.request, status_codes::NoContent);
        return 204;
    }
    if (!add(*first, args)) return kErrFilesTooLarge;
    for (;;) {
        Arguments nextArgs(next->params.size());
        hr = invoke(*next, nextArgs);
        if (hr != S_OK) break;
        if (!add(*next, nextArgs)) return kErrFilesTooLarge;
    }
    code = hr;
    if (!GetResultStatus(next->name, code)) {
        copies.Drop();
        return ReplyCallFailure<I>(call, hr, putBack);
    }
    SendReply(call.request, status_codes::OK, items);
    copies.answered = true;
    return 200;
}

// A method of the type library by the client's spelling.
const Slot* FindMethod(const typeinfo::Interface& info, const std::string& name) {
    for (const Slot& slot : info.slots)
        if (slot.kind == SlotKind::Method && EqualsNoCase(slot.name, name)) return &slot;
    return nullptr;
}

// The manager's methods that differ from the common steps.
int PostManagerSpecial(const Call& call, const Slot& slot, bool& handled) {
    handled = true;
    if (slot.name == "PrintAdjust" || slot.name == "PrintSetup" || slot.name == "SetLogSettings") {
        // No interactive print in a server; the session log is the process's
        // (its settings are the administrator's), not one client's to change.
        const std::wstring text =
            GetRestErrorText(1, kErrNoop, call.interfaceName.c_str(), call.methodName.c_str());
        char tail[64];
        std::snprintf(tail, sizeof tail, "(err=%d - ", static_cast<int>(kErrNoop));
        ModuleLog().WriteComment(0, call.interfaceName + "::" + call.methodName + tail + sys::ToUtf8(text) + ")");
        SendReply(call.request, status_codes::BadRequest, RestErrorJson(kErrNoop, text));
        return kErrNoop;
    }
    if (slot.name == "Print") {
        // The client's template, read by the core's own parser, becomes one that
        // only prints into the server's PDF file; one that cannot be read is refused.
        const std::string clientTemplate = sys::ToUtf8(Converted("bstrPrintTemplate", BaseType::Bstr, call.params, [&] {
            return GetJsonBstr("bstrPrintTemplate", call.params);
        }));
        if (clientTemplate.size() > kMaxPrintTemplateBytes)
            ThrowInvalid("bstrPrintTemplate", "longer than " + std::to_string(kMaxPrintTemplateBytes) + " bytes");
        const std::string pdfPath = call.host.Files().MakeUniqueFileName(".pdf", call.handle);
        if (pdfPath.empty()) throw std::runtime_error("no working folder for the PDF file");
        std::string why;
        std::string prepared = PrintTemplateForServer(clientTemplate, pdfPath, nullptr, &why);
        // An unknown form name goes to the core by itself, which refuses it as in process.
        if (prepared.empty()) prepared = UnknownFormForServer(clientTemplate);
        if (prepared.empty()) ThrowInvalid("bstrPrintTemplate", why);
        if (FilesFull(call)) return ReplyFilesFull(call);
        // Entered before the core writes it: released with the manager, and its
        // temporary file is left alone by the sweep while the print runs.
        const long manager = ManagerOfCall(call);
        OutputFiles(call).Expect(manager, pdfPath);
        MethodExtras extras;
        extras.outputName = "the PDF file";
        // A print that wrote no file, or one over the bound, offers nothing.
        PublishResult pdf;
        extras.offered = [&] {
            if (!CWorkingFolder::FileExists(pdfPath)) pdf = PublishResult::Refused("the print wrote no PDF file");
            else if (!OutputFiles(call).Claim(manager, pdfPath)) pdf = PublishResult::Refused();
            else pdf = call.host.Files().PublishFile("files", "LOCAL", pdfPath);
            return pdf;
        };
        extras.output = [&] { return RegularFileSize(pdfPath); };
        extras.forced = [&](const Param& p, VARIANT& v) {
            if (p.name == "bstrPrintTemplate") {
                SetText(v, sys::FromUtf8(prepared));
                return true;
            }
            if (p.name == "ePrintPreview") {
                // Read as sent (a name or a number outside the enumeration is
                // refused); a server never shows a preview.
                const std::string key(p.name);
                const long preview = Converted(key, BaseType::Enum, call.params, [&] { return GetJsonEnum(key, call.params); });
                if (preview != enNo && preview != enYes)
                    throw BadValue(RefusedValueText(key, "0 (enNo) or 1 (enYes)", call.params.at(key)));
                SetLong(v, enNo);
                return true;
            }
            return false;
        };
        extras.succeeded = [&](value& reply) { reply["pbstrPDFFile"] = value::string(sys::ToUtf8(pdf.path)); };
        return PostMethod<IRechnova>(call, slot, extras);
    }
    if (slot.name == "GetXML") {
        if (FilesFull(call)) return ReplyFilesFull(call);
        MethodExtras extras;
        extras.outputName = "the XML file";
        PublishResult published;
        int64_t written = 0;
        extras.converted = [&](value& reply) {
            const std::string produced = reply.at("pbstrOutputFile").as_string();
            written = RegularFileSize(produced);
            published = PublishCoreOutput(call, produced);
            reply["pbstrOutputFile"] = value::string(sys::ToUtf8(published.path));
        };
        extras.offered = [&] { return published; };
        extras.output = [&] { return written; };
        return PostMethod<IRechnova>(call, slot, extras);
    }
    handled = false;
    return 0;
}

// Whether the interface has a method of that name over POST (a list of the protocol included).
template <class I>
bool IsPostMethod(const std::string& methodName) {
    for (const Collection& list : kCollections)
        if (list.interfaceName == std::string_view(InterfaceName<I>::value) && EqualsNoCase(list.name, methodName))
            return true;
    return FindMethod(dispatch::InterfaceTraits<I>::Info(), methodName) != nullptr;
}

template <class I>
int PostOn(const Call& call) {
    if (WritesFiles(call.methodName) && FilesFull(call)) return ReplyFilesFull(call);
    // An uploaded file belongs to the manager of the call from now on.
    if (const std::string uploaded = UploadedKey(call); !uploaded.empty())
        if (!OutputFiles(call).Claim(ManagerOfCall(call), call.params.at(uploaded).as_string()))
            return ReplyFilesFull(call);
    for (const Collection& list : kCollections)
        if (list.interfaceName == std::string_view(InterfaceName<I>::value) &&
            EqualsNoCase(list.name, call.methodName))
            return Guarded(call, [&] { return PostCollection<I>(call, list); });
    const Slot* slot = FindMethod(dispatch::InterfaceTraits<I>::Info(), call.methodName);
    if (!slot) return ReplyError(call, kErrUnknownMethod);
    return Guarded(call, [&] {
        if constexpr (std::is_same_v<I, IRechnova>) {
            bool handled = false;
            const int status = PostManagerSpecial(call, *slot, handled);
            if (handled) return status;
        }
        if constexpr (std::is_same_v<I, IGeneralInvoiceResult>) {
            if (slot->name == "GetFirstDocument" || slot->name == "GetNextDocument") {
                MethodExtras extras;
                extras.outputName = "the document's source";
                PublishResult published;
                const bool first = slot->name == "GetFirstDocument";
                if (!first) PutDocumentCursor(call);
                const long before = call.host.Objects().DocumentCursorOf(call.handle);
                extras.converted = [&](value& reply) {
                    call.host.Objects().SetDocumentCursor(call.handle, DocumentCursorAfter(first, before));
                    published = PublishDocumentSource(call, reply);
                };
                extras.offered = [&] { return published; };
                // A document that the core cannot make or the server cannot
                // offer leaves the walk where it was: the same call made again
                // hands out the same document.
                extras.refused = [&] { LeaveDocumentCursor(call, before); };
                return PostMethod<I>(call, *slot, extras);
            }
        }
        return PostMethod<I>(call, *slot);
    });
}

// ------------------------------------------------------------ GET and PUT

// The properties read over GET, with the key of their reply.
struct Property {
    const char* interfaceName;
    const char* name;  // the type library's property
    const char* key;
};

constexpr Property kGetProperties[] = {
    {kManagerInterface, "GeneralInvoiceRequest", "pIGeneralInvoiceRequest"},
    {kManagerInterface, "Modus", "peModusType"},
    {kManagerInterface, "ModuleLanguage", "peLanguage"},
    {kManagerInterface, "ModuleVersion", "pbstrModuleVersion"},
    {kManagerInterface, "ModuleVersionText", "pbstrModuleVersionText"},
    {kRequestInterface, "CreateAddress", "pIAddress"},
    {kRequestInterface, "CreateServiceExInput", "pIServiceExInput"},
    {kAddressInterface, "Type", "peAddressType"},
    {kServiceInputInterface, "ExternalFactor_MT", "pdExternalFactor_MT"},
    {kServiceInputInterface, "ExternalFactor_TT", "pdExternalFactor_TT"},
};

// The properties set over PUT, with the key of their value.
constexpr Property kPutProperties[] = {
    {kManagerInterface, "Modus", "eModusType"},
    {kManagerInterface, "ModuleLanguage", "eLanguage"},
    {kServiceInputInterface, "ExternalFactor_MT", "dExternalFactor_MT"},
    {kServiceInputInterface, "ExternalFactor_TT", "dExternalFactor_TT"},
};

// Whether `methodName` is `prefix` followed by `name`, in any case.
bool NamesProperty(std::string_view methodName, std::string_view prefix, std::string_view name) {
    return methodName.size() == prefix.size() + name.size() && EqualsNoCase(methodName.substr(0, prefix.size()), prefix) &&
           EqualsNoCase(methodName.substr(prefix.size()), name);
}

const Property* FindProperty(std::span<const Property> table, const char* interfaceName, const char* prefix,
                             const std::string& methodName) {
    for (const Property& property : table)
        if (property.interfaceName == std::string_view(interfaceName) && NamesProperty(methodName, prefix, property.name))
            return &property;
    return nullptr;
}

template <class I>
int GetProperty(const Call& call, const Property& property) {
    const Slot* slot = typeinfo::FindSlot(dispatch::InterfaceTraits<I>::Info(), property.name, SlotKind::PropGet);
    if (!slot) throw std::logic_error("property missing from the type information");
    Arguments args(slot->params.size());
    ReadInParameters(call, *slot, args);
    const HRESULT hr = InvokeOn<I>(call, *slot, args);
    const size_t last = slot->params.size() - 1;
    const Param& out = slot->params[last];
    if (out.base == BaseType::Interface) {
        // A creation or fetch: the new object is kept as a child of the target.
        IDispatch* object = args[last].vt == VT_DISPATCH ? args[last].pdispVal : nullptr;
        const long handle = hr == S_OK ? KeepByName(call, out.base_name, call.handle, object) : 0;
        if (handle == 0 && hr != S_OK && slot->params.size() > 1) {
            // A creation refused for its argument: 407 naming it, with the object's reason.
            const std::string key(slot->params[0].name);
            std::wstring why = AbortTextOf<I>(call);
            HideWorkingFolder(call, why);
            const std::string given =
                call.params.has_field(key) && call.params.at(key).is_string() ? call.params.at(key).as_string() : "";
            return ReplyFailure(call, kErrFatal,
                                GetRestErrorText(1, kErrFatal, call.interfaceName.c_str(), call.methodName.c_str()) +
                                    L" - " + sys::FromUtf8(key + ": refused, got '" + given + "'") +
                                    (why.empty() ? std::wstring() : L" - " + why));
        }
        if (handle == 0)
            return ReplyFailure(call, kErrCreateFailed, GetRestErrorText(1, kErrCreateFailed, kRequestInterface));
        value reply = value::object();
        reply[property.key] = value::number(static_cast<int64_t>(handle));
        SendReply(call.request, status_codes::OK, reply);
        return 200;
    }
    value converted = OutValue(out, args[last]);
    if (hr != S_OK) return ReplyCallFailure<I>(call, hr);
    value reply = value::object();
    reply[property.key] = converted;
    SendReply(call.request, status_codes::OK, reply);
    return 200;
}

// Error 414: no more managers for this client, or for the server.
int ReplyNoRoom(const Call& call, ManagerRoom room) {
    const KeptLimits& limits = call.host.Objects().Limits();
    const bool peer = room == ManagerRoom::kPeerFull;
    const std::string limit = std::to_string(peer ? limits.maxManagersPerPeer : limits.maxManagers);
    return ReplyFailure(call, kErrTooManyManagers,
                        GetRestErrorText(1, kErrTooManyManagers, kManagerInterface, limit.c_str(),
                                         peer ? "of this client" : "of the server"));
}

// A manager that cannot have its folder's live lock is not made: 404 with the
// reason, answered "503 Service Unavailable" (try again) when `busy`.
int ReplyNoLock(const Call& call, const char* reason, bool busy) {
    const std::wstring text = GetRestErrorText(1, kErrCreateFailed, "Rechnova") + L" - " + sys::FromUtf8(reason);
    if (!busy) return ReplyFailure(call, kErrCreateFailed, text);
    LogFailure(call, kErrCreateFailed, text);
    RestReply reply(503);
    reply.headers.Add("Retry-After", "1");
    reply.SetBody(SerializeReply(RestErrorJson(kErrCreateFailed, text)), "application/json");
    SendReply(call.request, std::move(reply));
    return 503;
}

// A manager that could not be made: the answer's addition saying why (it names
// no server folder), with the log's line naming the file. Before the registry
// names a core: no registry, or no core in it. After: the registry, the path it
// gives and the step that failed (`failedStep`, with the loader's or the
// engine's answer).
std::wstring WhyNoManager(const std::string& failedStep) {
    const std::string file = registry::FilePath();
    struct stat info {};
    const std::optional<std::wstring> clsid = registry::GetValue(L"Rechnova450.Rechnova\\CLSID");
    // A registry that is there but cannot be read: the log names the file and why.
    if (const std::string unread = registry::ReadProblem(); !clsid && !unread.empty()) {
        ModuleLog().WriteComment(0, "**** " + unread + " ($RECHNOVA_REGISTRY)");
        return L" - the server's class registry cannot be read whole: the server's administrator mends it (the "
               L"server's log says why)";
    }
    const char* why = ::stat(file.c_str(), &info) != 0 ? "the server finds no class registry"
                      : !clsid ? "the server's class registry names no core (Rechnova450.Rechnova)"
                               : nullptr;
    if (!why) {
        // The road activation takes: the library, else the program of a local server.
        std::optional<std::wstring> module = registry::GetValue(L"CLSID\\" + *clsid + L"\\InprocServer32");
        if (!module || module->empty()) module = registry::GetValue(L"CLSID\\" + *clsid + L"\\LocalServer32");
        const std::string path = module ? sys::ToUtf8(*module) : std::string();
        const std::string text = "the core registered in " + registry::PrintablePath(file) + " at " +
                                 (path.empty() ? std::string("(no path)") : registry::PrintablePath(path)) + " " +
                                 (failedStep.empty() ? std::string("could not make a manager: unknown reason") : failedStep);
        ModuleLog().WriteComment(0, "**** " + text + " ($RECHNOVA_REGISTRY)");
        return L" - " + sys::FromUtf8(text);
    }
    ModuleLog().WriteComment(0, std::string("**** ") + why + ": " + registry::PrintablePath(file) +
                                    " ($RECHNOVA_REGISTRY); register the engine with regsvr (the service's: before "
                                    "-install, which copies the registry)");
    return L" - " + sys::FromUtf8(why) + L": the server's administrator registers the engine with regsvr";
}

// The text of the thread's error info, when a call left one.
std::string ThreadErrorText() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return {};
    BSTR text = nullptr;
    info->GetDescription(&text);
    info->Release();
    return sys::ToUtf8(BstrToJson(text));
}

std::string HexStatus(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// A new core manager, made as every client makes one. Empty when it cannot be
// made; `failedStep` then says which step failed after the registry named a
// core (loading its library, its entry point, its factory, the object made).
ComPtr<IRechnova> CreateManager(std::string* failedStep) {
    failedStep->clear();
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(kManagerProgId, &clsid))) return {};
    ComPtr<IClassFactory> factory;
    SetErrorInfo(0, nullptr);  // no earlier call's text is taken for the loader's
    HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                                             CLSCTX_REMOTE_SERVER,
                                  nullptr, IID_IClassFactory, factory.put_void());
    if (FAILED(hr) || !factory) {
        // The loader's own text when it has one: no library, none loadable, no entry point.
        const std::string loader = ThreadErrorText();
        *failedStep = loader.find("has no entry point") != std::string::npos ? "loads but has no entry point DllGetClassObject"
                      : !loader.empty() ? "cannot be loaded: " + loader
                      : SUCCEEDED(hr)   ? "gives no class factory: its entry point DllGetClassObject answered " +
                                            HexStatus(hr) + " without one"
                                        : "gives no class factory: its entry point DllGetClassObject answered " + HexStatus(hr);
        return {};
    }
    ComPtr<IUnknown> unknown;
    SetErrorInfo(0, nullptr);
    hr = factory->CreateInstance(nullptr, IID_IUnknown, unknown.put_void());
    if (FAILED(hr) || !unknown) {
        // A local server's factory says why its program gave no manager (not started, ended).
        const std::string why = ThreadErrorText();
        *failedStep = !why.empty() ? "made no manager: " + why
                                   : "made no manager: its class factory answered " + HexStatus(hr);
        return {};
    }
    if (FAILED(OleRun(unknown.get()))) {
        *failedStep = "made a manager that does not run";
        return {};
    }
    ComPtr<IRechnova> manager = unknown.As<IRechnova>(IID_IRechnova);
    if (!manager) *failedStep = "made an object that is no manager (no IRechnova)";
    return manager;
}

template <class I>
int GetOn(const Call& call) {
    if constexpr (std::is_same_v<I, IRechnova>) {
        if (EqualsNoCase(call.methodName, kCreateManagerMethod)) {
            return Guarded(call, [&] {
                CKeptObjects& objects = call.host.Objects();
                const std::string peer = call.request.remote_address();
                ManagerRoom room = objects.RoomForManager(peer);
                if (room != ManagerRoom::kFree) return ReplyNoRoom(call, room);
                // The live lock of the manager's core folder is a descriptor kept for the
                // client: it counts under the server's cap like a connection.
                std::function<void()> lockSlot = call.host.HoldDescriptor(peer);
                if (!lockSlot) return ReplyNoLock(call, "the server's open files (connections, files, folder locks) are at their limit", true);
                // The core folder the new manager takes (its copies of the invoice) is
                // noted, so that it goes when the manager is released.
                sys::LiveFolderWatch folders;
                std::string failedStep;
                ComPtr<IRechnova> manager = CreateManager(&failedStep);
                if (manager && (folders.Taken().empty() || !folders.Missed().empty())) {
                    // A folder left unlocked would be taken for a dead one by every sweep:
                    // the manager is not kept, and its folder goes with it.
                    manager = ComPtr<IRechnova>();
                    for (const std::string& folder : folders.Missed()) sys::RemoveDeadFolder(folder);
                    for (const std::string& folder : folders.Taken()) sys::RemoveDeadFolder(folder);
                    lockSlot();
                    return ReplyNoLock(call, "its working folder could not be locked", false);
                }
                const std::string coreFolder = folders.Taken().empty() ? std::string() : folders.Taken().front();
                long handle = 0;
                if (!manager) lockSlot();
                if (!manager ||
                    objects.RegisterManager(peer, std::move(manager), &handle, &room, coreFolder, std::move(lockSlot)) != 0) {
                    if (room != ManagerRoom::kFree) return ReplyNoRoom(call, room);
                    ReplyFailure(call, kErrCreateFailed,
                                 GetRestErrorText(1, kErrCreateFailed, "Rechnova") + (manager ? L"" : WhyNoManager(failedStep)));
                    return static_cast<int>(kErrCreateFailed);
                }
                value reply = value::object();
                reply["pIRechnova"] = value::number(static_cast<int64_t>(handle));
                SendReply(call.request, status_codes::OK, reply);
                return 200;
            });
        }
    }
    const Property* property = FindProperty(kGetProperties, InterfaceName<I>::value, "Get", call.methodName);
    if (!property) {
        if (!IsPostMethod<I>(call.methodName)) return ReplyError(call, kErrUnknownMethod);
        // A method that a client sent with the wrong verb: the same text, and what to do.
        return ReplyFailure(call, kErrUnknownMethod,
                            GetRestErrorText(1, kErrUnknownMethod, call.interfaceName.c_str(), call.methodName.c_str()) +
                                PostOnlyHint());
    }
    return Guarded(call, [&] { return GetProperty<I>(call, *property); });
}

template <class I>
int PutProperty(const Call& call, const Property& property) {
    const Slot* slot = typeinfo::FindSlot(dispatch::InterfaceTraits<I>::Info(), property.name, SlotKind::PropPut);
    if (!slot || slot->params.size() != 1) throw std::logic_error("property setter missing from the type information");
    Arguments args(1);
    const Param& p = slot->params[0];
    Converted(property.key, p.base, call.params, [&] {
        if (p.base == BaseType::Double) {
            args[0].vt = VT_R8;
            args[0].dblVal = GetJsonDouble(property.key, call.params);
        } else {
            SetLong(args[0], p.base == BaseType::Enum ? GetJsonEnum(property.key, call.params)
                                                      : GetJsonLong(property.key, call.params));
        }
    });
    const HRESULT hr = InvokeOn<I>(call, *slot, args);
    if (hr != S_OK) return ReplyCallFailure<I>(call, hr);
    SendReply(call.request, status_codes::OK, value::null());
    return 200;
}

// The handle of a child that a manager's release names; only a child of that manager.
long ChildHandle(const Call& call, const char* key) {
    const long child = Converted(key, BaseType::Interface, call.params, [&] { return GetJsonHandle(key, call.params); });
    return call.host.Objects().ManagerOf(child) == call.handle ? child : 0;
}

// Whether a handle names a kept object of that kind.
bool IsKept(const Call& call, ObjectKind kind, long handle) {
    CKeptObjects& objects = call.host.Objects();
    switch (kind) {
        case ObjectKind::kManager: return static_cast<bool>(objects.Find<IRechnova>(handle));
        case ObjectKind::kRequest: return static_cast<bool>(objects.Find<IGeneralInvoiceRequest>(handle));
        case ObjectKind::kResult: return static_cast<bool>(objects.Find<IGeneralInvoiceResult>(handle));
        case ObjectKind::kServiceInput: return static_cast<bool>(objects.Find<IServiceExInput>(handle));
        case ObjectKind::kAddress: return static_cast<bool>(objects.Find<IAddress>(handle));
        case ObjectKind::kNone: break;
    }
    return false;
}

// Releases the object and what it created; only an object of the kind that the
// method names, so that a handle of another kind never takes its owner with it.
int PutRelease(const Call& call, ObjectKind kind, long handle) {
    if (handle != 0 && IsKept(call, kind, handle))
        call.host.Objects().DestructInstance(InterfaceOfKind(kind), handle);
    SendReply(call.request, status_codes::OK, value::null());
    return 200;
}

template <class I>
int PutOn(const Call& call) {
    constexpr ObjectKind own = KeptKind<I>::value;
    // The releases: "PutDestruct" and the interface name of the object without its "I".
    if (call.methodName.size() > 11 && EqualsNoCase(std::string_view(call.methodName).substr(0, 11), "PutDestruct")) {
        const std::string named = "I" + call.methodName.substr(11);
        const ObjectKind kind = KindOfInterface(named);
        if (kind == own) return Guarded(call, [&] { return PutRelease(call, kind, call.handle); });
        if (own == ObjectKind::kManager && (kind == ObjectKind::kRequest || kind == ObjectKind::kResult))
            return Guarded(call, [&] {
                return PutRelease(call, kind, ChildHandle(call, kind == ObjectKind::kRequest
                                                                    ? "pIGeneralInvoiceRequest"
                                                                    : "pIGeneralInvoiceResult"));
            });
        if (own == ObjectKind::kRequest && (kind == ObjectKind::kAddress || kind == ObjectKind::kServiceInput))
            // The handle rule has given the child's handle (lAddress or addr).
            return Guarded(call, [&] { return PutRelease(call, kind, call.handle); });
    }
    const Property* property = FindProperty(kPutProperties, InterfaceName<I>::value, "Put", call.methodName);
    if (!property) return ReplyError(call, kErrUnknownMethod);
    return Guarded(call, [&] { return PutProperty<I>(call, *property); });
}

// Runs `Body<I>` for the interface of the path; the unknown-interface reply otherwise.
// A name of the path as a client may send it: well-formed UTF-8 without NUL.
bool IsDecodableName(const std::string& name) {
    return name.find('\0') == std::string::npos && IsWellFormedUtf8(name);
}

// The name for the log line: control characters and bytes beyond ASCII as %XX.
std::string PrintableName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x7f) {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

template <template <class> class Body>
int ForInterface(const Call& call) {
    if (!IsDecodableName(call.interfaceName) || !IsDecodableName(call.methodName)) {
        // A name with NUL or bytes that are no UTF-8 would be matched or shown cut.
        const std::wstring text = GetRestErrorText(1, kErrJsonUndecodable);
        const std::string shown = PrintableName(call.methodName);
        LogFailure(Call{call.host, call.interfaceName, shown, call.handle, call.params, call.request},
                   kErrJsonUndecodable, text);
        SendReply(call.request, status_codes::BadRequest, RestErrorJson(kErrJsonUndecodable, text));
        return kErrJsonUndecodable;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int status = 0;
    switch (KindOfInterface(call.interfaceName)) {
        case ObjectKind::kManager: status = Body<IRechnova>::Run(call); break;
        case ObjectKind::kRequest: status = Body<IGeneralInvoiceRequest>::Run(call); break;
        case ObjectKind::kAddress: status = Body<IAddress>::Run(call); break;
        case ObjectKind::kServiceInput: status = Body<IServiceExInput>::Run(call); break;
        case ObjectKind::kResult: status = Body<IGeneralInvoiceResult>::Run(call); break;
        case ObjectKind::kNone: {
            const std::wstring text = GetRestErrorText(1, kErrUnknownMethod, call.interfaceName.c_str(),
                                                       call.methodName.c_str());
            SendReply(call.request, status_codes::BadRequest, RestErrorJson(kErrUnknownMethod, text));
            char head[64];
            std::snprintf(head, sizeof head, "err=%d - ", static_cast<int>(kErrUnknownMethod));
            ModuleLog().WriteComment(0, head + sys::ToUtf8(text));
            status = kErrUnknownMethod;
            break;
        }
    }
    CoUninitialize();
    return status;
}

template <class I> struct GetBody { static int Run(const Call& call) { return GetOn<I>(call); } };
template <class I> struct PostBody { static int Run(const Call& call) { return PostOn<I>(call); } };
template <class I> struct PutBody { static int Run(const Call& call) { return PutOn<I>(call); } };

}  // namespace

// ------------------------------------------------------------ address as JSON

std::wstring ComposePhone(const std::wstring& number, const std::wstring& localCode,
                          const std::wstring& internationalCode, const std::wstring& extension) {
    std::wstring text = internationalCode + L" " + localCode + L" " + number + L" " + extension;
    const size_t first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos) return {};
    text = text.substr(first, text.find_last_not_of(L" \t\r\n") - first + 1);
    for (size_t at; (at = text.find(L"  ")) != std::wstring::npos;) text.erase(at, 1);
    return text;
}

value AddressToJson(IAddress* address) {
    auto check = [](HRESULT hr) {
        if (FAILED(hr)) throw std::runtime_error("address getter failed");
    };
    auto text = [](BSTR& b) { return value::string(sys::ToUtf8(BstrToJson(b))); };
    value json = value::object();
    VARIANT_BOOL ok = VARIANT_FALSE;
    AddressType type = enAddressUndefined;
    check(address->get_Type(&type));
    BSTR t[6] = {};
    if (type == enAddressCompany) {
        check(address->GetCompany(&t[0], &t[1], &t[2], &ok));
        json["pbIsPrivateAddress"] = value::boolean(false);
        json["pbstrCompanyName"] = text(t[0]);
        json["pbstrDepartment"] = text(t[1]);
        json["pbstrSubaddressing"] = text(t[2]);
    } else {
        json["pbIsPrivateAddress"] = value::boolean(true);
        json["pbstrCompanyName"] = value::string("");
        json["pbstrDepartment"] = value::string("");
    }
    if (type == enAddressPerson) {
        check(address->GetPerson(&t[0], &t[1], &t[2], &t[3], &t[4], &ok));
        json["pbstrFamilyname"] = text(t[0]);
        json["pbstrGivenname"] = text(t[1]);
        json["pbstrSalutation"] = text(t[2]);
        json["pbstrTitle"] = text(t[3]);
        json["pbstrSubaddressing"] = text(t[4]);
    } else {
        for (const char* key : {"pbstrSalutation", "pbstrTitle", "pbstrFamilyname", "pbstrGivenname"})
            json[key] = value::string("");
    }
    check(address->GetPostal(&t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &ok));
    const char* postal[] = {"pbstrStreet", "pbstrPoBox", "pbstrZip", "pbstrCity", "pbstrStateCode", "pbstrCountryCode"};
    for (int i = 0; i < 6; ++i) json[postal[i]] = text(t[i]);

    auto phone = [&](BSTR* p) {
        std::wstring parts[4];
        for (int i = 0; i < 4; ++i) parts[i] = BstrToJson(p[i]);
        return ComposePhone(parts[0], parts[1], parts[2], parts[3]);
    };
    HRESULT hr = address->GetFirstPhone(&t[0], &t[1], &t[2], &t[3], &ok);
    for (int count = 1; hr == S_OK && ok == VARIANT_TRUE; ++count) {
        const std::wstring composed = phone(t);
        if (count <= 3) json["pbstrPhone" + std::to_string(count)] = value::string(sys::ToUtf8(composed));
        hr = address->GetNextPhone(&t[0], &t[1], &t[2], &t[3], &ok);
    }
    phone(t);  // frees the texts of the call that ended the list
    check(hr);
    check(address->GetFax(&t[0], &t[1], &t[2], &t[3], &ok));
    json["pbstrFax"] = value::string(sys::ToUtf8(phone(t)));
    check(address->GetOnline(&t[0], &t[1], &ok));
    json["pbstrEMail"] = text(t[0]);
    json["pbstrUrl"] = text(t[1]);
    return json;
}

// ------------------------------------------------------------ print template

namespace {

// What the server does with an argument of a client's template.
enum class ArgUse { kKeep, kDrop, kRefuse };

bool IsWebStamp(const std::wstring& key) { return AsciiUpper(key).rfind(L"WEBSTAMP", 0) == 0; }

// Keys whose value names an image file that the form loads.
bool NamesFile(const std::wstring& key) {
    const std::wstring upper = AsciiUpper(key);
    if (IsWebStamp(key) || upper.rfind(L"ESRQR_", 0) == 0) return true;
    return upper == L"LOGO" || upper == L"DATAMATRIX" || upper == L"ESR_GEOMETRY";
}

// Output options give way to the server's own; settings of the template language
// and file names with a path are refused; every other argument is kept as written.
ArgUse PrintArgUse(const print::PrintArg& arg) {
    if (print::IsOutputOption(arg.key)) return ArgUse::kDrop;
    if (arg.key.empty()) return ArgUse::kRefuse;
    for (const wchar_t* setting : {L"INIPATH", L"PRINTLANGUAGE"})
        if (AsciiContainsNoCase(arg.key, setting) || AsciiContainsNoCase(arg.value, setting)) return ArgUse::kRefuse;
    if (NamesFile(arg.key) && !IsWebStamp(arg.key) && arg.value.find_first_of(L"/\\") != std::wstring::npos)
        return ArgUse::kRefuse;
    return ArgUse::kKeep;
}

// A form file named by its path: cut from the "=" in front of ".vps" (or from
// the start when none stands there) through ".vps"; the default form prints.
std::wstring CutFormPath(const std::wstring& text) {
    const size_t vps = AsciiUpper(text).find(L".VPS");
    if (vps == std::wstring::npos || vps == 0) return text;
    const size_t equals = text.rfind(L'=', vps);
    const size_t from = equals == std::wstring::npos ? 0 : equals;
    return text.substr(0, from) + text.substr(vps + 4);
}

// A value in the argument text: the characters that the template language reads
// escaped.
std::wstring EscapePrintValue(const std::wstring& value) {
    std::wstring out;
    for (wchar_t c : value) {
        if (c == L'(' || c == L')' || c == L';') out += L'\\';
        out += c;
    }
    return out;
}

// An "=" outside the argument list: the core would take the text after it for a
// form file when such a file exists, so its answer would tell which files exist.
bool HasEqualsOutsideArguments(const std::wstring& text) {
    const size_t open = text.find(L'(');
    const size_t close = text.rfind(L')');
    if (open == std::wstring::npos || close == std::wstring::npos || close < open)
        return text.find(L'=') != std::wstring::npos;
    return text.find(L'=') < open || text.find(L'=', close) != std::wstring::npos;
}

// The marks that the core's parser puts in place of escaped characters.
bool HoldsReservedMarks(const std::wstring& text) {
    for (const wchar_t* mark : {L"@@@", L"###", L"&&&", L"~~~"})
        if (text.find(mark) != std::wstring::npos) return true;
    return false;
}

// The template's parts as the core's Print reads them: its language, then the
// rest. `why`: the parser's own text when it refuses.
bool ReadPrintTemplate(const std::wstring& text, int* language, print::PrintTemplateParts* parts,
                       std::string* why = nullptr) {
    std::wstring rest = text;
    *language = print::ApplyPrintLanguage(0, &rest);
    if (HasEqualsOutsideArguments(rest)) {
        if (why) *why = "an '=' stands outside its argument list";
        return false;
    }
    return print::SplitPrintTemplate(rest, parts, [&](const std::string& line, int) {
        // "***<tag>: [what] is unknown [value]": the text after the tag.
        const size_t colon = line.find(": ");
        if (why && why->empty()) *why = colon == std::string::npos ? line : line.substr(colon + 2);
    });
}

// A web stamp's file by its name alone (the core looks it up among its own files);
// false when no name is left.
bool CutToBaseName(std::wstring& value) {
    const size_t slash = value.find_last_of(L"/\\");
    if (slash != std::wstring::npos) value.erase(0, slash + 1);
    return !value.empty() && value != L"." && value != L"..";
}

}  // namespace

std::string PrintTemplateForServer(const std::string& clientTemplate, const std::string& pdfPath,
                                   std::string* refused, std::string* why) {
    if (refused) refused->clear();
    std::string reason;
    struct Tell {
        std::string* why;
        std::string& reason;
        ~Tell() {
            if (why) *why = reason.empty() ? "it cannot be read as one form with its arguments" : reason;
        }
    } tell{why, reason};
    int language = 0;
    print::PrintTemplateParts parts;
    const std::wstring client = sys::FromUtf8(clientTemplate);
    if (HoldsReservedMarks(client)) {
        reason = "it holds one of the marks @@@, ###, &&& or ~~~";
        return {};
    }
    if (!ReadPrintTemplate(CutFormPath(client), &language, &parts, &reason)) return {};
    const std::wstring pdf = sys::FromUtf8(pdfPath);
    std::wstring args;
    static const wchar_t* const kLanguages[] = {L"DE", L"FR", L"IT"};
    if (language >= 1 && language <= 3) args += std::wstring(L"PRINTLANGUAGE=") + kLanguages[language - 1] + L";";
    args += L"PDF_NOPRINT=" + pdf + L";";
    for (print::PrintArg arg : print::SplitPrintArgs(parts.argText, [](const std::string&, int) {})) {
        const ArgUse use = PrintArgUse(arg);
        const bool pathGiven = arg.value.find_first_of(L"/\\") != std::wstring::npos;
        if (use == ArgUse::kRefuse || (IsWebStamp(arg.key) && pathGiven && !CutToBaseName(arg.value))) {
            if (refused) *refused = sys::ToUtf8(arg.key);
            reason = arg.key.empty() ? "an argument has no key"
                                     : "its argument " + sys::ToUtf8(arg.key) +
                                           " is not taken here (a setting of the template language, or an image "
                                           "file given with a path)";
            return {};
        }
        if (use == ArgUse::kKeep) args += EscapePrintValue(arg.key) + L"=" + EscapePrintValue(arg.value) + L";";
    }
    const std::wstring rebuilt = parts.key + L"(" + args + L")";

    // What the core will read of it: the same form, no form file or folder, and the
    // server's PDF file as the one output of every job.
    int checkLanguage = 0;
    print::PrintTemplateParts check;
    if (!ReadPrintTemplate(rebuilt, &checkLanguage, &check) || check.key != parts.key || !check.formFile.empty() ||
        !check.iniFolder.empty() || checkLanguage != language)
        return {};
    int outputs = 0;
    for (const print::PrintArg& arg : print::SplitPrintArgs(check.argText, [](const std::string&, int) {})) {
        if (!print::IsOutputOption(arg.key)) continue;
        if (AsciiUpper(arg.key) != L"PDF_NOPRINT" || arg.value != pdf) return {};
        ++outputs;
    }
    if (outputs != 1) return {};
    tell.why = nullptr;
    return sys::ToUtf8(rebuilt);
}

std::string UnknownFormForServer(const std::string& clientTemplate) {
    const std::wstring client = sys::FromUtf8(clientTemplate);
    if (HoldsReservedMarks(client)) return {};
    int language = 0;
    print::PrintTemplateParts parts;
    const std::wstring cut = CutFormPath(client);
    if (ReadPrintTemplate(cut, &language, &parts) || HasEqualsOutsideArguments(cut) || parts.key.empty()) return {};
    // The name as the client wrote it (its case, its escapes), so that the core names it as in
    // process; read again it is the same unknown form and nothing else.
    int again = 0;
    print::PrintTemplateParts check;
    if (ReadPrintTemplate(parts.keyAsWritten, &again, &check) || again != 0 || check.key != parts.key ||
        !check.formFile.empty() || !check.iniFolder.empty() || !check.argText.empty())
        return {};
    // Only a name goes on: it begins with a letter or digit and holds none of the template's own
    // signs but escaped; what is left of a template that broke out of its clause (")") stays refused.
    const std::wstring& name = parts.keyAsWritten;
    if (name.empty() || !std::iswalnum(static_cast<wint_t>(name.front()))) return {};
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == L'\\') {
            ++i;
            continue;
        }
        if (std::wcschr(L"();,=", name[i])) return {};
    }
    return sys::ToUtf8(parts.keyAsWritten);
}

// ------------------------------------------------------------ the dispatchers

int CMethodDispatch::dispatch_get(CDispatchHost& host, std::string& interfaceName, std::string& methodName,
                                  long handle, value& params, const RestRequest& request) {
    return ForInterface<GetBody>(Call{host, interfaceName, methodName, handle, params, request});
}

int CMethodDispatch::dispatch_post(CDispatchHost& host, std::string& interfaceName, std::string& methodName,
                                   long handle, value& params, const RestRequest& request) {
    return ForInterface<PostBody>(Call{host, interfaceName, methodName, handle, params, request});
}

int CMethodDispatch::dispatch_put(CDispatchHost& host, std::string& interfaceName, std::string& methodName,
                                  long handle, value& params, const RestRequest& request) {
    return ForInterface<PutBody>(Call{host, interfaceName, methodName, handle, params, request});
}

bool CMethodDispatch::IsPropertyGet(const std::string& interfaceName, const std::string& methodName) const {
    for (const Property& property : kGetProperties)
        if (EqualsNoCase(interfaceName, property.interfaceName) && NamesProperty(methodName, "Get", property.name))
            return true;
    return false;
}

}  // namespace rechnova::rest
