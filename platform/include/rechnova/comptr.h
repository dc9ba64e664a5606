// An owning interface pointer: copies add a reference, destruction releases it.
//
//   rechnova::ComPtr<IWidget> widget;
//   HRESULT hr = factory->CreateInstance(nullptr, IID_IWidget, widget.put_void());
//   auto dispatch = widget.As<IDispatch>(IID_IDispatch);
//
// Constructing from a raw pointer (or attach) takes over one reference the caller
// already owns; Retain adds one. detach hands the reference back to the caller.
#pragma once

#include <rechnova/com.h>

#include <utility>

namespace rechnova {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes over one reference.
    explicit ComPtr(T* p) : m_p(p) {}
    ComPtr(const ComPtr& other) : m_p(other.m_p) {
        if (m_p) m_p->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~ComPtr() { reset(); }

    // A pointer that adds its own reference to p.
    static ComPtr Retain(T* p) {
        if (p) p->AddRef();
        return ComPtr(p);
    }

    // Releases the current reference and takes over the caller's reference to p.
    void attach(T* p) {
        reset();
        m_p = p;
    }
    // Hands the reference to the caller, who releases it; the pointer is empty after.
    [[nodiscard]] T* detach() noexcept { return std::exchange(m_p, nullptr); }

    void reset() {
        if (m_p) std::exchange(m_p, nullptr)->Release();
    }
    T* get() const { return m_p; }
    // Passes as the raw pointer (borrowed, no reference added), as ATL's does.
    operator T*() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }

    // The place for an [out] interface pointer; releases the current one first.
    T** put() {
        reset();
        return &m_p;
    }
    T** operator&() { return put(); }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    // Hands an added reference to an [out] parameter (null stays null); U is T
    // or an interface T derives from.
    template <class U>
    void CopyTo(U** pp) const {
        if (!pp) return;
        *pp = m_p;
        if (m_p) m_p->AddRef();
    }

    // QueryInterface for another interface; empty when refused.
    template <class U>
    ComPtr<U> As(REFIID iid) const {
        ComPtr<U> other;
        if (m_p) m_p->QueryInterface(iid, other.put_void());
        return other;
    }

private:
    T* m_p = nullptr;
};

}  // namespace rechnova
