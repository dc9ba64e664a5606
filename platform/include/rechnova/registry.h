// The class registry: a file in place of the Windows registry's class keys.
//
// The file is $RECHNOVA_REGISTRY (default ~/.config/rechnova/registry); when
// that path is a folder, the file "registry" inside it. Keys are paths such as
// "CLSID\{GUID}\InprocServer32", compared without case; each key holds named
// text values and a default value (name ""). Creating a key creates its
// parents. Every change is one atomic replacement of the file (a new copy
// without a name until it is whole, then "<file>.new", then a rename) under an
// exclusive lock on "<file>.lock", so concurrent processes neither lose changes
// nor see half a file; a writer killed on the way leaves no copy, or
// "<file>.new", which the next writer replaces. A registration is one change
// (Changes): a reader sees the old entries or the new ones, and a writer that
// is interrupted leaves the old.
//
// The file is a regular file of at most 16 MiB, or missing: readers and
// writers open it without waiting and refuse anything else (a FIFO, a socket,
// a device), a writer before it takes the lock, naming the file and what it
// is; nothing is put beside it or in its place.
//
// Writing: a writer changes only a file it has read whole. A line that is
// neither empty, a comment (";" or "#"), a key ("[path]") nor a well-formed
// value of a key (each backslash starting one of the escapes the format
// writes), a line end other than the first line's, or bytes that are not
// UTF-8, refuse the change with a text naming the file and the line; comments
// are kept (those of a deleted key before the key after it), and the lines end
// as the first line does (LF or CR LF). A file with more than one name (hard
// link) is refused: a new copy in its place would part them. The file written is the
// one the path resolves to (links followed; the temporary file beside it),
// with its mode and owner; a file without write permission is refused. A new
// file is 0600, new folders 0700. Every failure sets the thread's error info
// to a text naming the file and the system's reason of the step that failed.
// Readers and writers read lines by one grammar: blanks before a line, around
// "=" and after a key or value carry nothing, a comment may follow a key or a
// value, and a byte-order mark, lines of blanks and every line a change does
// not touch are written back as they stood. What a writer refuses a reader
// skips and names (ReadProblem); other bytes read as U+FFFD. A change that
// would make the file larger than the 16 MiB the readers read is refused, the
// file left as it was. The path is absolute: a relative one is refused by
// writers and named by readers.
//
// Reading: the process keeps the file as last read and reads and parses it
// again only when it changed (another inode, size, modification or change
// time, or it was modified within the file system's time granularity of the
// last read) or when this process changed it; a look-up, also one that finds
// nothing, costs one stat of the file otherwise.
#pragma once

#include <rechnova/com.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rechnova::registry {

// The registry file in use (resolved from the environment on each call).
std::string FilePath();

// A module's file name (the bytes the system gives) as the registry's text: its
// UTF-8 decoded, byte for byte. Every writer of a server's path (a library's
// DllRegisterServer, the server program's /RegServer) takes the value from
// here. A name that is not well-formed UTF-8 has no such value (decoding it
// would store U+FFFD for its bytes, a path that names no file): nothing, and
// `error`, when given, says so naming the path as PrintablePath writes it.
std::optional<std::wstring> ModulePathValue(const std::string& path, std::string* error = nullptr);
// The bytes for a message: well-formed UTF-8 as it is, every other byte and
// the bytes of control characters (C0, DEL, C1) as \xNN.
std::string PrintablePath(std::string_view bytes);

// Why a look-up may miss what the registry was meant to hold: the file exists but cannot be
// read (what it is: a FIFO, a socket, a device, a folder; more than 16 MiB; the system's reason),
// its path is relative, or it holds lines that are not understood, which a look-up skips (the
// first few named with what in them is not understood). A text naming the file; empty when the
// file was read whole or is missing. Every reader that reports a failed look-up says this.
std::string ReadProblem();

// S_OK; E_INVALIDARG for an empty key or name path segment; REGDB_E_READREGDB when the file
// cannot be read whole, REGDB_E_WRITEREGDB when it cannot be written (both with error info).
HRESULT CreateKey(const std::wstring& key);
HRESULT SetValue(const std::wstring& key, const std::wstring& name, const std::wstring& value);
// Removes the key with its subkeys and values; S_FALSE when there was no such key.
HRESULT DeleteTree(const std::wstring& key);

// The value, or nothing when the key or value is missing or the file unreadable.
std::optional<std::wstring> GetValue(const std::wstring& key, const std::wstring& name = L"");
// The path a key's default value names (a server's library or program, a type library): only an
// absolute one is taken. Nothing when the key or its value is missing or empty (`why` empty), or
// when the value is no absolute path, which a client would take from its working folder (`why`
// names the registry file, the key and the value, and what to do).
std::optional<std::wstring> GetPathValue(const std::wstring& key, std::string* why);
bool KeyExists(const std::wstring& key);
// The names of the key's direct subkeys as first written (the root keys for an empty key).
std::vector<std::wstring> SubKeys(const std::wstring& key);

// ---------------------------------------------------------------- registration helpers
// A class served by a library. LocalServer32 and AppID keys of program servers
// are written with SetValue.
struct ClassRegistration {
    CLSID clsid = GUID_NULL;
    std::wstring description;     // "Rechnova Class"
    std::wstring progId;          // "Rechnova450.Rechnova.1"; empty: no ProgID keys, not Programmable
    std::wstring viProgId;        // version-independent "Rechnova450.Rechnova"; may be empty
    std::wstring modulePath;      // absolute path of the library
    std::wstring threadingModel = L"Apartment";
    GUID libid = GUID_NULL;       // TypeLib value unless GUID_NULL
};

// Changes of the registry made as one replacement of the file: a reader sees all of
// them or none. The steps apply in their order.
class Changes {
public:
    Changes& CreateKey(const std::wstring& key);
    Changes& SetValue(const std::wstring& key, const std::wstring& name, const std::wstring& value);
    Changes& DeleteTree(const std::wstring& key);
    // The steps of the functions of the same names below.
    Changes& RegisterInprocClass(const ClassRegistration& reg);
    Changes& UnregisterInprocClass(const ClassRegistration& reg);
    Changes& RegisterTypeLib(REFGUID libid, const std::wstring& version, const std::wstring& helpString,
                             const std::wstring& path);
    Changes& UnregisterTypeLib(REFGUID libid, const std::wstring& version);

    // S_OK; S_FALSE when no step changed anything (nothing written); E_INVALIDARG when a step
    // names no valid key (nothing written); the failures of CreateKey.
    HRESULT Apply() const;

    struct Step {
        enum Kind { Create, Set, Delete, DeleteWhenEmpty } kind;
        std::wstring key, name, value;
    };

private:
    Changes& Add(Step::Kind kind, const std::wstring& key, const std::wstring& name = {},
                 const std::wstring& value = {});
    std::vector<Step> m_steps;
    bool m_invalid = false;
};

// Writes, replacing an earlier CLSID\{clsid} tree:
//   CLSID\{clsid}                               = description
//   CLSID\{clsid}\ProgID                        = progId
//   CLSID\{clsid}\VersionIndependentProgID      = viProgId
//   CLSID\{clsid}\Programmable                  (key only)
//   CLSID\{clsid}\InprocServer32                = modulePath, ThreadingModel = threadingModel
//   CLSID\{clsid}\TypeLib                       = {libid}
//   <progId>                                    = description, \CLSID = {clsid}
//   <viProgId>                                  = description, \CLSID = {clsid}, \CurVer = progId
// all in one change.
HRESULT RegisterInprocClass(const ClassRegistration& reg);
// Removes CLSID\{clsid}, <progId> and <viProgId> (the CLSID key itself stays).
HRESULT UnregisterInprocClass(const ClassRegistration& reg);

// TypeLib\{libid}\<version> = helpString, TypeLib\{libid}\<version>\0\linux64 = path.
HRESULT RegisterTypeLib(REFGUID libid, const std::wstring& version, const std::wstring& helpString,
                        const std::wstring& path);
// Removes TypeLib\{libid}\<version>, and TypeLib\{libid} when no other version is left.
HRESULT UnregisterTypeLib(REFGUID libid, const std::wstring& version);

}  // namespace rechnova::registry
