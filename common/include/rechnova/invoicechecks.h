// Identifier checks, check digits, and the amount, date and payment-slip
// formats of the common object.
//
// CInvoiceBase derives from CInvoiceChecks, so callers write
// CInvoiceBase::CheckEAN(...) or pBase->CheckEAN(...). Everything is a pure
// function of its arguments (and static) except the three normalising checks
// that obey the object's check switches, FormatSSN that runs one of them, and
// the two coding-line builders that hand a caught exception to RecordException.
//
// Texts are wide strings. Check digits and coding lines are computed on the
// single-byte (Windows-1252) form of a text, as the payment slips define them;
// a check that refuses gives back its input untouched.
//
// Normalising checks (CheckZSR, CheckShortDigits, CheckSSN, CheckDigitCount):
// on acceptance they write the normalised value to `output` and answer true; on
// refusal they write the input unchanged to `output` and answer false; while
// their switch is off they answer true and leave `output` untouched. `input` and
// `output` may be the same string.
//
// The functions that take a 32-bit value by pointer accept a pointer to LONG or
// to any 32-bit enumeration (EsrType, LanguageType), so record fields can be
// passed as they are.
#pragma once

#include <rechnova/com.h>
#include <rechnova/errortable.h>

#include <optional>
#include <string>
#include <type_traits>

class CInvoiceChecks {
public:
    // The three check switches are on.
    CInvoiceChecks();
    virtual ~CInvoiceChecks();
    CInvoiceChecks(const CInvoiceChecks&) = default;
    CInvoiceChecks& operator=(const CInvoiceChecks&) = default;

    // ------------------------------------------------------------ check digits
    // The modulo-10-recursive check digit (0 to 9) of the characters from lFirst
    // to lLast (inclusive). A character takes part with its single-byte code read
    // as a signed 8-bit number minus 48; when that plus the carry is negative the
    // character is passed over (a blank always, a "+" while the carry is below 5).
    // Indexes outside the text take no part.
    static LONG Modulo10Recursive(LONG lFirst, LONG lLast, const std::wstring& text);
    // The same on a text that is already in the single-byte code page.
    static LONG Modulo10Recursive(LONG lFirst, LONG lLast, const std::string& ansiText);
    // The modulo-11 check value (0 to 10) of the digits from lLast back to lFirst,
    // weighted from lStartWeight upwards, wrapping from 7 back to 2. Non-digits
    // are skipped; indexes outside the text take no part.
    static LONG Modulo11(LONG lFirst, LONG lLast, const std::wstring& text, LONG lStartWeight);
    static LONG Modulo11(LONG lFirst, LONG lLast, const std::string& ansiText, LONG lStartWeight);
    // True when the last character is the modulo-10-recursive digit of the
    // characters before it; false for an empty text.
    static bool IsCheckDigitValid(const std::wstring& text);

    // ------------------------------------------------------------ identifiers
    // GLN: 13 characters, beginning "20", "21", "22", "23" or "76", then digits.
    // The GLN check digit is not tested.
    [[nodiscard]] static bool CheckEAN(const std::wstring& text);
    // ZSR number: one letter followed by six digits, blanks and dots skipped
    // ("a 123.456" -> "A123456"). ZSR switch.
    [[nodiscard]] bool CheckZSR(const std::wstring& input, std::wstring& output) const;
    // NIF: the digits of the input (at most 7 are kept); 1 to 7 accepted.
    // Short-digit switch.
    [[nodiscard]] bool CheckShortDigits(const std::wstring& input, std::wstring& output) const;
    // Social-security number: the digits (at most 13 are kept). 13 digits
    // beginning "756" or "438" are accepted; when not strict also 4 to 10 digits
    // and 11 digits not beginning with 0. Social-security switch.
    [[nodiscard]] bool CheckSSN(const std::wstring& input, std::wstring& output, bool bStrict) const;
    // The digits of the input (at most 14 are kept); 14, 10, 9 or 6 accepted.
    [[nodiscard]] static bool CheckDigitCount(const std::wstring& input, std::wstring& output);
    // A Swiss or Liechtenstein IBAN: 21 characters once blanks are removed, "CH"
    // or "LI", ISO 13616 modulo 97.
    [[nodiscard]] static bool CheckIBAN(const std::wstring& text);
    // A QR-IBAN: 21 characters once blanks are removed, the fifth being "3".
    static bool IsQRIBAN(const std::wstring& text);
    // The first fault of a QR-bill's account and reference that makes the bill unpayable, in
    // this order: an IBAN that is no Swiss or Liechtenstein IBAN with valid check digits
    // (IbanFormat); for a QR reference (any type but 7) an IBAN that is no QR-IBAN
    // (QrIbanRequired) or a reference other than 27 digits with their modulo-10-recursive
    // check digit (EsrReferenceFormat); for type 7 a QR-IBAN (QrIbanNotAllowed) or a reference
    // that is neither empty nor an ISO 11649 creditor reference (EsrReferenceFormat). `insert`
    // receives the value at fault. None when the bill can be paid.
    static std::optional<rechnova::ErrorId> QRBillAccountFault(LONG eEsrType, const std::wstring& iban,
                                                                const std::wstring& reference, std::wstring* insert);
    // The first fault of an orange slip's participant number and reference, as SetEsr checks
    // them: a participant number without its modulo-10-recursive check digit
    // (EsrParticipantFormat), then a reference that CheckESRReference refuses
    // (EsrReferenceFormat). `insert` receives the value at fault. None when the slip can be paid.
    static std::optional<rechnova::ErrorId> EsrSlipFault(LONG eEsrType, const std::wstring& participant,
                                                         const std::wstring& reference, std::wstring* insert);
    // The first fault of a red slip to a bank in its IBAN, as SetEsrRed checks it: an IBAN with
    // letters after its country code and no separate bank account (IbanHasLetters), then an
    // IBAN that CheckIBAN refuses (IbanFormat).
    static std::optional<rechnova::ErrorId> RedSlipBankFault(const std::wstring& iban,
                                                             const std::wstring& bankAccount, std::wstring* insert);
    // A post account of the checked form: at least six characters, a dash as the third and as
    // the last but one.
    static bool IsPostAccountForm(const std::wstring& account);
    // The first fault of a red slip, as SetEsrRed checks it: for a payment to a bank its IBAN
    // (RedSlipBankFault), then a post account that is not of the checked form (PostAccountFormat).
    static std::optional<rechnova::ErrorId> RedSlipFault(bool paymentToBank, const std::wstring& postAccount,
                                                         const std::wstring& iban, const std::wstring& bankAccount,
                                                         std::wstring* insert);
    // True when the reference (blanks already removed) fits the slip type.
    // Types 2 and 3: any. Types 4, 5, 6: 27 characters with their check digit,
    // or 26, which get it appended. Type 7: a reference beginning "RF" must have
    // 5 to 25 characters and valid ISO 11649 check digits; any other is
    // accepted unchanged. Every other type (0,
    // 1, above 7): 16 or 27 characters with their check digit, or 15 or 26
    // characters, which get their check digit appended.
    [[nodiscard]] static bool CheckESRReference(LONG eEsrType, std::wstring& reference);

    // ------------------------------------------------------------ amounts and numbers
    // The amount rounded to the cent (plus 1e-7 away from zero, exactly 0.0 when
    // nothing remains), or with bFiveCents to five cents (last cent digit 0-2
    // down, 3-7 to 5, 8-9 up). Counts in 64-bit cents.
    static double RoundAmount(const double* pdAmount, bool bFiveCents);
    // The value plus 1e-7 with its sign (0 gets +1e-7), formatted with a printf
    // format that holds one conversion f, F, e, E, g or G. See FormatLong.
    static std::wstring FormatDouble(const double* pdValue, const std::wstring& format);
    // The value formatted with a printf format that holds one conversion d or i.
    // Numbers are written with '.' whatever the locale; flags - + blank 0, width,
    // precision and "%%" are understood. A directive that does not fit the value
    // (another conversion, a second conversion, '*' or '#') is copied as it stands.
    template <class T>
        requires(std::is_integral_v<T> || std::is_enum_v<T>) && (sizeof(T) == sizeof(LONG))
    static std::wstring FormatLong(const T* plValue, const std::wstring& format) {
        return FormatLongValue(static_cast<LONG>(*plValue), format);
    }
    // "dd.mm.yyyy", with bWithTime " hh:mm:ss", with bTwoDigitYear the year less
    // 2000 in two digits. Empty for a date of 0 (no date) or one the calendar
    // conversion refuses.
    static std::wstring FormatDate(const DATE* pdDate, bool bWithTime, bool bTwoDigitYear);

    // ------------------------------------------------------------ identifiers for display
    // The social-security number with dots (756.1234.5678.97, 123.45.678.901,
    // 123.45); a number that CheckSSN refuses comes back as given.
    std::wstring FormatSSN(const std::wstring& number) const;
    // The VAT number (Swiss enterprise identification number) from the digits of
    // `number`; 8 digits get their modulo-11 check value appended. Mode 0 or
    // above is the display language: "CHE-123.456.789 MWST" (2 "TVA", 3 "IVA"),
    // other lengths "123.456". Mode -1: "CHE123456789"; mode -10: "123456789".
    // Empty for an empty number or a digit count other than 6, 8 or 9.
    template <class T>
        requires(std::is_integral_v<T> || std::is_enum_v<T>) && (sizeof(T) == sizeof(LONG))
    static std::wstring FormatVATNumber(const T* plMode, const std::wstring& number) {
        return FormatVATNumberValue(static_cast<LONG>(*plMode), number);
    }

    // ------------------------------------------------------------ payment slips
    // The coding line of an ESR slip. The reference has passed CheckESRReference
    // and the participant number is the nine-digit form; an empty type code
    // stands for "01" (type 0), "00" (type 2) or "04" (type 1 and 4 and above).
    // `referenceCopy` receives the reference. A negative amount gives an empty
    // line. False only when an exception was caught (see RecordException).
    template <class T>
        requires(std::is_integral_v<T> || std::is_enum_v<T>) && (sizeof(T) == sizeof(LONG))
    [[nodiscard]] bool BuildESRCodingLine(const T* peEsrType, const double* pdAmount,
                            const std::wstring& reference, const std::wstring& participantNumber,
                            const std::wstring& typeCode, std::wstring& codingLine,
                            std::wstring& referenceCopy) {
        return BuildESRCodingLineValue(static_cast<LONG>(*peEsrType), pdAmount, reference,
                                       participantNumber, typeCode, codingLine, referenceCopy);
    }
    // The two coding lines of a red payment slip: line 2 is the post account as
    // "VVXXXXXXP>"; line 1 is the same without payment to a bank, else the
    // reference, the bank account (or "0000" and IBAN characters 9 to 20), check
    // digits, "+ 07", the clearing number (or IBAN characters 4 to 8) and ">".
    // False only when an exception was caught (see RecordException).
    [[nodiscard]] bool BuildESRRedCodingLine(bool bPaymentToBank, const std::wstring& postAccount,
                               const std::wstring& iban, const std::wstring& bankClearingNumber,
                               const std::wstring& bankAccountNumber, const std::wstring& reference,
                               std::wstring& codingLine1, std::wstring& codingLine2);
    // Blanks removed, upper case, in groups of four ("CH93 0076 2011 6238 5295 7");
    // a length that is a multiple of four ends with a blank.
    static std::wstring FormatIBAN(const std::wstring& iban);
    // Blanks removed, upper case; "RF..." grouped as FormatIBAN, any other in
    // groups of five from the right ("21 00000 00003 13947 14300 09017").
    static std::wstring FormatReference(const std::wstring& reference);
    // A formatted reference of fewer than 21 characters goes whole to `first`;
    // a longer one is split at character 14, which is dropped.
    static void SplitReferenceBlocks(const std::wstring& formatted, std::wstring& first,
                                     std::wstring& second);

protected:
    // Called inside the handler that caught an exception while a coding line was
    // built, before the builder answers false. The current exception can be
    // rethrown with `throw;` to hand it to the writer of its kind. The default
    // records nothing.
    virtual void RecordException(const char* pszSourceFile, int nLine);

    // The check switches; on from construction.
    bool bCheckZSR;
    bool bCheckSSN;
    bool bCheckShortDigits;

private:
    static std::wstring FormatLongValue(LONG lValue, const std::wstring& format);
    static std::wstring FormatVATNumberValue(LONG lMode, const std::wstring& number);
    [[nodiscard]] bool BuildESRCodingLineValue(LONG eEsrType, const double* pdAmount,
                                 const std::wstring& reference,
                                 const std::wstring& participantNumber,
                                 const std::wstring& typeCode, std::wstring& codingLine,
                                 std::wstring& referenceCopy);
};
