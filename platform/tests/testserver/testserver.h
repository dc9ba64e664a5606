// The test server library's interface and identifiers, shared by the library
// and the tests that activate it.
#pragma once

#include <rechnova/com.h>

struct IWidget : public IDispatch {
    // Sum of a and b.
    virtual HRESULT Add(LONG a, LONG b, LONG* plSum) = 0;
    // The number of Widget objects alive in the library.
    virtual HRESULT get_Count(LONG* plCount) = 0;
};

// Creatable as "RechnovaTest.Widget.1" / "RechnovaTest.Widget".
constexpr CLSID CLSID_Widget = {0x5B0C7A41, 0x2E4D, 0x4F8A, {0x9C, 0x11, 0x3A, 0x6E, 0x52, 0x01, 0xB7, 0x10}};
// Registered, not creatable.
constexpr CLSID CLSID_Gadget = {0x5B0C7A41, 0x2E4D, 0x4F8A, {0x9C, 0x11, 0x3A, 0x6E, 0x52, 0x01, 0xB7, 0x11}};
constexpr IID IID_IWidget = {0x5B0C7A41, 0x2E4D, 0x4F8A, {0x9C, 0x11, 0x3A, 0x6E, 0x52, 0x01, 0xB7, 0x20}};
constexpr GUID LIBID_RechnovaTest = {0x5B0C7A41, 0x2E4D, 0x4F8A, {0x9C, 0x11, 0x3A, 0x6E, 0x52, 0x01, 0xB7, 0x30}};
