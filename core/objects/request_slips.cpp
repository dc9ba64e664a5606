// The payment slip of the invoice: SetEsr (ESR slip), SetEsrRed (red payment
// slip), SetEsrQR (QR bill with QR-IBAN and QR reference) and SetEsrRedQR (QR
// bill with an ordinary IBAN and an optional creditor reference).
//
// An invoice carries one slip: every method first clears all three slip
// records, so a call replaces any slip set before, also when it fails later.
// The method's own record is marked present as soon as its slip type is known
// and keeps what was stored up to a failing check. The coding lines are built
// later by Finalize from the fields stored here.
#include "objects/generalinvoicerequest.h"
#include "objects/textintake.h"

#include <rechnova/invoicebase.h>
#include <rechnova/qrbilltext.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <cstdio>
#include <cwchar>
#include <initializer_list>
#include <utility>
#include <string>

using rechnova::ErrorId;

using rechnova::core::RunFrame;

namespace {

// Context tags of the slip addresses in the session log.
constexpr const char* kTagSlip = "IAddress_ESR";
constexpr const char* kTagRedSlipBank = "IAddress_EsrRed";

// Longest company name of a creditor, longest department, longest remarks of a red QR bill.
constexpr size_t kCreditorNameLength = 35;
constexpr size_t kRemarksLength = 140;

// Text rule of the slip methods: a null or empty argument is the empty text; any other is read
// with the decimal digits of every script as 0-9 and takes its single-byte form (composed, a
// Latin letter outside the code page as its base letter). RefuseTexts has refused first what
// has no such form.
std::wstring Text(BSTR text) {
    const std::wstring_view given = rechnova::core::WholeText(text);
    if (given.empty()) return std::wstring();
    return rechnova::SingleByteForm(rechnova::AsciiDigits(given));
}

// A customer note as stored: a text, not a number, so its digits stay as given (a digit of
// another script has no single-byte form and is refused before).
std::wstring NoteText(BSTR text) { return rechnova::SingleByteForm(rechnova::core::WholeText(text)); }

// The texts of a slip method (accounts, references, note, remarks) with a character that has no
// single-byte form once digits are read as 0-9 (the note's digits as given), or that XML cannot
// carry, are refused before anything changes (error 130 naming the argument); 0 otherwise.
struct SlipText {
    BSTR text;
    const wchar_t* field;
    bool number = true;  // digits of any script read as 0-9
};
LONG RefuseTexts(CGeneralInvoiceRequest& request, std::initializer_list<SlipText> texts) {
    for (const SlipText& slip : texts) {
        const std::wstring_view given = rechnova::core::WholeText(slip.text);
        if (given.empty()) continue;
        std::wstring form;
        const LONG refused =
            slip.number ? rechnova::core::TakeNumberText(given, &form, request.m_pCommon, &request, slip.field)
                        : rechnova::core::TakeText(given, &form, request.m_pCommon, &request, slip.field);
        if (refused) return refused;
    }
    return 0;
}

// An argument for a replay line.
const wchar_t* Arg(BSTR text) { return text ? text : L""; }

// A value of the slip that the file writes as the record stores it, its place in the file and
// the argument that gave it.
struct FileValue {
    std::wstring value;
    rechnova::core::FilePlace place;
    const wchar_t* field;
};
// The values refused where the file could not carry them (the schema's facets of their place,
// 131 or 137 naming the argument), after the slip's own checks; 0 when the file carries all.
LONG RefuseOutsideFile(CGeneralInvoiceRequest& request, std::initializer_list<FileValue> values) {
    for (const FileValue& v : values)
        if (const LONG refused = rechnova::core::RefuseOutsideSchema(v.value, v.place, request.m_pCommon, &request, v.field))
            return refused;
    return 0;
}

bool IsWhiteSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

std::wstring Trim(const std::wstring& text) {
    size_t first = 0, last = text.size();
    while (first < last && IsWhiteSpace(text[first])) ++first;
    while (last > first && IsWhiteSpace(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::wstring Without(const std::wstring& text, wchar_t unit) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text)
        if (c != unit) out.push_back(c);
    return out;
}

// Every occurrence of `pattern` replaced, left to right without overlap.
std::wstring ReplaceAll(const std::wstring& text, const std::wstring& pattern, const std::wstring& replacement) {
    std::wstring out;
    size_t start = 0;
    for (size_t found; (found = text.find(pattern, start)) != std::wstring::npos; start = found + pattern.size())
        out.append(text, start, found - start).append(replacement);
    out.append(text, start, std::wstring::npos);
    return out;
}

// The first `width` characters of the text, padded on the left with zeros to
// `width` (the "%05.5s" of a post account's parts).
std::wstring ZeroPadCut(const std::wstring& text, size_t width) {
    std::wstring cut = text.substr(0, width);
    return std::wstring(width - cut.size(), L'0') + cut;
}

// The number that the leading digits of a text spell, in decimal without
// leading zeros; "0" when the text does not begin with a digit. Works on the
// digits themselves, so no length of digit run can overflow.
std::wstring LeadingNumber(const std::wstring& text) {
    size_t end = 0;
    while (end < text.size() && IsDigit(text[end])) ++end;
    size_t first = 0;
    while (first < end && text[first] == L'0') ++first;
    return first < end ? text.substr(first, end - first) : std::wstring(L"0");
}

// The remainder modulo 97 of a number written in decimal digits (0 to 96).
// A character that is no digit takes part with its distance from "0", as the
// digit arithmetic gives it, and the remainder is kept in 0 to 96.
int Modulo97(const std::wstring& digits) {
    long long r = 0;
    for (wchar_t c : digits) r = ((r * 10 + (static_cast<long long>(c) - L'0')) % 97 + 97) % 97;
    return static_cast<int>(r);
}

// A post account without dash written as its first two characters, the
// number of its middle part and its last character: "010123456" gives
// "01-12345-6". Accounts of fewer than four characters, which have no middle
// part, stay as they are and fail the form check.
std::wstring RewritePostAccount(const std::wstring& account) {
    if (account.empty() || account.find(L'-') != std::wstring::npos || account.size() < 4) return account;
    return account.substr(0, 2) + L"-" + LeadingNumber(account.substr(2, account.size() - 3)) + L"-" +
           account.substr(account.size() - 1);
}

// The IBAN of a postal account: clearing number 09000 and the account's
// parts, zero-padded to 5 and 6 digits, then its check digit, in 12 digits.
// 01-12345-6 gives CH4309000000010123456.
std::wstring PostalIBAN(const std::wstring& postAccount) {
    const std::wstring account = Trim(Without(postAccount, L' '));
    std::wstring a, b, c = account;
    const size_t dash1 = account.find(L'-');
    if (dash1 != std::wstring::npos) {
        a = account.substr(0, dash1);
        const size_t dash2 = account.find(L'-', dash1 + 1);
        if (dash2 != std::wstring::npos) {
            b = account.substr(dash1 + 1, dash2 - dash1 - 1);
            c = account.substr(dash2 + 1);
        }
    }
    const std::wstring d = ZeroPadCut(a, 5) + ZeroPadCut(b, 6) + c;
    // "9000": the clearing number 09000 without its leading zero; "121700":
    // the country CH with check digits 00 in the digit form of the IBAN standard.
    const int r = Modulo97(L"9000" + d + L"121700");
    wchar_t check[8];
    std::swprintf(check, sizeof check / sizeof check[0], L"%.2d", 98 - r);
    return std::wstring(L"CH") + check + L"09000" + ZeroPadCut(d, 12);
}

// An IBAN text with every blank removed, in upper case and trimmed.
std::wstring CleanIBAN(const std::wstring& text) { return Trim(rechnova::AsciiUpper(Without(text, L' '))); }

// The IBAN of a red slip to a bank. A text longer than an IBAN that carries
// the bank account after a "#" ("IBAN#account") is split: the account number
// and the clearing number (characters 5 to 9 of the IBAN) go into the record.
std::wstring SplitIBANAccount(const std::wstring& text, EsrRedRecord& record) {
    const std::wstring cleaned = CleanIBAN(text);
    if (cleaned.size() <= 21) return cleaned;
    const size_t hash = text.find(L'#');
    if (hash == std::wstring::npos || hash == 0) return cleaned;
    record.bstrBankAccount = CBstr(CleanIBAN(text.substr(hash + 1)));
    const std::wstring iban = CleanIBAN(text.substr(0, hash));
    record.bstrBankClearing = CBstr(iban.size() >= 9 ? iban.substr(4, 5) : std::wstring());
    return iban;
}

// The customer note of a QR bill: line breaks and tabs become blanks, and two
// passes turn each pair of blanks into one.
std::wstring NormalizeCustomerNote(const std::wstring& note) {
    std::wstring out = rechnova::OneLineText(note);
    out = ReplaceAll(out, L"  ", L" ");
    return ReplaceAll(out, L"  ", L" ");
}

// Moves the overflow of a creditor company's name into its department, so
// that the name fits the 35 characters of a payment slip: the name is split
// at its first line break, then at "##", then at its last blank within 35
// characters; each split-off rest goes in front of the department. The
// department is kept to 35 characters. Family and given name (the record's
// name lines) follow the company name and the department.
void NormalizeCreditorCompany(AddressRecord& creditor) {
    std::wstring name = Without(Trim(creditor.bstrCompanyName.str()), L'\r');
    std::wstring department = Without(Without(Trim(creditor.bstrDepartment.str()), L'\r'), L'\n');
    // The whole name line for the QR-bill: name and department as given, a line break or "##"
    // of the name as a blank.
    std::wstring whole = ReplaceAll(name, L"##", L" ");
    for (wchar_t& c : whole)
        if (c == L'\n') c = L' ';
    whole = Trim(whole);
    if (!department.empty()) whole += (whole.empty() ? L"" : L" ") + department;
    creditor.bstrWholeName = CBstr(whole);

    // The rest of the name goes in front of the department, with one blank
    // between them when there was a department.
    auto moveRest = [&department](std::wstring rest) {
        if (!department.empty()) rest += L' ';
        department = rest + department;
    };

    size_t at = name.find(L'\n');
    if (at != std::wstring::npos && at != 0) {
        moveRest(Trim(name.substr(at + 1)));
        department = Without(department, L'\n');
        name = Trim(name.substr(0, at));
    }
    at = name.find(L"##");
    if (at != std::wstring::npos && at != 0) {
        moveRest(Trim(name.substr(at + 2)));
        name = Trim(name.substr(0, at));
    }
    if (name.size() > kCreditorNameLength) {
        // The last blank among the characters 2 to 35.
        at = name.find_last_of(L' ', kCreditorNameLength - 1);
        if (at != std::wstring::npos && at >= 1) {
            moveRest(Trim(name.substr(at + 1)));
            name = Trim(name.substr(0, at));
        }
    }

    creditor.bstrCompanyName = CBstr(name);
    creditor.bstrFamilyname = CBstr(name);
    // Cut between words (at the limit when that keeps less than half), never inside a grapheme;
    // unmarked: the slips mark the cut.
    bool cut = false;
    creditor.bstrDepartment = CBstr(rechnova::CutAtWord(department, kCreditorNameLength, &cut, L""));
    creditor.bNameCut = cut;
    creditor.bstrGivenname = creditor.bstrDepartment;
}

// The bank address a QR bill carries when the client gives none.
void StoreDefaultBankAddress(AddressRecord& bank) {
    bank.Clear();
    bank.eAddressType = enAddressCompany;
    bank.bstrCompanyName = L"Bankname";
    bank.bstrFamilyname = L"Bankname";
    bank.bstrStreet = L"Strasse";
    bank.bstrZip = L"9999";
    bank.bstrCity = L"Unknown";
    bank.bstrCountryCode = L"CH";
}

CBstr Label(const CGeneralInvoiceRequest& request, LONG lId) {
    return request.m_pCommon ? request.m_pCommon->GetErrorText(lId) : CBstr(L"");
}

const wchar_t* W(const CBstr& text) { return text.IsNull() ? L"" : static_cast<const wchar_t*>(text); }

// Records a failed check under the request and answers its status.
LONG Raise(CGeneralInvoiceRequest& request, ErrorId id, const std::wstring& insert) {
    return CInvoiceBase::RaiseOrStatus(request.m_pCommon, id, &request, insert.c_str());
}

// The QR-bill account checks that the print repeats (QRBillAccountFault): the
// first fault recorded under the request, 0 when the bill can be paid.
LONG RaiseAccountFault(CGeneralInvoiceRequest& request, LONG eEsrType, const std::wstring& iban,
                       const std::wstring& reference) {
    std::wstring insert;
    const auto fault = CInvoiceChecks::QRBillAccountFault(eEsrType, iban, reference, &insert);
    return fault ? Raise(request, *fault, insert) : 0;
}

// Common start of every slip method: no slip of any kind remains.
void ClearSlips(CGeneralInvoiceRequest& request) {
    request.esr.Clear();
    request.esrRed.Clear();
    request.esrQR.Clear();
}

// One slip method's work: every slip set before is gone first, whatever the arguments. A refusal,
// whichever check gave it (a text, an address, the account, the reference), leaves the slip
// refused: GetXML and Print answer it, naming the method, until a slip method succeeds. Nothing
// set before takes its place.
template <class Work>
LONG SlipCall(CGeneralInvoiceRequest& request, const wchar_t* setter, bool qrBill, Work work) {
    ClearSlips(request);
    SlipRefusalRecord& refusal = request.slipRefusal;
    refusal.Clear();
    refusal.bRefused = true;  // also when the work throws
    refusal.bQrBill = qrBill;
    refusal.bstrSetter = setter;
    const LONG status = work();
    if (status == 0)
        refusal.Clear();
    else if (request.m_pCommon)
        refusal.bstrText = request.m_pCommon->GetAbortInfo(&request);
    return status;
}

// A slip's address into its record. Only a null pointer is no address (`required` refuses it):
// an address object given is taken whole or refused naming the part it lacks ("Kreditor
// (bstrCompanyName)"), never replaced by the biller or a default. A company creditor's name is
// fitted to the slip whatever the copy answered.
LONG TakeSlipAddress(CGeneralInvoiceRequest& request, const char* tag, IAddress* given, AddressRecord& target,
                     LONG labelId, bool required = false) {
    const std::wstring label = W(Label(request, labelId));
    if (!given) {
        target.Clear();
        return required ? Raise(request, ErrorId::AddressIncomplete, label) : 0;
    }
    LONG status = request.ReadAddress(tag, given, target);
    if (status == 1) {  // neither person nor company
        ClearKeepingRefusedCalls(target);
        status = 0;
    }
    if (labelId == kLabelCreditor && target.eAddressType == enAddressCompany) NormalizeCreditorCompany(target);
    // After the company's split at its first line break: every box of the slip is one line.
    MakeAddressOneLine(target);
    if (status != 0) return status;  // a failed call on the address object
    if (const wchar_t* part = MissingAddressPart(target))
        return Raise(request, ErrorId::AddressIncomplete, label + L" (" + part + L")");
    return 0;
}

// Bank address and creditor address of SetEsr and both QR bills, each optional.
LONG TakeSlipAddresses(CGeneralInvoiceRequest& request, IAddress* pIBankAddress, IAddress* pICreditorAddress,
                       AddressRecord& bank, AddressRecord& creditor) {
    if (const LONG status = TakeSlipAddress(request, kTagSlip, pIBankAddress, bank, kLabelBank)) return status;
    return TakeSlipAddress(request, kTagSlip, pICreditorAddress, creditor, kLabelCreditor);
}

}  // namespace

// ==================================================================== ESR and red slips

HRESULT CGeneralInvoiceRequest::SetEsr(EsrType eEsrType, BSTR bstrParticipantNumber, BSTR bstrReferenceNumber,
                                       BSTR bstrBankAccount, IAddress* pIBankAddress, IAddress* pICreditorAddress,
                                       LONG lPaymentPeriod, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return SlipCall(*this, L"SetEsr", false, [&]() -> LONG {
            if (const LONG refused = RefuseTexts(*this, {{bstrParticipantNumber, L"SetEsr(bstrParticipantNumber)"},
                                                         {bstrReferenceNumber, L"SetEsr(bstrReferenceNumber)"},
                                                         {bstrBankAccount, L"SetEsr(bstrBankAccount)"}}))
                return refused;
            if (eEsrType != en9to16or27 && eEsrType != en9to16or27plus) return Raise(*this, ErrorId::RedSlipMethod, L"SetEsrRed");
            esr.bPresent = true;
            esr.eEsrType = eEsrType;

            // The participant number in its nine-digit form: the printed
            // forms of 7 and 11 characters lose their last two, and a
            // nine-digit number always begins with "01".
            std::wstring participant = Text(bstrParticipantNumber);
            if (participant.size() == 7 || participant.size() == 11)
                participant.resize(participant.size() - 2);
            else if (participant.size() == 9 && participant.compare(0, 2, L"01") != 0)
                participant.replace(0, 2, L"01");
            esr.bstrParticipantNumber = CBstr(participant);
            std::wstring reference = Without(Text(bstrReferenceNumber), L' ');
            esr.bstrReferenceNumber = CBstr(reference);
            esr.bstrBankAccount = CBstr(Text(bstrBankAccount));
            esr.lPaymentPeriod = lPaymentPeriod;

            if (const LONG status = TakeSlipAddresses(*this, pIBankAddress, pICreditorAddress, esr.bankAddress,
                                                      esr.creditorAddress))
                return status;

            // The print repeats these checks on what the record keeps.
            std::wstring insert;
            if (const auto fault = CInvoiceChecks::EsrSlipFault(eEsrType, participant, reference, &insert))
                return Raise(*this, *fault, insert);
            // A reference of 15 or 26 digits gets its check digit appended.
            (void)CInvoiceChecks::CheckESRReference(eEsrType, reference);
            esr.bstrReferenceNumber = CBstr(reference);
            // The bank account is the file's participant number, written as given.
            return RefuseOutsideFile(*this, {{esr.bstrBankAccount.str(), {"esr9Type", "participant_number"},
                                              L"SetEsr(bstrBankAccount)"}});
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetEsr(
                status, static_cast<int>(eEsrType), Arg(bstrParticipantNumber), Arg(bstrReferenceNumber),
                Arg(bstrBankAccount), pIBankAddress, pICreditorAddress, static_cast<int>(lPaymentPeriod));
        });
}

HRESULT CGeneralInvoiceRequest::SetEsrRed(BSTR bstrPostAccount, BSTR bstrIBAN, BSTR bstrReferenceNumber,
                                          BSTR bstrRemarks, IAddress* pIBankAddress, IAddress* pICreditorAddress,
                                          LONG lPaymentPeriod, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return SlipCall(*this, L"SetEsrRed", false, [&]() -> LONG {
            if (const LONG refused = RefuseTexts(*this, {{bstrPostAccount, L"SetEsrRed(bstrPostAccount)"},
                                                         {bstrIBAN, L"SetEsrRed(bstrIBAN)"},
                                                         {bstrReferenceNumber, L"SetEsrRed(bstrReferenceNumber)"},
                                                         {bstrRemarks, L"SetEsrRed(bstrRemarks)"}}))
                return refused;
            esrRed.bPresent = true;

            const std::wstring postAccount = RewritePostAccount(rechnova::AsciiUpper(Without(Text(bstrPostAccount), L' ')));
            esrRed.bstrPostAccount = CBstr(postAccount);
            esrRed.lPaymentPeriod = lPaymentPeriod;
            esrRed.bPaymentToBank = pIBankAddress != nullptr;

            if (esrRed.bPaymentToBank) {
                esrRed.bstrRemarks = CBstr(Text(bstrRemarks));
                const std::wstring iban = SplitIBANAccount(rechnova::AsciiUpper(Text(bstrIBAN)), esrRed);
                esrRed.bstrIBAN = CBstr(iban);
                // Ten digits: a shorter reference padded with zeros on the left.
                const std::wstring reference = L"0000000000" + Without(Text(bstrReferenceNumber), L' ');
                esrRed.bstrReferenceNumber = CBstr(reference.substr(reference.size() - 10));

                if (const LONG status =
                        TakeSlipAddress(*this, kTagRedSlipBank, pIBankAddress, esrRed.bankAddress, kLabelBank, true))
                    return status;
                // An IBAN with letters does not hold the bank account the
                // coding line needs; it must then come after a "#".
                std::wstring insert;
                if (const auto fault = CInvoiceChecks::RedSlipBankFault(iban, esrRed.bstrBankAccount.str(), &insert))
                    return Raise(*this, *fault, insert);
            } else {
                esrRed.bstrIBAN = CBstr(PostalIBAN(postAccount));
                const std::wstring reference = Text(bstrReferenceNumber);
                esrRed.bstrRemarks = CBstr(reference.empty() ? Text(bstrRemarks)
                                                             : L"Ref=[" + reference + L"]  " + Text(bstrRemarks));
            }

            if (const LONG status =
                    TakeSlipAddress(*this, kTagSlip, pICreditorAddress, esrRed.creditorAddress, kLabelCreditor))
                return status;
            // Also a red slip in favour of a bank needs the post account.
            if (!CInvoiceChecks::IsPostAccountForm(postAccount)) return Raise(*this, ErrorId::PostAccountFormat, postAccount);
            if (const LONG refused = RefuseOutsideFile(*this, {{postAccount, {"esrRedType", "post_account"},
                                                                L"SetEsrRed(bstrPostAccount)"}}))
                return refused;
            // A slip to a bank writes its reference, and its IBAN when no account followed a "#".
            if (!esrRed.bPaymentToBank) return 0;
            if (const LONG refused = RefuseOutsideFile(*this, {{esrRed.bstrReferenceNumber.str(),
                                                                {"esrRedType", "reference_number"},
                                                                L"SetEsrRed(bstrReferenceNumber)"}}))
                return refused;
            if (!esrRed.bstrBankAccount.IsEmpty()) return 0;
            return RefuseOutsideFile(*this, {{esrRed.bstrIBAN.str(), {"esrRedType", "iban"}, L"SetEsrRed(bstrIBAN)"}});
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetEsrRed(
                status, Arg(bstrPostAccount), Arg(bstrIBAN), Arg(bstrReferenceNumber), Arg(bstrRemarks), pIBankAddress,
                pICreditorAddress, static_cast<int>(lPaymentPeriod));
        });
}

// ==================================================================== QR bills

HRESULT CGeneralInvoiceRequest::SetEsrQR(EsrType eEsrType, BSTR bstrIBAN, BSTR bstrReferenceNumber,
                                         BSTR bstrCustomerNote, IAddress* pIBankAddress, IAddress* pICreditorAddress,
                                         LONG lPaymentPeriod, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return SlipCall(*this, L"SetEsrQR", true, [&]() -> LONG {
            if (const LONG refused = RefuseTexts(*this, {{bstrIBAN, L"SetEsrQR(bstrIBAN)"},
                                                         {bstrReferenceNumber, L"SetEsrQR(bstrReferenceNumber)"},
                                                         {bstrCustomerNote, L"SetEsrQR(bstrCustomerNote)", false}}))
                return refused;
            if (eEsrType != enEsrQR && eEsrType != enEsrQRplus) return Raise(*this, ErrorId::RedSlipMethod, L"SetEsrRedQR");
            esrQR.bPresent = true;
            esrQR.eEsrType = eEsrType;

            std::wstring reference = Without(Text(bstrReferenceNumber), L' ');
            esrQR.bstrReferenceNumber = CBstr(reference);
            const std::wstring iban = rechnova::AsciiUpper(Without(Text(bstrIBAN), L' '));
            esrQR.bstrIBAN = CBstr(iban);
            esrQR.bstrCustomerNote = CBstr(NormalizeCustomerNote(NoteText(bstrCustomerNote)));
            esrQR.lPaymentPeriod = lPaymentPeriod;

            if (const LONG status = TakeSlipAddresses(*this, pIBankAddress, pICreditorAddress, esrQR.bankAddress,
                                                      esrQR.creditorAddress))
                return status;

            // 26 digits get their check digit appended; the bill must then be payable.
            (void)CInvoiceChecks::CheckESRReference(eEsrType, reference);
            if (const LONG status = RaiseAccountFault(*this, eEsrType, iban, reference)) return status;
            esrQR.bstrReferenceNumber = CBstr(reference);
            if (const LONG refused = RefuseOutsideFile(
                    *this, {{iban, {"esrQRType", "iban"}, L"SetEsrQR(bstrIBAN)"},
                            {reference, {"esrQRType", "reference_number"}, L"SetEsrQR(bstrReferenceNumber)"}}))
                return refused;

            if (esrQR.bankAddress.eAddressType == enAddressUndefined) StoreDefaultBankAddress(esrQR.bankAddress);
            return 0;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetEsrQR(
                status, static_cast<int>(eEsrType), Arg(bstrIBAN), Arg(bstrReferenceNumber), Arg(bstrCustomerNote),
                pIBankAddress, pICreditorAddress, static_cast<int>(lPaymentPeriod));
        });
}

HRESULT CGeneralInvoiceRequest::SetEsrRedQR(BSTR bstrIBAN, BSTR bstrRemarks, BSTR bstrCustomerNote,
                                            IAddress* pIBankAddress, IAddress* pICreditorAddress,
                                            LONG lPaymentPeriod, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return SlipCall(*this, L"SetEsrRedQR", true, [&]() -> LONG {
            if (const LONG refused = RefuseTexts(*this, {{bstrIBAN, L"SetEsrRedQR(bstrIBAN)"},
                                                         {bstrRemarks, L"SetEsrRedQR(bstrRemarks)"},
                                                         {bstrCustomerNote, L"SetEsrRedQR(bstrCustomerNote)", false}}))
                return refused;
            esrQR.bPresent = true;
            esrQR.eEsrType = enRedPayinSlipQR;

            const std::wstring iban = rechnova::AsciiUpper(Without(Text(bstrIBAN), L' '));
            esrQR.bstrIBAN = CBstr(iban);
            esrQR.bstrRemarks = CBstr(rechnova::OneLineText(Text(bstrRemarks).substr(0, kRemarksLength)));

            // A creditor reference ("RF" and 3 to 23 further characters) may
            // lead the customer note, ended by "#".
            const std::wstring note = NormalizeCustomerNote(NoteText(bstrCustomerNote));
            // A QR reference in front of the "#" would be printed as the message and paid without
            // it: it needs a QR-IBAN (SetEsrQR). A note without "#" is free text.
            if (const std::wstring qrReference = rechnova::QrReferenceBeforeHash(note); !qrReference.empty())
                return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::QrReferenceInNote, this,
                                                   L"SetEsrRedQR(bstrCustomerNote)", qrReference.c_str());
            const std::wstring prefix = note.size() > 2 ? rechnova::AsciiUpper(note.substr(0, 2)) : std::wstring(L"XX");
            const size_t hash = note.find(L'#');
            std::wstring reference;
            if (prefix == L"RF" && hash != std::wstring::npos && hash >= 5 && hash <= 25) {
                reference = rechnova::AsciiUpper(note.substr(0, hash));
                esrQR.bstrReferenceNumber = CBstr(reference);
                esrQR.bstrCustomerNote = CBstr(note.substr(hash + 1));
            } else {
                esrQR.bstrCustomerNote = CBstr(note);
            }
            esrQR.lPaymentPeriod = lPaymentPeriod;

            if (const LONG status = TakeSlipAddresses(*this, pIBankAddress, pICreditorAddress, esrQR.bankAddress,
                                                      esrQR.creditorAddress))
                return status;

            // Banks refuse a creditor reference whose check digits are wrong.
            if (const LONG status = RaiseAccountFault(*this, enRedPayinSlipQR, iban, reference)) return status;
            // The creditor reference is written as it leads the note (blanks inside it kept).
            if (const LONG refused = RefuseOutsideFile(
                    *this, {{iban, {"esrQRType", "iban"}, L"SetEsrRedQR(bstrIBAN)"},
                            {reference, {"esrQRType", "reference_number"}, L"SetEsrRedQR(bstrCustomerNote)"}}))
                return refused;

            if (esrQR.bankAddress.eAddressType == enAddressUndefined) StoreDefaultBankAddress(esrQR.bankAddress);
            return 0;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetEsrRedQR(
                status, Arg(bstrIBAN), Arg(bstrRemarks), Arg(bstrCustomerNote), pIBankAddress, pICreditorAddress,
                static_cast<int>(lPaymentPeriod));
        });
}
