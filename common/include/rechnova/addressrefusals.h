// IAddressRefusals: the calls an address object of this system refused, asked for by QueryInterface
// when the core reads an address a setter is given, so that a part a refused call would have given
// is named by that call. The core's address object answers it; the out-of-process server's address
// object answers it with the core address behind it. The interface is not in the type library: no
// client's own address answers it, and it never crosses a process boundary (the marshaller knows
// no proxy for it).
#pragma once

#include <rechnova/com.h>

// {C678ED34-5F45-4C6D-91FA-4BA594622F09}
inline constexpr IID IID_IAddressRefusals = {0xC678ED34, 0x5F45, 0x4C6D,
                                             {0x91, 0xFA, 0x4B, 0xA5, 0x94, 0x62, 0x2F, 0x09}};

struct IAddressRefusals : public IUnknown {
    // The refused call that would have given the name and the one that would have given the
    // postal parts, each "<method>(<argument>)", an empty text where none stands refused.
    virtual HRESULT GetRefusedCalls(BSTR* pbstrName, BSTR* pbstrPostal) = 0;
};
