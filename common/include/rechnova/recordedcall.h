// One call on a stand-in component, as the generated recorder bases
// (idlc --recorder, rechnova::recorder::<Interface>Recorder) hand it over:
// the interface and member names, the [in] values in declaration order
// (written as replay values: long, enumeration and VARIANT_BOOL as Long,
// double and DATE as Double, BSTR as Text, interface pointers as Pointer) and
// the places of the [out] values, which the stand-in fills.
#pragma once

#include <rechnova/com.h>
#include <rechnova/replayline.h>

#include <span>
#include <string_view>

namespace rechnova {

// The place of one [out] value; a null place means the caller passed none.
struct RecordedOut {
    enum class Kind { Long, Double, Text, Flag, Status, Interface };
    Kind kind = Kind::Long;
    void* place = nullptr;
    const IID* iid = nullptr;  // Interface: the interface the caller asks for

    static RecordedOut Long(LONG* p) { return {Kind::Long, p, nullptr}; }
    static RecordedOut Double(double* p) { return {Kind::Double, p, nullptr}; }
    static RecordedOut Text(BSTR* p) { return {Kind::Text, p, nullptr}; }
    static RecordedOut Flag(VARIANT_BOOL* p) { return {Kind::Flag, p, nullptr}; }
    // The [out,retval] status of a method.
    static RecordedOut Status(VARIANT_BOOL* p) { return {Kind::Status, p, nullptr}; }
    static RecordedOut Interface(void** p, const IID* iid) { return {Kind::Interface, p, iid}; }
};

struct RecordedCall {
    std::wstring_view itf;     // "IGeneralInvoiceRequest430"
    std::wstring_view member;  // "SetLaw", "get_CreateAddress", "put_Modus"
    std::span<const ReplayValue> in;
    std::span<const RecordedOut> out;
};

}  // namespace rechnova
