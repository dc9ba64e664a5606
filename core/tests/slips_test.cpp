// The payment slips: SetEsr, SetEsrRed, SetEsrQR and SetEsrRedQR with good
// and bad participant numbers, references, post accounts, IBANs and QR-IBANs;
// one slip per invoice; the creditor company name fitted to 35 characters;
// the default bank address of a QR bill; the customer note.
//
// Every IBAN, QR-IBAN, ESR reference and creditor reference of the tables is
// also judged by python-stdnum, so that the verdicts the tests rely on come
// from an implementation other than ours.
#include "objects/address.h"
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include "../../common/tests/stdnum_peer.h"
#include "coretest.h"
#include "requesttest.h"

#include <rechnova/comobj.h>

#include <rechnova/test/invoices.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using rechnova::test::ComPtr;
using rechnova::test::LogEntry;
using rechnova::test::Arg;
using rechnova::test::kQrIban;
using rechnova::test::kReference27;
using stdnum_peer::PeerRow;

// An ordinary IBAN: its characters 5 to 9 are 00762, which the red slip rows expect as clearing
// number. SetEsrQR refuses it with 638, SetEsrRedQR takes it.
constexpr const wchar_t* kIban = L"CH9300762011623852957";

std::wstring Str(const CBstr& text) { return text.str(); }
// Null becomes empty text because the tables hold null arguments, and the labels built from them
// may not construct a string from a null pointer.
std::string N(const wchar_t* text) { return stdnum_peer::Narrow(text ? text : L""); }

// Upper-case hexadecimal digits without prefix or leading zeros, the form in which the session log
// test expects address pointers. The buffer has room for the 16 digits of a 64-bit pointer and the
// terminator.
std::string Hex(const void* p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return buffer;
}

// Outcome of one slip call: the HRESULT, the status output and the abort text the request held
// right after the call. The tests compare all three, since a refusal has to show in each of them.
struct Answer {
    HRESULT hr;
    VARIANT_BOOL status;
    std::wstring abort;
};

// ------------------------------------------------------------------ tables

struct EsrCase {
    // Plain number rather than EsrType, so that rows can also carry types the method has to
    // refuse, such as 4 and 7.
    LONG type;
    // May be null; the row with null expects an empty stored number and refusal 616.
    const wchar_t* participant;
    const wchar_t* reference;
    HRESULT hr;
    // What the record holds after the call, also after a refusal. Null only in the 620 rows, where
    // no slip is left to compare.
    const wchar_t* storedParticipant;
    const wchar_t* storedReference;
    // The whole abort text, compared exactly; empty for a successful row.
    const wchar_t* abort;
};
// A macro because the rows join it to the literal before it at compile time, which a constant
// could not do. The text before it must end with a blank after the quoted number.
#define kParticipantExpected                                                                         \
    L"hat kein gültiges Format! Erwartet werden 9 Ziffern mit Prüfziffer, z. B. 010001628 (die gedruckte " \
    L"Form 01-162-8 gehört in bstrBankAccount)."
// A reference may come without its check digit: the 26 digits of the first row are stored as 27
// with a final 7, and the 15 digits of type 1 become 16 with a final 3. Participant numbers are
// repaired before they are judged: 1234700 loses its last two characters and passes as 12347. In
// 010012345 the last digit would have to be 1, hence 616. The reference is stored even when the
// participant number is refused.
const EsrCase kEsrCases[] = {
    {0, L"010001628", L"21000000000313947143000901", S_OK, L"010001628", kReference27, L""},
    {0, L"010001628", L"21 00000 00003 13947 14300 09017", S_OK, L"010001628", kReference27, L""},
    {1, L"010001628", L"313947143000934", S_OK, L"010001628", L"3139471430009343", L""},
    {1, L"010001628", L"3139471430009343", S_OK, L"010001628", L"3139471430009343", L""},
    // Participant numbers: a nine-digit one begins with 01, printed forms lose two characters.
    {0, L"030001628", kReference27, S_OK, L"010001628", kReference27, L""},
    {0, L"01000162800", kReference27, S_OK, L"010001628", kReference27, L""},
    {0, L"1234700", kReference27, S_OK, L"12347", kReference27, L""},
    // The refusal names the form expected.
    {0, L"01-162-8", kReference27, 616, L"01-162-8", kReference27,
     L"Die ESR Teilnehmernummer '01-162-8' " kParticipantExpected},
    {0, L"010012345", kReference27, 616, L"010012345", kReference27,
     L"Die ESR Teilnehmernummer '010012345' " kParticipantExpected},
    {0, nullptr, kReference27, 616, L"", kReference27, L"Die ESR Teilnehmernummer '' " kParticipantExpected},
    // References: a wrong check digit, a length of neither system.
    {0, L"010001628", L"210000000003139471430009016", 617, L"010001628", L"210000000003139471430009016",
     L"Die ESR Referenznummer '210000000003139471430009016' hat kein gültiges Format!"},
    {1, L"010001628", L"1234567890", 617, L"010001628", L"1234567890",
     L"Die ESR Referenznummer '1234567890' hat kein gültiges Format!"},
    // Other slip types belong to other methods.
    {4, L"010001628", kReference27, 620, nullptr, nullptr,
     L"Der ESR-Type 'enRedPayinSlip' muss nur mit der Methode 'SetEsrRed' gesetzt werden!"},
    {7, L"010001628", kReference27, 620, nullptr, nullptr,
     L"Der ESR-Type 'enRedPayinSlip' muss nur mit der Methode 'SetEsrRed' gesetzt werden!"},
};

struct RedCase {
    const wchar_t* postAccount;
    // May be null, and may carry a bank account after "#". Without a bank address its content does
    // not matter, as the row with "ignored" shows.
    const wchar_t* iban;
    const wchar_t* reference;
    // Whether the test passes a bank address. The same flag is the expected bPaymentToBank,
    // because the presence of that address decides between a postal and a bank payment.
    bool bank;
    HRESULT hr;
    const wchar_t* storedPostAccount;
    // Without the "#" part, without blanks and in upper case. Null means no expectation: the test
    // skips the comparison and PeerRows adds no row.
    const wchar_t* storedIban;
    // Characters 5 to 9 of the IBAN, expected only where an account follows "#":
    // CH9300762011623852957#1234567890 gives 00762 and 1234567890.
    const wchar_t* clearing;
    const wchar_t* account;
    const wchar_t* storedReference;
    // The test passes "Bem" each time. A postal slip has its reference put in front as "Ref=[123]
    // Bem" and its reference field left empty; a null or empty reference adds nothing.
    const wchar_t* remarks;
    // Separate from hr, since a valid IBAN can still be refused: the one with a letter and no "#"
    // fails with 636, and a good one fails with 629 when the post account is empty.
    bool ibanValid;  // the stored IBAN, for the peer
};
// A derived IBAN is built from 09000, three zeros and the post account in nine digits: 30-38151-2
// becomes 300381512 and then CH91 09000 000 300381512. A bank reference is brought to exactly ten
// digits, filled with zeros on the left (123 becomes 0000000123) or reduced to its last ten
// (123456789012 becomes 3456789012). The failing rows also show that reference and remarks are
// stored before the refusal.
const RedCase kRedCases[] = {
    // Postal account: the IBAN is derived from the post account.
    {L"010123456", L"", L"123", false, S_OK, L"01-12345-6", L"CH4309000000010123456", L"", L"", L"",
     L"Ref=[123]  Bem", true},
    {L"30-38151-2", nullptr, nullptr, false, S_OK, L"30-38151-2", L"CH9109000000300381512", L"", L"", L"", L"Bem",
     true},
    {L"01 162 8", L"ignored", L"", false, S_OK, L"01-162-8", L"CH3209000000010001628", L"", L"", L"", L"Bem", true},
    {L"", L"", L"1", false, 629, L"", nullptr, L"", L"", L"", L"Ref=[1]  Bem", false},
    {L"123", L"", L"", false, 629, L"123", nullptr, L"", L"", L"", L"Bem", false},  // too short to rewrite
    // Bank account: IBAN given, reference in ten digits.
    {L"01-12345-6", L"CH93 0076 2011 6238 5295 7", L"123", true, S_OK, L"01-12345-6", kIban, L"", L"",
     L"0000000123", L"Bem", true},
    {L"30-38151-2", L"CH9300762011623852957#1234567890", L"1234567", true, S_OK, L"30-38151-2", kIban, L"00762",
     L"1234567890", L"0001234567", L"Bem", true},
    {L"01-12345-6", kIban, L"123456789012", true, S_OK, L"01-12345-6", kIban, L"", L"", L"3456789012", L"Bem",
     true},
    // An IBAN with a letter needs the bank account after "#".
    {L"01-12345-6", L"CH1000230000A10982234", L"1", true, 636, L"01-12345-6", L"CH1000230000A10982234", L"", L"",
     L"0000000001", L"Bem", true},
    {L"01-12345-6", L"ch1000230000a10982234#12345", L"1", true, S_OK, L"01-12345-6", L"CH1000230000A10982234",
     L"00230", L"12345", L"0000000001", L"Bem", true},
    {L"01-12345-6", L"CH9300762011623852958", L"1", true, 628, L"01-12345-6", L"CH9300762011623852958", L"", L"",
     L"0000000001", L"Bem", false},
    {L"01-12345-6", L"DE89370400440532013000#1", L"1", true, 628, L"01-12345-6", L"DE89370400440532013000",
     L"37040", L"1", L"0000000001", L"Bem", false},
    // Also a red slip to a bank needs the post account.
    {L"", kIban, L"1", true, 629, L"", kIban, L"", L"", L"0000000001", L"Bem", true},
};

struct QrCase {
    LONG type;
    const wchar_t* iban;
    const wchar_t* reference;
    HRESULT hr;
    // Null in the 620 rows, which keep no slip; PeerRows therefore uses the given IBAN.
    const wchar_t* storedIban;
    const wchar_t* storedReference;
    // ibanValid means valid as a Swiss IBAN: the German row is false although its own check digits
    // are right. qrIban counts only where ibanValid is true.
    bool ibanValid, qrIban;  // for the peer
    const char* referenceKind;  // "esr" or "rf": judged by the peer; null: not a question
    // Verdict on the reference by itself, not on the slip. The 16-digit reference and the RF one
    // are valid and still refused with 617, because a QR-IBAN takes only the 27-digit form.
    bool referenceValid;
};
// A QR-IBAN is told by its clearing number, characters 5 to 9, which lies between 30000 and 31999:
// 31999 in kQrIban, but 00762 and 00791 in the ordinary ones refused with 638. An IBAN with a bad
// check digit gives 628 instead, so the format is judged before the kind.
const QrCase kQrCases[] = {
    {5, L"CH44 3199 9123 0008 8901 2", L"21 00000 00003 13947 14300 0901", S_OK, kQrIban, kReference27, true, true,
     "esr", true},
    {6, L"ch4431999123000889012", kReference27, S_OK, kQrIban, kReference27, true, true, "esr", true},
    {5, kQrIban, L"210000000003139471430009016", 617, kQrIban, L"210000000003139471430009016", true, true, "esr",
     false},
    {5, kQrIban, L"3139471430009343", 617, kQrIban, L"3139471430009343", true, true, "esr", true},  // 16 digits
    {5, kQrIban, L"RF18539007547034", 617, kQrIban, L"RF18539007547034", true, true, "rf", true},
    {5, kQrIban, L"", 617, kQrIban, L"", true, true, nullptr, false},
    // An ordinary IBAN, an invalid one, one of another country.
    {5, kIban, kReference27, 638, kIban, kReference27, true, false, "esr", true},
    {5, L"CH5800791123000889012", kReference27, 638, L"CH5800791123000889012", kReference27, true, false, "esr",
     true},
    {5, L"CH4431999123000889011", kReference27, 628, L"CH4431999123000889011", kReference27, false, false, "esr",
     true},
    {5, L"DE89370400440532013000", kReference27, 628, L"DE89370400440532013000", kReference27, false, false,
     "esr", true},
    {7, kQrIban, kReference27, 620, nullptr, nullptr, true, true, "esr", true},
    {0, kQrIban, kReference27, 620, nullptr, nullptr, true, true, "esr", true},
};

struct RedQrCase {
    const wchar_t* iban;
    // Passed as customer note. A creditor reference may stand before the first "#"; what follows
    // it is the note that is stored.
    const wchar_t* note;
    HRESULT hr;
    // Empty, never null, when no reference is taken. PeerRows reads its first character and relies
    // on that.
    const wchar_t* storedReference;
    const wchar_t* storedNote;
    bool ibanValid, qrIban;
    // In rows without a stored reference the verdict is on the text before "#", or on the whole
    // note if there is none. RF18539007547034 without "#" is therefore true although the bill
    // takes no reference from it.
    bool rfValid;  // the creditor reference (when one is taken), for the peer
};
// The limits of 5 and 25 characters are inclusive: RF040 is taken, RF18 with four and the one with
// 26 stay in the note. RF040 is valid because, with 0 moved to the front and R and F read as 27
// and 15, 0271504 leaves 1 when divided by 97. Wrong check digits win over blanks: the RF17 row
// has both and expects 617, not 650. The last row shows that the note is already split when the
// IBAN is refused.
const RedQrCase kRedQrCases[] = {
    // Blanks inside the reference: the file's reference_number cannot carry them, refused where given.
    {kIban, L"rf18 5390 0754 7034#Rechnung 1", 650, L"RF18 5390 0754 7034", L"Rechnung 1", true, false, true},
    {kIban, L"RF18539007547034#", S_OK, L"RF18539007547034", L"", true, false, true},
    {kIban, L"RF49N73GBST73AKL38ZX#x#y", S_OK, L"RF49N73GBST73AKL38ZX", L"x#y", true, false, true},
    {kIban, L"RF040#abc", S_OK, L"RF040", L"abc", true, false, true},  // five characters before "#"
    // No reference: fewer than five or more than 25 characters before "#", no
    // "#", or the note does not begin with RF.
    {kIban, L"RF18#x", S_OK, L"", L"RF18#x", true, false, false},
    {kIban, L"RF185390075470341234567890#x", S_OK, L"", L"RF185390075470341234567890#x", true, false, false},
    {kIban, L"RF18539007547034", S_OK, L"", L"RF18539007547034", true, false, true},
    {kIban, L"XY18539007547034#x", S_OK, L"", L"XY18539007547034#x", true, false, false},
    {kIban, L"", S_OK, L"", L"", true, false, false},
    // A creditor reference with wrong check digits is refused.
    {kIban, L"RF17 5390 0754 7034#Rechnung 1", 617, L"RF17 5390 0754 7034", L"Rechnung 1", true, false, false},
    {kIban, L"rf49n73gbst73akl38zy#x", 617, L"RF49N73GBST73AKL38ZY", L"x", true, false, false},
    // The IBAN: a QR-IBAN takes only QR references; 22 characters are no Swiss IBAN.
    {kQrIban, L"", 637, L"", L"", true, true, false},
    {L"CH93007620116238529570", L"", 628, L"", L"", false, false, false},
    {L"CH9300762011623852958", L"RF18539007547034#x", 628, L"RF18539007547034", L"x", false, false, true},
};

// Every identifier of the tables with the verdict the tests rely on.
std::vector<PeerRow> PeerRows() {
    std::vector<PeerRow> rows;
    for (const auto& c : kEsrCases) {
        // The stored values of these rows are null, and the refusal concerned the slip type, so
        // there is no verdict on the identifiers.
        if (c.hr == 620) continue;
        // Participant numbers carry the same kind of check digit as references, hence the "esr"
        // kind. The stored form is sent because the given one may have been rewritten, as
        // 030001628 was.
        rows.push_back({"esr", c.storedParticipant, c.hr != 616});
        // After 616 the row says nothing about the reference, so it is not sent. Otherwise S_OK
        // stands for valid and 617 for invalid.
        if (c.hr != 616) rows.push_back({"esr", c.storedReference, c.hr == S_OK});
    }
    for (const auto& c : kRedCases)
        if (c.storedIban) rows.push_back({"iban", c.storedIban, c.ibanValid});
    for (const auto& c : kQrCases) {
        // The given text rather than the stored one, as stored is null in the 620 rows. The peer
        // thus also gets IBANs with blanks and in lower case.
        rows.push_back({"iban", c.iban, c.ibanValid});
        // An IBAN that is not valid is not asked about further; its qrIban is false in the table
        // without a verdict behind it.
        if (c.ibanValid) rows.push_back({"qriban", c.iban, c.qrIban});
        // A successful row sends the completed reference, since the given one may have only 26
        // digits and no check digit yet. A refused row sends what was given, which is what its
        // verdict describes.
        if (c.referenceKind) rows.push_back({c.referenceKind, c.hr == S_OK ? c.storedReference : c.reference,
                                             c.referenceValid});
    }
    for (const auto& c : kRedQrCases) {
        rows.push_back({"iban", c.iban, c.ibanValid});
        if (c.ibanValid) rows.push_back({"qriban", c.iban, c.qrIban});
        const std::wstring note = c.note;
        const size_t hash = note.find(L'#');
        // Mirrors how the note is split. A stored reference is sent as it is; otherwise the text
        // before "#" goes ("RF18#x" sends RF18), or the whole note when it has no "#". An empty
        // note adds no row.
        if (*c.storedReference) rows.push_back({"rf", c.storedReference, c.rfValid});
        else if (note.size() > 2 && hash != std::wstring::npos) rows.push_back({"rf", note.substr(0, hash), c.rfValid});
        else if (!note.empty()) rows.push_back({"rf", note, c.rfValid});
    }
    return rows;
}

// Checks the tables and not the slip methods, so it needs no request. A disagreement here means
// that a verdict in a row is in doubt, and with it the tests that read that row.
TEST(SlipIdentifiers, PeerAgreesWithEveryVerdict) { stdnum_peer::ExpectPeerAgrees(PeerRows()); }

// ------------------------------------------------------------------ fixture

class SlipsTest : public rechnova::test::RequestTest {
protected:
    // A null zip makes an address the slip methods refuse with 622. The setters' own results are
    // not checked here; an incomplete address shows only in the answer of the slip call.
    ComPtr<IAddress> Company(const std::wstring& name, const std::wstring& department, const wchar_t* zip = L"3000",
                             const wchar_t* city = L"Bern") {
        ComPtr<IAddress> a = NewAddress();
        VARIANT_BOOL ok;
        a->SetCompany(Arg(name), Arg(department), Arg(nullptr), &ok);
        a->SetPostal(Arg(L"Bundesplatz 1"), Arg(nullptr), Arg(zip), Arg(city), Arg(nullptr), Arg(L"CH"), &ok);
        return a;
    }
    // Has only a family name, zip and city. Tests rely on what is left out: the given name is
    // stored as a single blank, and the street is empty in the log.
    ComPtr<IAddress> Person(const wchar_t* family) {
        ComPtr<IAddress> a = NewAddress();
        VARIANT_BOOL ok;
        a->SetPerson(Arg(family), Arg(nullptr), Arg(nullptr), Arg(nullptr), Arg(nullptr), &ok);
        a->SetPostal(Arg(nullptr), Arg(nullptr), Arg(L"8000"), Arg(L"Zürich"), Arg(nullptr), Arg(nullptr), &ok);
        return a;
    }

    // Reads the abort text, so it has to run after the slip call. The wrappers keep the call in a
    // statement of its own, because the order in which arguments are evaluated is not fixed and
    // the status could be read before it is written.
    Answer Finish(HRESULT hr, VARIANT_BOOL status) { return {hr, status, AbortText(req_)}; }

    Answer Esr(LONG type, const wchar_t* participant, const wchar_t* reference, IAddress* bank = nullptr,
               IAddress* creditor = nullptr) {
        // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a method that leaves the status
        // unwritten fails the comparison in either case. The other wrappers do the same.
        VARIANT_BOOL s = 7;
        // The cast lets the types through that the method must refuse. Bank account 01-162-8 and
        // period 30 are fixed, and the test of the ESR table expects exactly these two in the
        // record.
        HRESULT hr = R().SetEsr(static_cast<EsrType>(type), Arg(participant), Arg(reference), Arg(L"01-162-8"), bank,
                                creditor, 30, &s);
        return Finish(hr, s);
    }
    // A null bank makes it a slip to a postal account, for which the IBAN is derived from
    // postAccount; with a bank address the given IBAN counts.
    Answer Red(const wchar_t* postAccount, const wchar_t* iban, const wchar_t* reference, IAddress* bank,
               IAddress* creditor = nullptr, const wchar_t* remarks = L"Bem") {
        VARIANT_BOOL s = 7;
        HRESULT hr =
            R().SetEsrRed(Arg(postAccount), Arg(iban), Arg(reference), Arg(remarks), bank, creditor, 30, &s);
        return Finish(hr, s);
    }
    Answer Qr(LONG type, const wchar_t* iban, const wchar_t* reference, const std::wstring& note = L"",
              IAddress* bank = nullptr, IAddress* creditor = nullptr) {
        VARIANT_BOOL s = 7;
        HRESULT hr = R().SetEsrQR(static_cast<EsrType>(type), Arg(iban), Arg(reference), Arg(note), bank, creditor,
                                  30, &s);
        return Finish(hr, s);
    }
    // Remarks come before the note, as in SetEsrRedQR. Both are strings, so swapped arguments
    // would still compile, and a creditor reference would end up in the remarks.
    Answer RedQr(const wchar_t* iban, const std::wstring& remarks, const std::wstring& note,
                 IAddress* bank = nullptr, IAddress* creditor = nullptr) {
        VARIANT_BOOL s = 7;
        HRESULT hr = R().SetEsrRedQR(Arg(iban), Arg(remarks), Arg(note), bank, creditor, 30, &s);
        return Finish(hr, s);
    }

    // Which slip records are present: "E", "R", "Q" in this order.
    std::string Present() {
        // A record left over from an earlier slip shows as a second letter, for example "EQ" if
        // SetEsrQR did not clear the ESR slip. Empty text means no slip at all.
        return std::string(R().esr.bPresent ? "E" : "") + (R().esrRed.bPresent ? "R" : "") +
               (R().esrQR.bPresent ? "Q" : "");
    }
};

// The fixed address a QR bill gets when the bank pointer is null. The family name repeats the
// company name, and the given name is empty because there is no department.
void ExpectDefaultBank(const AddressRecord& bank, const std::string& label) {
    EXPECT_EQ(bank.eAddressType, enAddressCompany) << label;
    EXPECT_EQ(Str(bank.bstrCompanyName), L"Bankname") << label;
    EXPECT_EQ(Str(bank.bstrFamilyname), L"Bankname") << label;
    EXPECT_EQ(Str(bank.bstrStreet), L"Strasse") << label;
    EXPECT_EQ(Str(bank.bstrZip), L"9999") << label;
    EXPECT_EQ(Str(bank.bstrCity), L"Unknown") << label;
    EXPECT_EQ(Str(bank.bstrCountryCode), L"CH") << label;
    EXPECT_EQ(Str(bank.bstrGivenname), L"") << label;
}

// What the request keeps of a QR bill after SetEsrQR or SetEsrRedQR, and the
// abort text of a refusal (the IBAN as the refusal names it).
void ExpectQrBill(const EsrQRRecord& qr, HRESULT hr, const std::wstring& abort, const wchar_t* iban,
                  const wchar_t* storedReference, const wchar_t* storedNote, const wchar_t* remarks,
                  const std::string& label) {
    // Compared for refusals too: reference, note and remarks are stored before the checks that can
    // fail.
    EXPECT_EQ(Str(qr.bstrReferenceNumber), storedReference) << label;
    EXPECT_EQ(Str(qr.bstrCustomerNote), storedNote) << label;
    EXPECT_EQ(Str(qr.bstrRemarks), remarks) << label;
    // The default bank address comes only with success.
    if (hr == S_OK)
        ExpectDefaultBank(qr.bankAddress, label);
    else
        EXPECT_EQ(qr.bankAddress.eAddressType, enAddressUndefined) << label;
    // Stays empty for S_OK, so a successful call must leave no abort text.
    std::wstring expected;
    if (hr == 637)
        expected = L"Die angegebene IBAN [" + std::wstring(iban) +
                   L"] ist eine QR-IBAN und im gewählten Rechnungsverfahren nicht zulässig!";
    if (hr == 638)
        expected = L"Die angegebene IBAN [" + std::wstring(iban) +
                   L"] ist keine QR-IBAN und im gewählten Rechnungsverfahren nicht zulässig! Eine QR-Rechnung auf "
                   L"eine gewöhnliche IBAN setzt die Methode 'SetEsrRedQR' (mit einer Creditor-Referenz RF... oder "
                   L"ohne Referenz).";
    // Holds the IBAN as the caller passed it. The red QR test passes the text of its table, which
    // works because the refused IBANs there are already in upper case without blanks; a row with
    // another spelling would need its stored form.
    if (hr == 628) expected = L"Die IBAN '" + std::wstring(iban) + L"' hat kein gültiges Format!";
    if (hr == 617)
        expected = L"Die ESR Referenznummer '" + std::wstring(storedReference) + L"' hat kein gültiges Format!";
    if (hr == 650) {
        // Only the beginning is compared for 650, up to the statement that the value does not have
        // the form. The early return skips the full comparison below, which would fail on the rest
        // of the text.
        expected = L"SetEsrRedQR(bstrCustomerNote): Der Wert '" + std::wstring(storedReference) + L"' hat nicht die Form";
        EXPECT_EQ(abort.substr(0, expected.size()), expected) << label;
        return;
    }
    EXPECT_EQ(abort, expected) << label;
}

// ------------------------------------------------------------------ the four methods

TEST_F(SlipsTest, EsrChecksParticipantNumberAndReference) {
    for (const auto& c : kEsrCases) {
        const std::string label = "type " + std::to_string(c.type) + " " + N(c.participant) + " " + N(c.reference);
        Red(L"01-12345-6", nullptr, nullptr, nullptr);  // a slip that any call replaces
        Answer a = Esr(c.type, c.participant, c.reference);
        EXPECT_EQ(a.hr, c.hr) << label;
        EXPECT_EQ(a.status, c.hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE) << label;
        EXPECT_EQ(a.abort, c.abort) << label;
        // Leave before the record is compared: the expected values are null here. With the red
        // slip set just before, the empty result also shows that a refused type removes the
        // earlier slip.
        if (c.hr == 620) {
            EXPECT_EQ(Present(), "") << label;  // no slip remains
            continue;
        }
        // Expected for 616 and 617 as well: a refused number leaves the slip present with the
        // values that were judged.
        EXPECT_EQ(Present(), "E") << label;
        EXPECT_EQ(R().esr.eEsrType, c.type) << label;
        EXPECT_EQ(Str(R().esr.bstrParticipantNumber), c.storedParticipant) << label;
        EXPECT_EQ(Str(R().esr.bstrReferenceNumber), c.storedReference) << label;
        EXPECT_EQ(Str(R().esr.bstrBankAccount), L"01-162-8") << label;
        EXPECT_EQ(R().esr.lPaymentPeriod, 30) << label;
        // No addresses were given, and an ESR slip puts no default bank in their place, unlike a
        // QR bill.
        EXPECT_EQ(R().esr.bankAddress.eAddressType, enAddressUndefined) << label;
        EXPECT_EQ(R().esr.creditorAddress.eAddressType, enAddressUndefined) << label;
    }
}

TEST_F(SlipsTest, RedSlipToAPostalOrABankAccount) {
    ComPtr<IAddress> bank = Company(L"PostFinance AG", L"");
    for (const auto& c : kRedCases) {
        const std::string label = N(c.postAccount) + " " + N(c.iban) + (c.bank ? " bank" : " postal");
        // Leaves a QR bill behind, so that "R" alone below shows that the red slip replaced it.
        Qr(5, kQrIban, kReference27);
        Answer a = Red(c.postAccount, c.iban, c.reference, c.bank ? bank.get() : nullptr);
        EXPECT_EQ(a.hr, c.hr) << label;
        EXPECT_EQ(a.status, c.hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE) << label;
        // Present also after a failed check, with what was stored before it.
        EXPECT_EQ(Present(), "R") << label;
        const EsrRedRecord& red = R().esrRed;
        EXPECT_EQ(red.bPaymentToBank, c.bank) << label;
        EXPECT_EQ(Str(red.bstrPostAccount), c.storedPostAccount) << label;
        // The two postal rows refused with 629 have no IBAN to compare, as none can be derived
        // from their post accounts.
        if (c.storedIban) {
            EXPECT_EQ(Str(red.bstrIBAN), c.storedIban) << label;
        }
        EXPECT_EQ(Str(red.bstrBankClearing), c.clearing) << label;
        EXPECT_EQ(Str(red.bstrBankAccount), c.account) << label;
        EXPECT_EQ(Str(red.bstrReferenceNumber), c.storedReference) << label;
        EXPECT_EQ(Str(red.bstrRemarks), c.remarks) << label;
        EXPECT_EQ(red.bankAddress.eAddressType, c.bank ? enAddressCompany : enAddressUndefined) << label;
        std::wstring abort;
        // The post account is quoted as stored, so "123" appears unchanged, because it was too
        // short to be rewritten.
        if (c.hr == 629)
            abort = L"Das Postkonto '" + std::wstring(c.storedPostAccount) + L"' hat kein gültiges Format!";
        // Names the stored IBAN, that is without the "#" part: DE89370400440532013000#1 is quoted
        // without "#1".
        if (c.hr == 628) abort = L"Die IBAN '" + std::wstring(c.storedIban) + L"' hat kein gültiges Format!";
        if (c.hr == 636)
            abort = L"Die IBAN-Nummer [" + std::wstring(c.storedIban) +
                    L"] enthält Buchstaben und dadurch kann das Bankkonto nicht bestimmt werden! Deswegen muss in "
                    L"der IBAN Variable neben der IBAN-Nummer das Bankkonto in der Codierzeilenform im Format "
                    L"IBAN#Account angehängt werden.";
        EXPECT_EQ(a.abort, abort) << label;
    }
}

TEST_F(SlipsTest, RedSlipToABankNeedsACompleteBankAddress) {
    // Never given a person or company, so its type is undefined; the abort text names that step as
    // the incomplete one.
    ComPtr<IAddress> fresh = NewAddress();
    Answer a = Red(L"01-12345-6", kIban, L"1", fresh.get());
    EXPECT_EQ(a.hr, 622);
    EXPECT_EQ(a.abort, L"Bank (SetPerson/SetCompany): Die Adressangaben sind nicht vollständig!");
    // The payment is marked as one to a bank before the bank address is checked, so the mark
    // remains after the refusal.
    EXPECT_TRUE(R().esrRed.bPaymentToBank);

    // The creditor is optional; an incomplete one is an error with its own label.
    ComPtr<IAddress> noZip = Company(L"Praxis AG", L"", nullptr);
    // No bank and a good post account, from which the IBAN is derived, leave the creditor as the
    // only reason to refuse.
    a = Red(L"01-12345-6", nullptr, nullptr, nullptr, noZip.get());
    EXPECT_EQ(a.hr, 622);
    EXPECT_EQ(a.abort, L"Kreditor (bstrZip): Die Adressangaben sind nicht vollständig!");
}

TEST_F(SlipsTest, QrBillWithQrIbanAndQrReference) {
    for (const auto& c : kQrCases) {
        const std::string label = "type " + std::to_string(c.type) + " " + N(c.iban) + " " + N(c.reference);
        // An ESR slip to be replaced; its result does not matter here. The rows expect "Q" or
        // nothing afterwards, never "E".
        Esr(0, L"010001628", kReference27);
        Answer a = Qr(c.type, c.iban, c.reference, L"Note");
        EXPECT_EQ(a.hr, c.hr) << label;
        EXPECT_EQ(a.status, c.hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE) << label;
        if (c.hr == 620) {
            EXPECT_EQ(a.abort,
                      L"Der ESR-Type 'enRedPayinSlip' muss nur mit der Methode 'SetEsrRedQR' gesetzt werden!");
            EXPECT_EQ(Present(), "") << label;
            continue;
        }
        EXPECT_EQ(Present(), "Q") << label;
        // Types 5 and 6 are both kept as given, not reduced to one.
        EXPECT_EQ(R().esrQR.eEsrType, c.type) << label;
        EXPECT_EQ(Str(R().esrQR.bstrIBAN), c.storedIban) << label;
        ExpectQrBill(R().esrQR, c.hr, a.abort, c.storedIban, c.storedReference, L"Note", L"", label);
    }
}

TEST_F(SlipsTest, RedQrBillTakesACreditorReferenceFromTheNote) {
    for (const auto& c : kRedQrCases) {
        const std::string label = N(c.iban) + " " + N(c.note);
        Esr(0, L"010001628", kReference27);
        Answer a = RedQr(c.iban, L"Bemerkung", c.note);
        EXPECT_EQ(a.hr, c.hr) << label;
        EXPECT_EQ(a.status, c.hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE) << label;
        EXPECT_EQ(Present(), "Q") << label;
        // SetEsrRedQR takes no type argument and sets this one itself, also when it then refuses
        // the IBAN or the reference.
        EXPECT_EQ(R().esrQR.eEsrType, enRedPayinSlipQR) << label;
        ExpectQrBill(R().esrQR, c.hr, a.abort, c.iban, c.storedReference, c.storedNote, L"Bemerkung", label);
    }
}

TEST_F(SlipsTest, RedQrRemarksAreCutTo140Characters) {
    const std::wstring remarks(200, L'r');
    // Remarks that are too long are no error: the call succeeds and shortens them silently.
    ASSERT_EQ(RedQr(kIban, remarks, L"").hr, S_OK);
    EXPECT_EQ(Str(R().esrQR.bstrRemarks), remarks.substr(0, 140));
}

TEST_F(SlipsTest, CustomerNoteLosesLineBreaksAndShortRunsOfBlanks) {
    // The expected texts are those of two passes from left to right that each turn a pair of
    // blanks into one: four blanks become two and then one, five become three and then two, six
    // also three and then two. A CR LF pair leaves one blank, not two.
    const struct {
        const wchar_t* note;
        const wchar_t* stored;
    } cases[] = {
        {L"Zeile 1\r\nZeile 2", L"Zeile 1 Zeile 2"},
        {L"a\tb", L"a b"},
        {L"a  b", L"a b"},
        {L"a   b", L"a b"},
        {L"a    b", L"a b"},
        {L"a     b", L"a  b"},  // five blanks keep two
        {L"a      b", L"a  b"},
        {L" a ", L" a "},  // no trimming
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Qr(5, kQrIban, kReference27, c.note).hr, S_OK) << N(c.note);
        EXPECT_EQ(Str(R().esrQR.bstrCustomerNote), c.stored) << N(c.note);
        // None of these notes begins with RF or has a "#", so the red QR bill keeps the whole note
        // and the same result is expected from both methods.
        ASSERT_EQ(RedQr(kIban, L"", c.note).hr, S_OK) << N(c.note);
        EXPECT_EQ(Str(R().esrQR.bstrCustomerNote), c.stored) << N(c.note);
    }
}

// ------------------------------------------------------------------ common steps

TEST_F(SlipsTest, OneSlipPerInvoice) {
    ASSERT_EQ(Esr(0, L"010001628", kReference27).hr, S_OK);
    ASSERT_EQ(Qr(5, kQrIban, kReference27).hr, S_OK);
    EXPECT_EQ(Present(), "Q");
    EXPECT_EQ(Str(R().esr.bstrParticipantNumber), L"");  // cleared, not only unmarked
    // The type is back at its unset value and not at 0, which is itself a slip type that SetEsr
    // accepts.
    EXPECT_EQ(R().esr.eEsrType, kUnset<EsrType>);

    ASSERT_EQ(Red(L"01-12345-6", nullptr, nullptr, nullptr).hr, S_OK);
    EXPECT_EQ(Present(), "R");
    EXPECT_EQ(R().esrQR.eEsrType, kUnset<EsrType>);
    EXPECT_EQ(R().esrQR.bankAddress.eAddressType, enAddressUndefined);

    // A refused slip type leaves no slip at all.
    EXPECT_EQ(Esr(4, L"010001628", kReference27).hr, 620);
    EXPECT_EQ(Present(), "");
    // The red slip set before had an IBAN derived from its post account. Empty now, it shows that
    // the records are cleared even though the call was refused.
    EXPECT_EQ(Str(R().esrRed.bstrIBAN), L"");

    // Starts from a request without a slip, then an ESR slip takes the place of the QR bill;
    // together with the steps above, each kind has been replaced by another.
    ASSERT_EQ(RedQr(kIban, L"", L"").hr, S_OK);
    EXPECT_EQ(Present(), "Q");
    ASSERT_EQ(Esr(1, L"010001628", L"313947143000934").hr, S_OK);
    EXPECT_EQ(Present(), "E");
}

TEST_F(SlipsTest, GivenAddressesAreKeptAndNullOnesStayCleared) {
    ComPtr<IAddress> bank = Company(L"Kantonalbank", L"Zahlungsverkehr");
    ComPtr<IAddress> creditor = Person(L"Muster");
    ASSERT_EQ(Qr(5, kQrIban, kReference27, L"", bank.get(), creditor.get()).hr, S_OK);
    EXPECT_EQ(Str(R().esrQR.bankAddress.bstrCompanyName), L"Kantonalbank");
    // For a company the department also appears as given name.
    EXPECT_EQ(Str(R().esrQR.bankAddress.bstrGivenname), L"Zahlungsverkehr");
    // A person creditor stays as the copy left it.
    EXPECT_EQ(R().esrQR.creditorAddress.eAddressType, enAddressPerson);
    EXPECT_EQ(Str(R().esrQR.creditorAddress.bstrFamilyname), L"Muster");
    // No given name was set; the copy stores a single blank, not empty text.
    EXPECT_EQ(Str(R().esrQR.creditorAddress.bstrGivenname), L" ");

    ASSERT_EQ(RedQr(kIban, L"", L"", bank.get(), nullptr).hr, S_OK);
    EXPECT_EQ(Str(R().esrQR.bankAddress.bstrCompanyName), L"Kantonalbank");
    // The call before had a creditor. Undefined here means that a null pointer does not let the
    // old address live on in the new record.
    EXPECT_EQ(R().esrQR.creditorAddress.eAddressType, enAddressUndefined);

    // An address object given is an address: one of undefined type is refused, never replaced
    // by the default bank; only a null pointer is none.
    ComPtr<IAddress> fresh = NewAddress();
    EXPECT_EQ(RedQr(kIban, L"", L"", fresh.get(), nullptr).hr, 622);
    EXPECT_EQ(RedQr(kIban, L"", L"", nullptr, nullptr).hr, S_OK);
    ExpectDefaultBank(R().esrQR.bankAddress, "no bank");

    // An ESR slip takes both addresses as given, and no bank stays empty.
    ASSERT_EQ(Esr(0, L"010001628", kReference27, nullptr, creditor.get()).hr, S_OK);
    // With a null bank the QR bill above got the default address; the ESR record must not.
    EXPECT_EQ(R().esr.bankAddress.eAddressType, enAddressUndefined);
    EXPECT_EQ(R().esr.creditorAddress.eAddressType, enAddressPerson);
}

TEST_F(SlipsTest, CreditorCompanyNameIsFittedTo35Characters) {
    // Lengths chosen around the limit of 35: 29 letters, a blank and 10 letters make 40, with the
    // blank at place 30. The 40 letters have no place to split.
    const std::wstring a29(29, L'A'), b10(10, L'B'), x40(40, L'X');
    // What is split off goes before the department, joined by a blank. A line break splits short
    // names too; further breaks are dropped without a blank, so "L1\nL2\nL3" leaves "L2L3". A "##"
    // with nothing before it does not split. The department is cut at 35 characters, but a name
    // without a usable blank stays longer. After "X " the 38 letters Y move to the department and
    // lose three.
    const struct {
        std::wstring name;
        std::wstring department;
        std::wstring storedName;
        std::wstring storedDepartment;
    } cases[] = {
        {L"Praxis AG", L"Empfang", L"Praxis AG", L"Empfang"},
        // split at the last blank among the first 35 characters
        {a29 + L" " + b10, L"", a29, b10},
        {a29 + L" " + b10, L"Dept", a29, b10 + L" Dept"},
        {x40, L"", x40, L""},  // no blank to split at
        {std::wstring(34, L'A') + L" BBBBB", L"", std::wstring(34, L'A'), L"BBBBB"},  // blank as 35th character
        {std::wstring(35, L'A') + L" BBBB", L"", std::wstring(35, L'A') + L" BBBB", L""},  // as 36th: none
        {L"X " + std::wstring(38, L'Y'), L"", L"X", std::wstring(35, L'Y')},
        // split at the first line break
        {L"First line\nSecond line", L"", L"First line", L"Second line"},
        {L"First line\r\nSecond line", L"Dept", L"First line", L"Second line Dept"},
        {L"L1\nL2\nL3", L"", L"L1", L"L2L3"},
        // split at "##"
        {L"Part one##Part two", L"Dept", L"Part one", L"Part two Dept"},
        {L"##Name", L"", L"##Name", L""},
        // trimmed; the department is cut to 35 characters
        {L"  Praxis AG \r\n", L" Abt\r\nA ", L"Praxis AG", L"AbtA"},
        {L"Praxis AG", std::wstring(50, L'D'), L"Praxis AG", std::wstring(35, L'D')},
    };
    for (const auto& c : cases) {
        ComPtr<IAddress> creditor = Company(c.name, c.department);
        ASSERT_EQ(Qr(5, kQrIban, kReference27, L"", nullptr, creditor.get()).hr, S_OK)
            << stdnum_peer::Narrow(c.name);
        const AddressRecord& stored = R().esrQR.creditorAddress;
        EXPECT_EQ(Str(stored.bstrCompanyName), c.storedName) << stdnum_peer::Narrow(c.name);
        EXPECT_EQ(Str(stored.bstrDepartment), c.storedDepartment) << stdnum_peer::Narrow(c.name);
        // The name lines follow the company name and the department.
        EXPECT_EQ(Str(stored.bstrFamilyname), c.storedName);
        // Compared after the fitting, so the name lines must be set from the fitted values and not
        // from those of the address object.
        EXPECT_EQ(Str(stored.bstrGivenname), c.storedDepartment);
    }

    // The same for every slip method, also when the copy fails.
    ComPtr<IAddress> noZip = Company(L"Part one##Part two", L"", nullptr);
    EXPECT_EQ(Red(L"01-12345-6", nullptr, nullptr, nullptr, noZip.get()).hr, 622);
    // The call failed on the zip, yet the name is already split in the record: the fitting is not
    // skipped on the way out of a failed copy.
    EXPECT_EQ(Str(R().esrRed.creditorAddress.bstrCompanyName), L"Part one");
    EXPECT_EQ(Str(R().esrRed.creditorAddress.bstrDepartment), L"Part two");
}

TEST_F(SlipsTest, SessionLogShowsTheSlipAddressesBeforeTheSlipLine) {
    ComPtr<IAddress> bank = Company(L"Kantonalbank", L"");
    ComPtr<IAddress> creditor = Person(L"Muster");
    ASSERT_EQ(Red(L"01-12345-6", kIban, L"1", bank.get(), creditor.get()).hr, S_OK);

    std::vector<std::string> lines;
    for (LogEntry& e : SessionLogEntries()) {
        // The bank of a red slip is logged under IAddress_EsrRed and the creditor under
        // IAddress_ESR. Taking both into one list keeps their order relative to each other and to
        // the slip line.
        if (e["interface"] == "IAddress_EsrRed" || e["interface"] == "IAddress_ESR")
            lines.push_back(e["interface"] + "|" + e["methode"] + "|" + e["argv1"]);
        // The seven arguments in the order of the call, addresses as pointers; the status at the
        // front is the HRESULT, 0 for S_OK.
        if (e["methode"] == "SetEsrRed")
            lines.push_back(e["status"] + "|" + e["methode"] + "|" + e["argv1"] + "|" + e["argv2"] + "|" +
                            e["argv3"] + "|" + e["argv4"] + "|" + e["argv5"] + "|" + e["argv6"] + "|" + e["argv7"]);
    }
    // Comparing the whole list fixes the order and rules out further address lines: bank,
    // creditor, then the slip itself. Each Initialize line carries the pointer that returns in the
    // slip line, which ties an address to its argument. The creditor's SetPostal ends empty
    // because Person sets no street.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "IAddress_EsrRed|Initialize|" + Hex(bank.get()),
                         "IAddress_EsrRed|SetCompany|Kantonalbank",
                         "IAddress_EsrRed|SetPostal|Bundesplatz 1",
                         "IAddress_ESR|Initialize|" + Hex(creditor.get()),
                         "IAddress_ESR|SetPerson|Muster",
                         "IAddress_ESR|SetPostal|",
                         "0|SetEsrRed|01-12345-6|CH9300762011623852957|1|Bem|" + Hex(bank.get()) + "|" +
                             Hex(creditor.get()) + "|30",
                     }));
}

}  // namespace
