// The address record: the one record of a postal address in the core. The
// invoice keeps one for every party and payment-slip address; the address
// object (objects/address.h) carries one between a client and the core.
#pragma once

#include <rechnova/Rechnova450.h>
#include <rechnova/cbstr.h>
#include <rechnova/com.h>

#include <rechnova/qrbilltext.h>

#include <string_view>
#include <utility>
#include <vector>

// One telephone or fax entry. A cleared entry holds four empty texts.
struct PhoneRecord {
    CBstr bstrNumber{L""};
    CBstr bstrLocalCode{L""};
    CBstr bstrInternationalCode{L""};
    CBstr bstrExt{L""};

    void Clear() { *this = PhoneRecord{}; }
};

// One postal address. A cleared record has type enAddressUndefined, every
// text empty (not null) and no phone entries; empty and null texts count as
// the same everywhere.
struct AddressRecord {
    LONG eAddressType = enAddressUndefined;  // AddressType
    CBstr bstrSalutation{L""};               // person
    CBstr bstrTitle{L""};                    // person
    // In an address object the person's family and given name. In the
    // request's records the two name lines that the XML writers read for both
    // kinds: family name and given name of a person (the given name a single
    // blank when none was given), company name and department of a company.
    CBstr bstrFamilyname{L""};
    CBstr bstrGivenname{L""};
    // Only in the request's records: the person's names as copied.
    CBstr bstrPersonFamilyname{L""};
    CBstr bstrPersonGivenname{L""};
    CBstr bstrCompanyName{L""};       // company
    CBstr bstrDepartment{L""};        // company
    CBstr bstrSubaddressing{L""};     // shared by person and company
    CBstr bstrStreet{L""};
    CBstr bstrPoBox{L""};
    CBstr bstrZip{L""};
    CBstr bstrCity{L""};
    CBstr bstrStateCode{L""};
    CBstr bstrCountryCode{L""};
    std::vector<PhoneRecord> phones;  // in the order of addition, no limit
    PhoneRecord fax;
    CBstr bstrEMail{L""};
    CBstr bstrUrl{L""};
    // Set by the XML writers before they write the record: the label of the
    // party in the module language ("Debitor") and the Set method that fills
    // it ("SetDebitor"), for their error on a missing block.
    CBstr bstrBlockName{L""};
    CBstr bstrMethodName{L""};
    // Only in the request's records of slip creditors: a length limit cut the name (the
    // company's department) or the city short, between words; the slips mark it with "…".
    bool bNameCut = false;
    bool bCityCut = false;
    // Only in the records of QR-bill creditors: the name before the file's 35-character fields
    // split and cut it, which the QR-bill carries (70 characters): a company's name and
    // department as given, a person's family name.
    CBstr bstrWholeName{L""};
    // In an address object and the request's records copied from it: its last SetPerson or
    // SetCompany call, and its last SetPostal call, when that was refused, named with the
    // argument refused ("SetPostal(bstrStreet)"); empty once the method succeeds. A part missing
    // because its call was refused is named by that call.
    CBstr bstrRefusedName{L""};
    CBstr bstrRefusedPostal{L""};

    // Back to the cleared state.
    void Clear() { *this = AddressRecord{}; }
};

// The first part that an address lacks to be complete, named as the address object's call or
// argument that gives it: "SetPerson/SetCompany" when it is neither (say a postal part alone),
// then the first name line ("bstrFamilyname", a company's "bstrCompanyName"), "bstrZip",
// "bstrCity"; a part whose call was refused is named by that call and the argument it refused
// ("SetPostal(bstrStreet)"), which is what the client corrects. A part is missing when
// IsMissingText says so. Null when it is complete (street, PO box and the codes may be empty).
inline const wchar_t* MissingAddressPart(const AddressRecord& address) {
    auto named = [](const CBstr& refused, const wchar_t* part) {
        return refused.IsEmpty() ? part : static_cast<const wchar_t*>(refused);
    };
    if (address.eAddressType != enAddressPerson && address.eAddressType != enAddressCompany)
        return named(address.bstrRefusedName, L"SetPerson/SetCompany");
    if (rechnova::IsMissingText(address.bstrFamilyname.str()))
        return named(address.bstrRefusedName,
                     address.eAddressType == enAddressCompany ? L"bstrCompanyName" : L"bstrFamilyname");
    if (rechnova::IsMissingText(address.bstrZip.str())) return named(address.bstrRefusedPostal, L"bstrZip");
    if (rechnova::IsMissingText(address.bstrCity.str())) return named(address.bstrRefusedPostal, L"bstrCity");
    return nullptr;
}

// Back to the cleared state but for the calls the address object refused, which name the parts
// an address of neither kind lacks.
inline void ClearKeepingRefusedCalls(AddressRecord& address) {
    AddressRecord cleared;
    cleared.bstrRefusedName = address.bstrRefusedName;
    cleared.bstrRefusedPostal = address.bstrRefusedPostal;
    address = std::move(cleared);
}

// The completeness rule of an address that a setter takes: a person or a company with a first
// name line, a zip and a city (street, PO box and the codes may be empty). No address at all
// passes only where it is optional.
inline bool IsAddressComplete(const AddressRecord& address, bool bOptional) {
    if (address.eAddressType == enAddressUndefined) return bOptional;
    return MissingAddressPart(address) == nullptr;
}

// Every text of the address that a form draws on one line made one line (rechnova::OneLineText):
// names, department, subaddressing, postal parts and codes. Where the record is stored, so that
// the file, the page and the symbol carry the same text.
inline void MakeAddressOneLine(AddressRecord& address) {
    for (CBstr* text : {&address.bstrSalutation, &address.bstrTitle, &address.bstrFamilyname, &address.bstrGivenname,
                        &address.bstrPersonFamilyname, &address.bstrPersonGivenname, &address.bstrCompanyName,
                        &address.bstrDepartment, &address.bstrSubaddressing, &address.bstrStreet, &address.bstrPoBox,
                        &address.bstrZip, &address.bstrCity, &address.bstrStateCode, &address.bstrCountryCode})
        if (!text->IsEmpty()) *text = CBstr(rechnova::OneLineText(text->str()));
}

// Error-table ids of the labels that name an address in the module language
// (AddressRecord::bstrBlockName, the block of error 505).
inline constexpr LONG kLabelCreditor = 4067;   // "Kreditor"
inline constexpr LONG kLabelDebitor = 4068;    // "Debitor"
inline constexpr LONG kLabelInsured = 4069;    // "Versicherter"
inline constexpr LONG kLabelPatient = 4070;    // "Patient"
inline constexpr LONG kLabelProvider = 4072;   // "Leistungserbringer"
inline constexpr LONG kLabelBiller = 4073;     // "Rechnungssteller"
inline constexpr LONG kLabelInsurance = 4074;  // "Versicherung"
inline constexpr LONG kLabelGuarantor = 4075;  // "Garant"
inline constexpr LONG kLabelReferrer = 4076;   // "Auftraggeber"
inline constexpr LONG kLabelEmployer = 4077;   // "Arbeitgeber"
inline constexpr LONG kLabelBank = 4078;       // "Bank"
inline constexpr LONG kLabelRecipient = 4081;  // "Empfänger"

// The GLN stored or written for a party that has none or no valid one.
inline constexpr const wchar_t* kPlaceholderGLN = L"2099999999998";

// A service's provider or responsible id in the form of a ZSR number (one capital letter, six
// digits), which the 4.40 and 4.30 files carry there beside a GLN.
inline bool IsZsrForm(std::wstring_view id) {
    return id.size() == 7 && id[0] >= L'A' && id[0] <= L'Z' &&
           id.find_first_not_of(L"0123456789", 1) == std::wstring_view::npos;
}
