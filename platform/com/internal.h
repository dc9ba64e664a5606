// Helpers shared by the COM substitute's sources; not part of the public headers.
#pragma once

#include <rechnova/com.h>
#include <rechnova/textconv.h>

#include <string>

namespace rechnova::detail {

// ASCII case folding, enough for registry keys, ProgIDs and GUID texts.
inline wchar_t FoldCase(wchar_t c) { return (c >= L'A' && c <= L'Z') ? wchar_t(c - L'A' + L'a') : c; }
bool EqualNoCase(const std::wstring& a, const std::wstring& b);
std::wstring LowerCase(std::wstring text);

// Replaces the calling thread's error info with a new record (source, description, guid).
void SetThreadError(const std::wstring& source, const std::wstring& description, REFGUID guid);

// A look-up in the class registry that found nothing answers `hr`, and the thread's error info
// (under `source`) names the file and why: it was not read (it cannot be, or its path is
// relative) or skipped lines it does not understand (registry::ReadProblem); it does not exist;
// or it holds no `missing` (the keys looked for). Each with what to do.
HRESULT RegistryMiss(HRESULT hr, const wchar_t* source, const std::string& missing);

// The class object registered by this process for clsid and any of the contexts, with a reference; or null.
IUnknown* FindRegisteredClassObject(REFCLSID clsid, DWORD context);

// A local server's socket for a class object registered with CLSCTX_LOCAL_SERVER
// (rpc.cpp): opened at registration, closed at revocation.
HRESULT OpenLocalServer(REFCLSID clsid, DWORD cookie);
void CloseLocalServer(DWORD cookie);

}  // namespace rechnova::detail
