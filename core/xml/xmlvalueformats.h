// The value forms of the request writers: how a request value becomes the
// text of an attribute or element. Shared by the 4.50 and the 4.40 writers.
//
// Every form is independent of the process locale: numbers are written with
// '.' as the decimal separator (std::to_chars), dates from the DATE fields
// through the platform's conversion. All forms but CheckMimeTypes are total:
// a value that cannot be converted gives the empty text.
//
// Texts are wide (one wchar_t per character); lengths count characters.
#pragma once

#include "model/addressrecord.h"
#include "model/amounts.h"
#include "model/invoice.h"
#include "model/invoicedata.h"

#include <rechnova/com.h>
#include <rechnova/errortable.h>

#include <string>
#include <string_view>

class CInvoiceBase;

namespace rechnova::xml {

using rechnova::core::FormChars;

// Timestamp bounds of the request timestamps: 2015-01-01 00:00 and
// 2030-12-31 00:00 Swiss time.
inline constexpr LONG kTimestampMin = 1420066800;
inline constexpr LONG kTimestampMax = 1924902000;

// An e-mail address needs more characters than this to be written (and the
// online element with it).
inline constexpr unsigned kEMailMinimumLength = 5;

// Longest texts of a remark, an e-mail address, a web address and an
// instruction's token or value, as the writers cut them (CleanText).
inline constexpr LONG kRemarkLength = 350;
inline constexpr LONG kEMailLength = 70;
inline constexpr LONG kUrlLength = 100;
inline constexpr LONG kInstructionLength = 254;

// Whether a DATE field holds a date, the one test of every writer: not 0, not
// within 1e-7 of it, not NaN, and not a value that denotes 1899-12-30 00:00:00
// to the second (the instant of DATE 0, which reads back as no date). A value
// outside the calendar's range is set (its form is empty).
[[nodiscard]] bool IsDateSet(DATE date);

// The dates that some writers write under a threshold of their own, above
// the no-date of IsDateSet: a card's expiry and validation dates only when
// greater than 0.1 (from 1899-12-30T02:24:00), a gestation date only when its
// magnitude exceeds 1.0 (before 1899-12-29, after 1899-12-31). A load keeps
// none of these that a writer would leave out.
[[nodiscard]] bool IsCardDateWritten(DATE date);
[[nodiscard]] bool IsGestationDateWritten(DATE date);
// How a service's "date_begin" and "date_end" are written: both with their
// time of day when a set end lies after the begin on the same day; otherwise
// the dates alone, the end only when set and greater in magnitude than the
// begin. A load keeps no end date that this leaves out.
struct ServiceDateForms {
    bool withTime;
    bool endWritten;
};
[[nodiscard]] ServiceDateForms ServiceDatesWritten(DATE begin, DATE end);
// Whether a date is written with its time of day, and the rule in the words
// of the load's log line when a stated time of day is not written ("<date>
// <stated> stated, <written> written (<rule>)"). Every writer and the reader
// take a date's rule from here.
struct TimeOfDayWritten {
    bool withTime;
    const wchar_t* rule;
};
// A birthdate, a request date, a card's dates, a gestation date, a case date
// and an extended service's dates: the day alone.
inline constexpr TimeOfDayWritten kDayAlone{false, L"this date is written with the day alone"};
// A service's dates (ServiceDatesWritten).
[[nodiscard]] TimeOfDayWritten ServiceTimesWritten(DATE begin, DATE end);
// The treatment's dates: with the time of day for a hospital stay other than
// an ambulatory one, else the day alone.
[[nodiscard]] TimeOfDayWritten TreatmentTimesWritten(const HospitalGroup& hospital);
// The insured is written (in 4.50 and 4.40) only for a stationary hospital stay.
[[nodiscard]] bool IsInsuredWritten(const HospitalGroup& hospital);
inline constexpr const wchar_t* kInsuredNotWritten = L"the insured is written only for a stationary hospital stay";
// An external factor is written only where it differs from 1 (the value its
// absence stands for) by more than 1e-7; NaN differs too. FactorAsWritten:
// the factor that the written file carries, 1 for one it leaves out.
[[nodiscard]] bool IsFactorWritten(double factor);
[[nodiscard]] double FactorAsWritten(double factor);
// The amount of an extended service as every file writes it: the sum of its
// medical and technical parts, each rounded to the cent.
[[nodiscard]] double ServiceExAmount(double amountMT, double amountTT);
// A service's external factor refitted to its amount by the load: amount / divisor (the
// product of its other factors), or the factor unchanged when the divisor is 0 (no factor
// gives the amount then).
[[nodiscard]] double RefitFactor(double factor, double amount, double divisor);

// One of these thresholds and how a refusal at load states it.
struct WrittenDates {
    bool (*written)(DATE);
    rechnova::ErrorId rule;
    // Whether a load keeps the date: one the writer writes, and whose form in
    // the written file (the day alone) it writes too, so that the written
    // file loads again.
    [[nodiscard]] bool Keeps(DATE date) const;
};
// A card's dates are written only after 1899-12-30T02:24:00; a gestation date
// only more than a day away from 1899-12-30T00:00:00.
inline constexpr WrittenDates kCardDates{IsCardDateWritten, rechnova::ErrorId::CardDatesRule};
inline constexpr WrittenDates kGestationDates{IsGestationDateWritten, rechnova::ErrorId::GestationDateRule};

// Date form "YYYY-MM-DDT00:00:00", or with `withTime` the date-time form
// "YYYY-MM-DDThh:mm:ss". A date on 1899-12-30 keeps its time of day in either
// form, so that it reads back as a date. A DATE that is not set gives the empty
// text; so does a DATE outside the convertible range. DateForm: the same text,
// narrow and without an allocation (for the attributes written per service).
std::wstring DateToText(DATE date, bool withTime);
// The date that DateForm(date, withTime) stands for when read back; 0 for one
// it does not write.
[[nodiscard]] DATE DateAsWritten(DATE date, bool withTime);
FormChars DateForm(DATE date, bool withTime);

// The UTC calendar date of a timestamp (seconds since 1970) as
// "YYYY-MM-DDT00:00:00"; empty when it cannot be converted.
std::wstring TimestampToDateText(LONG timestamp);

// The timestamp limited to kTimestampMin ... kTimestampMax.
[[nodiscard]] LONG ClampTimestamp(LONG timestamp);

// The number of a version text such as "4.50.034" (450034): its digits, with
// the build part and the rest padded to three digits each; 100 for an empty
// text; a number below 100 is multiplied by 100.
[[nodiscard]] LONG VersionToNumber(std::string_view versionText);
// Version and id of a version text: above 100000 the number is split into
// number / 1000 and number % 1000, else the version is the number and the id 0.
void SplitVersion(std::string_view versionText, LONG& version, LONG& id);
void SplitVersion(std::wstring_view versionText, LONG& version, LONG& id);

// A phone or fax entry as text: international part (left out for a code that
// contains "41"; "+" added unless it begins with "+" or "00"), local code
// (its leading "0" dropped after an international part), number; the
// extension is not written.
std::wstring PhoneToText(const PhoneRecord& phone);

// The text cut to its maximum length, every line break counting one
// character against the maximum and a maximum above 64 keeping one character
// less. A text with at least as many line breaks as its maximum stays whole
// (the schema then judges its length).
std::wstring CleanText(std::wstring_view text, LONG maxLength);

// The text with its first character in lower case.
std::wstring LowerFirst(std::wstring_view text);
std::string LowerFirst(std::string_view text);

// "disease", "accident", "maternity", "prevention", "birthdefect"; "unknown" otherwise.
std::wstring TreatmentReasonText(LONG reason);
// 4.30 texts of the hospital stay: admission type ("normal", "relocated",
// "unknown") and discharge type ("normal", "relocated", "deceased", "aborted",
// "unknown").
std::wstring AdmissionTypeText(LONG type);
std::wstring DischargeTypeText(LONG type);

// Amount form: the one money form of model/amounts.h (two decimals, a half
// cent rounded away from zero).
using rechnova::core::AmountForm;
using rechnova::core::AmountText;

// Number form of a double: plain decimal text, '.' as separator, at most 15
// significant digits, no trailing zeros, no trailing point, never an
// exponent ("1", "2.5", "3.7" for 0.037 * 100). "-0" is written "0"; a value
// that is not finite gives "0". NumberForm: the same text, narrow and
// without an allocation.
std::wstring NumberText(double value);
FormChars NumberForm(double value);

// The numbers of one document as a writer sets them: each through the forms
// above, and the first that the form cannot write as the value it holds (NaN or
// an infinity, written "0") kept with the name of its field, so that the writer
// refuses the document naming it instead of writing another value.
class NumberFields {
public:
    FormChars Number(const char* field, double value) {
        Note(field, value);
        return NumberForm(value);
    }
    FormChars Amount(const char* field, double value) {
        Note(field, value);
        return AmountForm(value);
    }
    std::wstring AmountText(const char* field, double value) {
        Note(field, value);
        return rechnova::core::AmountText(value);
    }
    std::wstring NumberText(const char* field, double value) {
        Note(field, value);
        return rechnova::xml::NumberText(value);
    }
    void Clear() { m_field = nullptr; }
    // The field of the first number that could not be written, or null; its value.
    const char* Field() const { return m_field; }
    double Value() const { return m_value; }

private:
    void Note(const char* field, double value);
    const char* m_field = nullptr;
    double m_value = 0;
};

// Checks the MIME type of every document (in list order, positions from 0):
// "application/pdf", "image/jpeg" and "image/png" pass, compared in lower
// case; each other raises error 412 (%1 the lower-cased type, %2 the
// position) for `key`. 0 when all passed, else the status of the last raise.
[[nodiscard]] LONG CheckMimeTypes(CInvoiceBase& common, const void* key, const RecordList<DocumentRecord>& documents);

// ------------------------------------------------------------------ shared by the 4.50 and 4.40 element writers
// The text of a string as it stands (empty for a null string).
std::wstring_view View(const CBstr& text);

// Hospital stay texts: "regular", "emergency"; "cantonal",
// "noncantonal_indicated", "noncantonal_nonindicated"; "general",
// "semi_private", "private", "hospital_comfort", "md_free_choice". Null for
// any other value (the attribute is then left out).
const wchar_t* HospitalizationTypeText(LONG type);
const wchar_t* HospitalizationModeText(LONG mode);
const wchar_t* HospitalizationClassText(LONG cls);

// The treatment days of a stationary stay (Invoice::GetTreatmentDays).
[[nodiscard]] LONG TreatmentDays(const Invoice& request);

// Moves the sign of a unit price onto its partner value (the scale factor of
// an extended service, the quantity of a service): the unit is written as its
// magnitude and the partner carries the sign of the product.
void MoveSign(double& unit, double& partner);

// The DRG adjustments of a service of the DRG list, applied to the values to
// be written: the split of the external factor into the service's factor and
// a cost fraction (`bCostFraction` set when the cost fraction is to be
// written), and for the case-group tariff codes 10, 20 and 30 the dates: the
// treatment's begin and the day of the service's begin as end.
void ApplyDrgAdjustments(const Invoice& request, const ServiceRecord& record, ServiceRecord& written,
                         bool& bCostFraction, double& dCostFraction);

}  // namespace rechnova::xml
