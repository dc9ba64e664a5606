// What every example shares: text arguments, objects released when they go, and the
// refusal check that asks the object called for its reason.
#pragma once

#include <rechnova/com.h>
#include <rechnova/Rechnova450.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace example {

struct T {  // a text argument, freed after the call
    BSTR s;
    T(const wchar_t* text) : s(SysAllocString(text)) {}
    T(const std::string& text) : s(SysAllocString(std::wstring(text.begin(), text.end()).c_str())) {}  // ASCII
    T(const T&) = delete;
    T& operator=(const T&) = delete;
    ~T() { SysFreeString(s); }
    operator BSTR() const { return s; }
};

// An object the engine hands out (a manager, request, result or address), released when the
// holder goes. Every address and result keeps its manager alive: a manager's memory and working
// folder are given back only once all of them are released.
template <class I>
class Held {
public:
    Held() = default;
    explicit Held(I* object) : p_(object) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held(Held&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~Held() { reset(); }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    I** put() {  // for an out-parameter: what it held is released first
        reset();
        return &p_;
    }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    operator I*() const { return p_; }

private:
    I* p_ = nullptr;
};

// Stops with the engine's reason when a call was refused. The reason is kept by the object
// called (the manager, the request, the result or the address), so that object is asked.
template <class Object>
void Check(const char* step, HRESULT hr, const VARIANT_BOOL& ok, Object* called) {  // ok: read after the call
    if (hr == S_OK && ok == VARIANT_TRUE) return;
    BSTR why = nullptr;
    VARIANT_BOOL ignored = VARIANT_FALSE;
    if (called) called->GetAbortInfo(&why, &ignored);
    std::fprintf(stderr, "%s: HRESULT %d, %ls\n", step, int(hr), why ? why : L"");
    SysFreeString(why);
    std::exit(1);
}

// A property get (it answers no status of its own): stops as Check does unless it filled the
// holder (read here, after the call: an argument would be read in no fixed order).
template <class I, class Object>
void Got(const char* step, HRESULT hr, const Held<I>& object, Object* called) {
    const VARIANT_BOOL ok = hr == S_OK && object.get() ? VARIANT_TRUE : VARIANT_FALSE;
    Check(step, hr, ok, called);
}

// A new in-process manager, or the program ends saying the engine is not registered.
inline Held<IRechnova> NewManager() {
    CLSID clsid{};
    IRechnova* manager = nullptr;
    if (CLSIDFromProgID(L"Rechnova450.Rechnova", &clsid) != S_OK) {
        std::fprintf(stderr, "Rechnova450.Rechnova is not registered (regsvr registers it)\n");
        std::exit(1);
    }
    const HRESULT made =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRechnova, reinterpret_cast<void**>(&manager));
    if (made != S_OK) {
        // Registered, but the library the registry names could not be loaded (moved, removed, unreadable).
        std::fprintf(stderr,
                     "Rechnova450.Rechnova is registered but cannot be loaded (0x%08X): the library the class registry "
                     "names is missing or unreadable; register the installed one with regsvr\n",
                     static_cast<unsigned>(made));
        std::exit(1);
    }
    return Held<IRechnova>(manager);
}

inline std::string Env(const char* name) { return std::getenv(name) ? std::getenv(name) : ""; }

}  // namespace example
