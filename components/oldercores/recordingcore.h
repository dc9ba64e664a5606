// The recording stand-in of the older cores 4.40, 4.30 and 4.10: a component
// of ours that implements their interfaces (oldercores.idl) for tests.
//
// Each manager (RecordingCore440/430/410) starts one journal that it shares
// with every object it hands out (its request, and the request's addresses
// and service inputs). Every call on those objects becomes one line of the
// journal's transcript:
//
//   <object>.<member>(<in values>) -> <out values>
//
// objects are named "Manager", "Request", "Address<n>", "Input<n>" in the
// order of their creation; long values are decimal; double and DATE values are
// the shortest decimal text that reads back as the same double ("51.800000000000004",
// "41289.708333333336"); texts are double-quoted UTF-8 with \\ \" \n \r \t
// escaped, a password always "####"; an interface argument is the name of the
// object ("null" for none). The out values follow in declaration order, the
// status last ("-1" VARIANT_TRUE, "0" VARIANT_FALSE); a call without out
// values ends after its parenthesis.
//
// Scripted refusals (IRecordingControl): a refused call with a failing HRESULT
// writes "-> hr 0x%08X" and returns that HRESULT; one with a success HRESULT
// answers the scripted status. Either way the object keeps the abort text for
// its GetAbortInfo, and no other [out] value is written, so the caller's
// variable keeps what it held. A call-number refusal wins over a method
// refusal; the control calls themselves are not recorded.
//
// A successful call answers VARIANT_TRUE; AddService/AddServiceEx and the 4.10
// Add...Service members give the ids 1, 2, 3 ... of the journal; the manager
// hands out one request for its whole life.
#pragma once

#include <rechnova/com.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rechnova::oldercores {

// One scripted refusal.
struct Refusal {
    LONG callNumber = 0;     // 0: by member
    std::wstring member;     // "SetLaw" or "IGeneralInvoiceRequest430.SetLaw"
    LONG status = 0;         // the status answered when hr succeeds
    HRESULT hr = S_OK;
    std::wstring abortText;
};

// What one manager and its objects share.
struct Journal {
    std::wstring transcript;
    LONG calls = 0;
    LONG nextId = 1;
    LONG addresses = 0;
    LONG inputs = 0;
    std::vector<Refusal> refusals;
    // The interface pointers handed out, with the names the lines use.
    std::vector<std::pair<const void*, std::wstring>> names;

    std::wstring NameOf(const void* pointer) const;
    // The refusal of this call, or null.
    const Refusal* Find(LONG callNumber, std::wstring_view itf, std::wstring_view member) const;
};

// Shortest round-trip decimal text of a double, "-0" for negative zero.
std::wstring FormatDouble(double value);

}  // namespace rechnova::oldercores
