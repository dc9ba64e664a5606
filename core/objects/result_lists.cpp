// The result's first/next pairs over the invoice's lists (grouper and BfS
// records, case details, diagnoses, instructions, documents, extended
// services, services) and the drug and DRG extras by service id.
//
// A first method sets its pair's cursor to 0, a next method moves it on by
// one; both read the entry at the cursor as the list stands at that moment.
// Past the end the outs take the pair's "no entry" values and the answer is 1
// without an abort text, on every further next call too.
//
// A document read from a loaded file exists only as its staged base64 text:
// the document getter decodes it once into the working folder, under the
// document's own base name as the one name-maker makes it (never a path: a
// name that holds separators is cut to its last part; no leading dot), and
// records the copy as the document's file.
#include "model/systemerror.h"
#include "objects/generalinvoiceresult.h"
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "xml/base64coder.h"

#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <tuple>
#include <type_traits>

using rechnova::core::ReplayText;

namespace {

// The replay lines of members that share their code are found by the member's name.
constexpr const rechnova::typeinfo::Interface& kResultInterface =
    rechnova::dispatch::InterfaceTraits<IGeneralInvoiceResult>::Info();
using V = rechnova::ReplayValue;
namespace replay = rechnova::replay::IGeneralInvoiceResult;

// Error ids of this file.
using rechnova::ErrorId;

// Group codes of the drug and DRG services.
constexpr LONG kGroupDrug = 1006;
constexpr LONG kGroupDrg = 1009;

// Narrows a status or number to the plain int that the replay functions are called with here.
int I(LONG value) { return static_cast<int>(value); }

// A value of a pair as its replay line takes it.
const wchar_t* ReplayArg(const CBstr& text) { return ReplayText(text); }
// Dates take this overload as well, since DATE is a double; the template below admits only enums
// and LONG, so no floating value can be cut to a whole number on its way into the replay line.
double ReplayArg(double value) { return value; }
// One template serves every enum of the pairs, so a new enum out-parameter needs no overload of
// its own. Types outside the constraint fail to compile unless another overload takes them.
template <class T>
    requires std::is_enum_v<T> || std::is_same_v<T, LONG>
LONG ReplayArg(T value) {
    return static_cast<LONG>(value);
}

// The replay line of a pair from its status and its values in order.
template <class Replay, class... V>
auto ReplayValues(Replay replay, LONG status, const std::tuple<V&...>& values) {
    // The tuple is unpacked into one call, with the status put in front. The values are matched by
    // position only, so the order of the tuple has to be the parameter order of the replay
    // function.
    return std::apply([&](V&... v) { return replay(I(status), ReplayArg(v)...); }, values);
}

// The order in which the service pair reads the six service lists.
constexpr ServiceListIndex kServiceSequence[] = {kServiceListDrg,   kServiceListLab,     kServiceListDrug,
                                                 kServiceListMigel, kServiceListParamed, kServiceListOther};

// True when the file can be opened for reading and is a regular file.
bool IsReadableFile(const std::string& path) {
    // O_NONBLOCK: a FIFO must not make the caller wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // An empty path ends here too, because open refuses it, so callers need no check of their own
    // for a missing name.
    if (fd < 0) return false;
    // The type is asked of the open descriptor and not of the path, so the answer is about the
    // very file that was opened. A directory can be opened for reading and is turned down only by
    // this test.
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    // The result was stored before the close, so the descriptor is given back on both outcomes.
    return regular;
}

// Decodes the staged base64 text of a loaded document into the working folder
// under a new file named by the one name-maker from the document's name (as a
// staged document is named: cleaned, no leading dot, fitted, a taken name
// followed by a tick). Answers the path of the copy, or the empty text when
// nothing could be decoded (*error: the system's code when the disk or a limit
// refused the copy).
std::string DecodeLoadedDocument(CRechnova& manager, const DocumentRecord& document, int* error) {
    *error = 0;
    // Despite its name this holds the path of the file with the base64 text, not the text itself.
    const std::string base64 = document.bstrBase64File.Utf8();
    // Tested before a target is created, so a missing staged text leaves no empty file in the
    // working folder. *error stays 0, which tells the caller that no system code is known.
    if (!IsReadableFile(base64)) return std::string();
    const std::string folder = manager.GetWorkingDir();
    // Without a folder the target below would shrink to a bare file name and land in the current
    // directory of the process.
    if (folder.empty()) return std::string();

    // Base and extension are handed over separately, in the form the name-maker takes them.
    const rechnova::sys::FileNameParts parts = rechnova::sys::SplitFileName(document.bstrStagedName.str());
    CBstr name;
    // Any answer other than 0 means that there is no usable name. Nothing has been decoded by
    // then, and *error is still 0.
    if (CGeneralInvoiceRequest::CreateNamedFile(CBstr::FromUtf8(folder), parts.base, parts.extension, &name) != 0)
        return std::string();
    // Folder and name are joined as they are, so the folder's text has to end with a separator
    // already.
    const std::string target = folder + name.Utf8();
    CBase64Coder coder;
    // Every result but kDone counts as failure, and the coder gets the error pointer directly, so
    // its code reaches the caller along with the empty path. The unlink matters because a
    // half-written file would otherwise stay in the folder under the document's name.
    if (coder.DecodeFile(base64, target, error) != CBase64Coder::kDone) {
        ::unlink(target.c_str());  // a partial copy of our own making
        return std::string();
    }
    return target;
}

// The values that both service pairs hand out, from a service or an extended
// service record.
template <class Out, class Record>
void CopyServiceValues(Out& out, const Record& s) {
    // Both record types must have members of exactly these names, and both out structs too; that
    // is all the template asks for. A value that only one of the pairs knows belongs into that
    // struct's From method.
    out.tariffType = s.bstrTariffType;
    out.code = s.bstrCode;
    out.referenceCode = s.bstrReferenceCode;
    out.quantity = s.dQuantity;  // with the storno sign
    out.sessionNumber = s.lSessionNumber;
    out.dateBegin = s.dDateBegin;
    // The end is never handed out earlier than the begin. A record with begin 45000 and end 0
    // answers 45000 for both; with end 45003 the end stays 45003.
    out.dateEnd = std::max(s.dDateEnd, s.dDateBegin);
    out.text = s.bstrText;
    out.vatRate = s.dVatRate;
    // Three-way input becomes a yes or no: only the explicit "no" gives enNo, and every other
    // value, an unset one included, counts as obligatory.
    out.isObligatory = s.eIsObligatory == enObligationNo ? enNo : enYes;
    out.remark = s.bstrRemark;
    out.sectionCode = s.bstrSectionCode;
    out.ignoreValidate = s.eIgnoreValidate;
    out.serviceAttributes = s.lServiceAttributes;
    out.providerEAN = s.bstrProviderEAN;
    out.responsibleEAN = s.bstrResponsibleEAN;
    // This id is what a caller passes on to GetXtraDrug or GetXtraDRG to read the extras of the
    // service.
    out.id = s.lID;
}

// The values of the extended-service pair; the initializers are its "no entry" values.
struct ServiceExOut {
    // The tariff type is the one text here that is not empty without an entry; the plain service
    // pair starts with an empty one.
    CBstr tariffType{L"001"}, code{L""}, referenceCode{L""};
    double quantity = 0;
    // Session number and id start at -1 and not at 0, so that the missing entry differs from a
    // record that holds 0.
    LONG sessionNumber = -1;
    DATE dateBegin = 0, dateEnd = 0;
    SideType side = kUnset<SideType>;
    CBstr text{L""};
    // The scaling factors start at 1.0, while units, unit factors and amounts start at 0. The
    // external factors further down start at 1.0 as well.
    double unitMT = 0, unitFactorMT = 0, unitInternalScalingFactorMT = 1.0, amountMT = 0;
    double unitTT = 0, unitFactorTT = 0, unitInternalScalingFactorTT = 1.0, amountTT = 0;
    double amount = 0, vatRate = 0;
    YesNoType isObligatory = enYes;
    CBstr remark{L""};
    LONG groupSize = 0;
    CBstr sectionCode{L""};
    YesNoType ignoreValidate = enNo;
    LONG serviceAttributes = 0;
    TreatmentType treatmentType = kUnset<TreatmentType>;
    double externalFactorMT = 1.0, externalFactorTT = 1.0;
    CBstr providerEAN{L""}, responsibleEAN{L""};
    BillingRoleType billingRole = kUnset<BillingRoleType>;
    MedicalRoleType medicalRole = kUnset<MedicalRoleType>;
    LONG id = -1;

    // The values in the order of the pair's out-parameters.
    auto Values() const {
        // The tuple holds references to the members, not copies, so it must not outlive the
        // struct. Its order has to agree with the tuple of out-pointers in ServiceExPair and with
        // the replay functions. Neighbours such as unitMT and unitFactorMT have the same type, so
        // swapping them would compile and hand out wrong values.
        return std::tie(tariffType, code, referenceCode, quantity, sessionNumber, dateBegin, dateEnd, side, text,
                        unitMT, unitFactorMT, unitInternalScalingFactorMT, amountMT, unitTT, unitFactorTT,
                        unitInternalScalingFactorTT, amountTT, amount, vatRate, isObligatory, remark, groupSize,
                        sectionCode, ignoreValidate, serviceAttributes, treatmentType, externalFactorMT,
                        externalFactorTT, providerEAN, responsibleEAN, billingRole, medicalRole, id);
    }

    // Overwrites every member, so nothing of the "no entry" values is left once a record was
    // found. A member added to the struct needs its line here or in CopyServiceValues, or it would
    // keep its initial value for real entries.
    void From(const ServiceExRecord& s) {
        CopyServiceValues(*this, s);
        side = s.eSide;
        unitMT = s.dUnitMT;
        unitFactorMT = s.dUnitFactorMT;
        unitInternalScalingFactorMT = s.dUnitInternalScalingFactorMT;
        // Rounded on handing out; the unrounded figure stays in dAmountMT of the record.
        amountMT = CInvoiceBase::RoundAmount(&s.dAmountMT, false);
        unitTT = s.dUnitTT;
        unitFactorTT = s.dUnitFactorTT;
        unitInternalScalingFactorTT = s.dUnitInternalScalingFactorTT;
        // Both parts have to be rounded before they are added below. Parts that round to 10.35 and
        // 4.20 give 14.55, so a caller who adds up the two amounts handed out arrives at the same
        // total.
        amountTT = CInvoiceBase::RoundAmount(&s.dAmountTT, false);
        // The charged amount is that of the two rounded parts, not the stored total.
        amount = amountMT + amountTT;
        groupSize = s.lGroupSize;
        treatmentType = s.eTreatmentType;
        externalFactorMT = s.dExternalFactorMT;
        externalFactorTT = s.dExternalFactorTT;
        billingRole = s.eBillingRole;
        medicalRole = s.eMedicalRole;
    }
};

// The values of the service pair; the initializers are its "no entry" values.
struct ServiceOut {
    // Unlike in the extended pair, all texts are empty without an entry, the tariff type included.
    CBstr tariffType{L""}, code{L""}, referenceCode{L""};
    double quantity = 0;
    LONG sessionNumber = -1;
    DATE dateBegin = 0, dateEnd = 0;
    CBstr providerEAN{L""}, responsibleEAN{L""}, text{L""};
    // The unit factor starts at 1.0 here, whereas the two unit factors of the extended pair start
    // at 0.
    double unit = 0, unitFactor = 1.0, externalFactor = 1.0, amount = 0, vatRate = 0;
    YesNoType isObligatory = enYes;
    CBstr remark{L""}, sectionCode{L""};
    YesNoType ignoreValidate = enNo;
    LONG serviceAttributes = 0;
    LONG id = -1;

    // The values in the order of the pair's out-parameters.
    auto Values() const {
        // References again, in the order of the out-pointers in ServicePair. This order is not
        // that of the extended pair: the two EANs come before the text here, and near the end
        // there.
        return std::tie(tariffType, code, referenceCode, quantity, sessionNumber, dateBegin, dateEnd, providerEAN,
                        responsibleEAN, text, unit, unitFactor, externalFactor, amount, vatRate, isObligatory, remark,
                        sectionCode, ignoreValidate, serviceAttributes, id);
    }

    // Fills all members, the shared ones through CopyServiceValues and the four of the single-part
    // price here.
    void From(const ServiceRecord& s) {
        CopyServiceValues(*this, s);
        unit = s.dUnit;
        unitFactor = s.dUnitFactor;
        externalFactor = s.dExternalFactor;
        // There is one amount only, so it is rounded directly and no sum has to be formed.
        amount = CInvoiceBase::RoundAmount(&s.dAmount, false);
    }
};

}  // namespace

// ------------------------------------------------------------------ grouper and BfS records
// Slot scan: from the cursor on, the first present slot is handed out and the
// cursor stays on it; past the last slot type 1, number 0 and an empty name.

template <class RecordType, int N>
HRESULT CGeneralInvoiceResult::SlotPair(bool bFirst, const wchar_t* method, LONG CGeneralInvoiceResult::*cursor,
                                        GrouperRecordSlot (Invoice::*slots)[N],
                                        RecordType* peRecordType, LONG* plNumber, BSTR* pbstrName,
                                        VARIANT_BOOL* pbStatus) {
    // Done ahead of the getter, so the text out is dealt with even when the body leaves at the
    // pointer check.
    ClearOut(pbstrName);
    // These locals live outside the two lambdas because both capture them: the first fills them,
    // the second writes the replay line from them. They start as the "no entry" values.
    LONG type = 1, number = 0;
    CBstr name(L"");
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // The check comes before the cursor is touched, so a call with a null pointer does not
            // skip an entry.
            if (AnyNull(peRecordType, plNumber, pbstrName)) return E_POINTER;
            // The cursor is a reference to the member chosen by the caller, so every step of the
            // loop below is kept for the next call.
            LONG& lCursor = this->*cursor;
            // The cursor rests on the slot handed out last, so a next call has to step off it
            // before it scans; otherwise it would find the same slot again.
            lCursor = bFirst ? 0 : NextCursor(lCursor);
            LONG status = 1;
            // With slots 0 and 2 present out of three, the first call stops at 0 and answers type
            // 1. The next call starts at 1, skips it and answers type 3 from slot 2. The call
            // after that starts at 3, runs no round and answers status 1. A negative cursor also
            // runs no round, so the array is never read outside its bounds.
            for (; lCursor >= 0 && lCursor < N; ++lCursor) {
                const GrouperRecordSlot& slot = (m_pRequest->*slots)[lCursor];
                if (slot.bPresent) {
                    // The type is not stored in the slot but follows from its position: slot 0 is
                    // type 1. The order of the slots and the values of the enum therefore have to
                    // change together.
                    type = lCursor + 1;
                    number = slot.lNumber;
                    name = slot.bstrName;
                    status = 0;
                    break;
                }
            }
            *peRecordType = static_cast<RecordType>(type);
            *plNumber = number;
            // The outs are written on both results, so at the end of the list the caller gets type
            // 1, number 0 and an empty name instead of old values.
            PutText(pbstrName, name);
            return status;
        },
        [&](LONG status) {
            // The line is built by method name because this body serves two record families with
            // different enum types. The name passed in must therefore be exactly that of the
            // interface method.
            return rechnova::FormatReplayLine(kResultInterface, method, I(status),
                                              {V::Long(type), V::Long(number), V::Text(name)});
        });
}

// Starts the walk anew at slot 0, whatever an earlier walk has left in lGrouperCursor.
HRESULT CGeneralInvoiceResult::GetFirstGrouperRecord(GrouperRecordType* peGrouperRecordType, LONG* plNumber,
                                                     BSTR* pbstrName, VARIANT_BOOL* pbStatus) {
    return SlotPair(true, L"GetFirstGrouperRecord", &CGeneralInvoiceResult::lGrouperCursor,
                    &CGeneralInvoiceRequest::grouperSlots, peGrouperRecordType, plNumber, pbstrName, pbStatus);
}

// Goes on from the cursor that GetFirstGrouperRecord set; the same slots and the same cursor have
// to be named in both methods.
HRESULT CGeneralInvoiceResult::GetNextGrouperRecord(GrouperRecordType* peGrouperRecordType, LONG* plNumber,
                                                    BSTR* pbstrName, VARIANT_BOOL* pbStatus) {
    return SlotPair(false, L"GetNextGrouperRecord", &CGeneralInvoiceResult::lGrouperCursor,
                    &CGeneralInvoiceRequest::grouperSlots, peGrouperRecordType, plNumber, pbstrName, pbStatus);
}

// Has its own cursor, so a walk over these records and one over the grouper records can be
// interleaved.
HRESULT CGeneralInvoiceResult::GetFirstBfSRecord(BfSRecordType* peBfSRecordType, LONG* plNumber, BSTR* pbstrName,
                                                 VARIANT_BOOL* pbStatus) {
    return SlotPair(true, L"GetFirstBfSRecord", &CGeneralInvoiceResult::lBfSCursor, &CGeneralInvoiceRequest::bfsSlots,
                    peBfSRecordType, plNumber, pbstrName, pbStatus);
}

// Steps lBfSCursor only; the grouper walk is not moved by it.
HRESULT CGeneralInvoiceResult::GetNextBfSRecord(BfSRecordType* peBfSRecordType, LONG* plNumber, BSTR* pbstrName,
                                                VARIANT_BOOL* pbStatus) {
    return SlotPair(false, L"GetNextBfSRecord", &CGeneralInvoiceResult::lBfSCursor, &CGeneralInvoiceRequest::bfsSlots,
                    peBfSRecordType, plNumber, pbstrName, pbStatus);
}

// ------------------------------------------------------------------ case details, diagnoses, instructions

HRESULT CGeneralInvoiceResult::CaseDetailPair(bool bFirst, BSTR* pbstrTariffType, BSTR* pbstrCode, DATE* pdDateBegin,
                                              DATE* pdDateEnd, BSTR* pbstrACID, VARIANT_BOOL* pbStatus) {
    // The body behind the first and next method of the case details. The texts are dealt with
    // before the pointer check, so that they do not keep what the caller had in them when the call
    // is refused.
    ClearOut(pbstrTariffType, pbstrCode, pbstrACID);
    // A freshly made record doubles as the "no entry" answer: if nothing is found, its initial
    // values are what goes out.
    CaseDetailRecord entry;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pbstrTariffType, pbstrCode, pdDateBegin, pdDateEnd, pbstrACID)) return E_POINTER;
            // The move is stored even when no entry lies at the new place.
            lCaseDetailCursor = bFirst ? 0 : NextCursor(lCaseDetailCursor);
            // The cursor is not compared with the size here; a null pointer from At is the sign
            // that no entry lies there.
            const CaseDetailRecord* found = m_pRequest->caseDetailList.At(lCaseDetailCursor);
            // The record is copied, so the outs and the replay line show the same values.
            if (found) entry = *found;
            PutText(pbstrTariffType, entry.bstrTariffType);
            PutText(pbstrCode, entry.bstrCode);
            *pdDateBegin = entry.dDateBegin;
            *pdDateEnd = entry.dDateEnd;
            PutText(pbstrACID, entry.bstrACID);
            // The end of the list is a plain status 1; no error is raised for it.
            return found ? 0 : 1;
        },
        [&](LONG status) {
            // Both replay functions take the same parameters, so only the function is chosen and
            // the argument list is written once.
            return (bFirst ? &replay::GetFirstCaseDetail : &replay::GetNextCaseDetail)(
                I(status), ReplayText(entry.bstrTariffType), ReplayText(entry.bstrCode), entry.dDateBegin,
                entry.dDateEnd, ReplayText(entry.bstrACID));
        });
}

// Sets the cursor back to 0, so the list can be walked any number of times.
HRESULT CGeneralInvoiceResult::GetFirstCaseDetail(BSTR* pbstrTariffType, BSTR* pbstrCode, DATE* pdDateBegin,
                                                  DATE* pdDateEnd, BSTR* pbstrACID, VARIANT_BOOL* pbStatus) {
    return CaseDetailPair(true, pbstrTariffType, pbstrCode, pdDateBegin, pdDateEnd, pbstrACID, pbStatus);
}

// Continues on lCaseDetailCursor, which no other pair here uses.
HRESULT CGeneralInvoiceResult::GetNextCaseDetail(BSTR* pbstrTariffType, BSTR* pbstrCode, DATE* pdDateBegin,
                                                 DATE* pdDateEnd, BSTR* pbstrACID, VARIANT_BOOL* pbStatus) {
    return CaseDetailPair(false, pbstrTariffType, pbstrCode, pdDateBegin, pdDateEnd, pbstrACID, pbStatus);
}

// Same course as the case details, over the diagnosis list with a cursor of its own. The type out
// is a number and is written only once the pointers are known to be good.
HRESULT CGeneralInvoiceResult::DiagnosisPair(bool bFirst, DiagnosisType* peDiagnosisType, BSTR* pbstrCode,
                                             BSTR* pbstrText, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrCode, pbstrText);
    DiagnosisRecord entry;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(peDiagnosisType, pbstrCode, pbstrText)) return E_POINTER;
            // Stands after the pointer check, so a refused call leaves the walk where it was.
            lDiagnosisCursor = bFirst ? 0 : NextCursor(lDiagnosisCursor);
            const DiagnosisRecord* found = m_pRequest->diagnosisList.At(lDiagnosisCursor);
            // Without a record the entry keeps its initial values, which then go out together with
            // status 1.
            if (found) entry = *found;
            *peDiagnosisType = entry.eDiagnosisType;
            PutText(pbstrCode, entry.bstrCode);
            PutText(pbstrText, entry.bstrText);
            return found ? 0 : 1;
        },
        [&](LONG status) {
            // The enum is passed as a number, while both texts go through ReplayText.
            return (bFirst ? &replay::GetFirstDiagnosis : &replay::GetNextDiagnosis)(
                I(status), I(entry.eDiagnosisType), ReplayText(entry.bstrCode), ReplayText(entry.bstrText));
        });
}

// Begins the diagnosis walk at entry 0; an empty list answers 1 at once.
HRESULT CGeneralInvoiceResult::GetFirstDiagnosis(DiagnosisType* peDiagnosisType, BSTR* pbstrCode, BSTR* pbstrText,
                                                 VARIANT_BOOL* pbStatus) {
    return DiagnosisPair(true, peDiagnosisType, pbstrCode, pbstrText, pbStatus);
}

// Steps on from the diagnosis handed out last.
HRESULT CGeneralInvoiceResult::GetNextDiagnosis(DiagnosisType* peDiagnosisType, BSTR* pbstrCode, BSTR* pbstrText,
                                                VARIANT_BOOL* pbStatus) {
    return DiagnosisPair(false, peDiagnosisType, pbstrCode, pbstrText, pbStatus);
}

// Hands out the token and value pairs of the instruction list one at a time, in list order; both
// texts are empty-handed back as the initial record holds them when the list is at its end.
HRESULT CGeneralInvoiceResult::InstructionPair(bool bFirst, BSTR* pbstrToken, BSTR* pbstrValue,
                                               VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrToken, pbstrValue);
    TokenValuePair entry;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pbstrToken, pbstrValue)) return E_POINTER;
            // Instructions have their own cursor too, so reading them does not disturb a walk over
            // diagnoses or case details.
            lInstructionCursor = bFirst ? 0 : NextCursor(lInstructionCursor);
            const TokenValuePair* found = m_pRequest->instructionList.At(lInstructionCursor);
            if (found) entry = *found;
            PutText(pbstrToken, entry.bstrToken);
            PutText(pbstrValue, entry.bstrValue);
            return found ? 0 : 1;
        },
        [&](LONG status) {
            return (bFirst ? &replay::GetFirstInstruction : &replay::GetNextInstruction)(
                I(status), ReplayText(entry.bstrToken), ReplayText(entry.bstrValue));
        });
}

// Restarts the instruction walk at entry 0.
HRESULT CGeneralInvoiceResult::GetFirstInstruction(BSTR* pbstrToken, BSTR* pbstrValue, VARIANT_BOOL* pbStatus) {
    return InstructionPair(true, pbstrToken, pbstrValue, pbStatus);
}

// Moves the instruction walk on by one entry.
HRESULT CGeneralInvoiceResult::GetNextInstruction(BSTR* pbstrToken, BSTR* pbstrValue, VARIANT_BOOL* pbStatus) {
    return InstructionPair(false, pbstrToken, pbstrValue, pbStatus);
}

// ------------------------------------------------------------------ documents

LONG CGeneralInvoiceResult::ReadDocument(LONG lCursor, YesNoType& eIsURL, CBstr& source, CBstr& title,
                                         CBstr& mimeType) {
    // Sets the "no entry" values first, so the early return below leaves all four outs defined.
    // Without a document the answer is enYes with empty texts.
    eIsURL = enYes;
    source = title = mimeType = CBstr(L"");
    // Not a pointer to const: the path of a decoded copy is written back into the record further
    // down.
    DocumentRecord* document = m_pRequest->documentList.At(lCursor);
    // Past the end is status 1 without an error, in contrast to a document that exists but cannot
    // be delivered, which goes through the fail lambda.
    if (!document) return 1;

    // Nothing to hand out: the document's file is gone or cannot be made (a
    // write the disk or a limit refused names the system's reason).
    auto fail = [&](int error = 0) -> LONG {
        // The outs are reset once more because eIsURL may already say enNo when a later step
        // fails. A failed document thus shows the same values as a missing one and differs by the
        // status.
        eIsURL = enYes;
        source = title = mimeType = CBstr(L"");
        // The answer of this call is the status of the whole method. The staged name tells which
        // document is meant, and an error of 0 stands for the failures without a system code.
        return rechnova::core::RaiseWithCause(m_pCommon, ErrorId::Base64Decode, this, error,
                                              document->bstrStagedName.str().c_str());
    };

    eIsURL = document->bIsURL ? enYes : enNo;
    if (document->bIsURL) {
        // An address is handed out as stored; no file is looked for, as the existence test belongs
        // to the other branch.
        source = document->bstrURL;
    } else {
        // Three cases meet here: a file is already known, only the staged text is known, or
        // neither. The last one fails at once.
        if (document->bstrFile.IsEmpty()) {
            // A document of a loaded file: decoded once, later calls find its copy.
            if (document->bstrBase64File.IsEmpty()) return fail();
            int error = 0;
            // The decoder's system code comes back in error, so the fail call can name the reason
            // when the copy could not be written.
            const std::string decoded = DecodeLoadedDocument(*m_pManager, *document, &error);
            if (decoded.empty()) return fail(error);
            // Stored in the request's own record, so a second walk over the list finds bstrFile
            // filled and hands out the same path instead of making another copy under a new name.
            document->bstrFile = CBstr::FromUtf8(decoded);
        }
        // Tested on each read, also right after decoding. A file deleted between two calls
        // therefore gives the error, and it is not decoded a second time because bstrFile is no
        // longer empty.
        if (!CGeneralInvoiceRequest::FileExists(document->bstrFile)) return fail();
        source = document->bstrFile;
    }
    // Title and type are set last, when no step can fail any more.
    title = document->bstrTitle;
    mimeType = document->bstrMimeType;
    return 0;
}

HRESULT CGeneralInvoiceResult::DocumentPair(bool bFirst, YesNoType* peIsURL, BSTR* pbstrSource, BSTR* pbstrTitle,
                                            BSTR* pbstrMimeType, VARIANT_BOOL* pbStatus) {
    // The three texts are dealt with before the pointer check; peIsURL is written only in the
    // body.
    ClearOut(pbstrSource, pbstrTitle, pbstrMimeType);
    YesNoType isURL = enYes;
    CBstr source(L""), title(L""), mimeType(L"");
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(peIsURL, pbstrSource, pbstrTitle, pbstrMimeType)) return E_POINTER;
            // The cursor moves before the document is read and is not put back on failure. A
            // document that cannot be delivered therefore does not block the walk: the next call
            // goes on to the one after it.
            lDocumentCursor = bFirst ? 0 : NextCursor(lDocumentCursor);
            // The status is kept and not returned at once, so that the outs below are also written
            // when the document failed.
            const LONG status = ReadDocument(lDocumentCursor, isURL, source, title, mimeType);
            *peIsURL = isURL;
            PutText(pbstrSource, source);
            PutText(pbstrTitle, title);
            PutText(pbstrMimeType, mimeType);
            return status;
        },
        [&](LONG status) {
            // Shows the values after a failure as well, which are then enYes and empty texts.
            return (bFirst ? &replay::GetFirstDocument : &replay::GetNextDocument)(
                I(status), I(isURL), ReplayText(source), ReplayText(title), ReplayText(mimeType));
        });
}

// May write to disk: if entry 0 comes from a loaded file and has no copy yet, this call makes it.
HRESULT CGeneralInvoiceResult::GetFirstDocument(YesNoType* peIsURL, BSTR* pbstrSource, BSTR* pbstrTitle,
                                                BSTR* pbstrMimeType, VARIANT_BOOL* pbStatus) {
    return DocumentPair(true, peIsURL, pbstrSource, pbstrTitle, pbstrMimeType, pbStatus);
}

// Decodes, like the first method, only the document it arrives at; the ones behind it stay staged
// until their turn.
HRESULT CGeneralInvoiceResult::GetNextDocument(YesNoType* peIsURL, BSTR* pbstrSource, BSTR* pbstrTitle,
                                               BSTR* pbstrMimeType, VARIANT_BOOL* pbStatus) {
    return DocumentPair(false, peIsURL, pbstrSource, pbstrTitle, pbstrMimeType, pbStatus);
}

// ------------------------------------------------------------------ extended services

HRESULT CGeneralInvoiceResult::ServiceExPair(
    bool bFirst, BSTR* pbstrTariffType, BSTR* pbstrCode, BSTR* pbstrReferenceCode, double* pdQuantity,
    LONG* plSessionNumber, DATE* pdDateBegin, DATE* pdDateEnd, SideType* peSide, BSTR* pbstrText, double* pdUnitMT,
    double* pdUnitFactorMT, double* pdUnitInternalScalingFactorMT, double* pdAmountMT, double* pdUnitTT,
    double* pdUnitFactorTT, double* pdUnitInternalScalingFactorTT, double* pdAmountTT, double* pdAmount,
    double* pdVatRate, YesNoType* peIsObligatory, BSTR* pbstrRemark, LONG* plGroupSize, BSTR* pbstrSectionCode,
    YesNoType* peIgnoreValidate, LONG* plServiceAttributes, TreatmentType* peTreatmentType,
    double* pdExternalFactorMT, double* pdExternalFactorTT, BSTR* pbstrProviderEAN, BSTR* pbstrResponsibleEAN,
    BillingRoleType* peBillingRole, MedicalRoleType* peMedicalRole, LONG* plID, VARIANT_BOOL* pbStatus) {
    // The pointers are gathered once so that clearing, null check and handing out treat them as
    // one. The order must match ServiceExOut::Values() place by place.
    const auto outs = std::make_tuple(
        pbstrTariffType, pbstrCode, pbstrReferenceCode, pdQuantity, plSessionNumber, pdDateBegin, pdDateEnd, peSide,
        pbstrText, pdUnitMT, pdUnitFactorMT, pdUnitInternalScalingFactorMT, pdAmountMT, pdUnitTT, pdUnitFactorTT,
        pdUnitInternalScalingFactorTT, pdAmountTT, pdAmount, pdVatRate, peIsObligatory, pbstrRemark, plGroupSize,
        pbstrSectionCode, peIgnoreValidate, plServiceAttributes, peTreatmentType, pdExternalFactorMT,
        pdExternalFactorTT, pbstrProviderEAN, pbstrResponsibleEAN, peBillingRole, peMedicalRole, plID);
    // Works on the whole tuple ahead of the body, so the text outs are covered even if one of the
    // other pointers turns out to be null.
    ClearTexts(outs);
    ServiceExOut v;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // One null among the pointers refuses the whole call, and the cursor stays where it
            // was.
            if (AnyNull(outs)) return E_POINTER;
            lServiceExCursor = bFirst ? 0 : NextCursor(lServiceExCursor);
            const ServiceExRecord* found = m_pRequest->serviceExList.At(lServiceExCursor);
            // If no record was found, v keeps its initial values and these are handed out.
            if (found) v.From(*found);
            HandOutValues(outs, v.Values());
            return found ? 0 : 1;
        },
        [&](LONG status) {
            // Uses the same v as the outs, so the replay line shows the rounded amounts and the
            // corrected end date, not the raw figures of the record.
            return ReplayValues(bFirst ? &replay::GetFirstServiceEx : &replay::GetNextServiceEx, status, v.Values());
        });
}

// Starts at entry 0 of the extended list. The arguments go on by position, and many neighbours
// share a type, so a changed order would not be caught by the compiler.
HRESULT CGeneralInvoiceResult::GetFirstServiceEx(
    BSTR* pbstrTariffType, BSTR* pbstrCode, BSTR* pbstrReferenceCode, double* pdQuantity, LONG* plSessionNumber,
    DATE* pdDateBegin, DATE* pdDateEnd, SideType* peSide, BSTR* pbstrText, double* pdUnitMT, double* pdUnitFactorMT,
    double* pdUnitInternalScalingFactorMT, double* pdAmountMT, double* pdUnitTT, double* pdUnitFactorTT,
    double* pdUnitInternalScalingFactorTT, double* pdAmountTT, double* pdAmount, double* pdVatRate,
    YesNoType* peIsObligatory, BSTR* pbstrRemark, LONG* plGroupSize, BSTR* pbstrSectionCode,
    YesNoType* peIgnoreValidate, LONG* plServiceAttributes, TreatmentType* peTreatmentType, double* pdExternalFactorMT,
    double* pdExternalFactorTT, BSTR* pbstrProviderEAN, BSTR* pbstrResponsibleEAN, BillingRoleType* peBillingRole,
    MedicalRoleType* peMedicalRole, LONG* plID, VARIANT_BOOL* pbStatus) {
    return ServiceExPair(true, pbstrTariffType, pbstrCode, pbstrReferenceCode, pdQuantity, plSessionNumber,
                         pdDateBegin, pdDateEnd, peSide, pbstrText, pdUnitMT, pdUnitFactorMT,
                         pdUnitInternalScalingFactorMT, pdAmountMT, pdUnitTT, pdUnitFactorTT,
                         pdUnitInternalScalingFactorTT, pdAmountTT, pdAmount, pdVatRate, peIsObligatory, pbstrRemark,
                         plGroupSize, pbstrSectionCode, peIgnoreValidate, plServiceAttributes, peTreatmentType,
                         pdExternalFactorMT, pdExternalFactorTT, pbstrProviderEAN, pbstrResponsibleEAN, peBillingRole,
                         peMedicalRole, plID, pbStatus);
}

// Steps lServiceExCursor, which is separate from the cursor of the plain services.
HRESULT CGeneralInvoiceResult::GetNextServiceEx(
    BSTR* pbstrTariffType, BSTR* pbstrCode, BSTR* pbstrReferenceCode, double* pdQuantity, LONG* plSessionNumber,
    DATE* pdDateBegin, DATE* pdDateEnd, SideType* peSide, BSTR* pbstrText, double* pdUnitMT, double* pdUnitFactorMT,
    double* pdUnitInternalScalingFactorMT, double* pdAmountMT, double* pdUnitTT, double* pdUnitFactorTT,
    double* pdUnitInternalScalingFactorTT, double* pdAmountTT, double* pdAmount, double* pdVatRate,
    YesNoType* peIsObligatory, BSTR* pbstrRemark, LONG* plGroupSize, BSTR* pbstrSectionCode,
    YesNoType* peIgnoreValidate, LONG* plServiceAttributes, TreatmentType* peTreatmentType, double* pdExternalFactorMT,
    double* pdExternalFactorTT, BSTR* pbstrProviderEAN, BSTR* pbstrResponsibleEAN, BillingRoleType* peBillingRole,
    MedicalRoleType* peMedicalRole, LONG* plID, VARIANT_BOOL* pbStatus) {
    return ServiceExPair(false, pbstrTariffType, pbstrCode, pbstrReferenceCode, pdQuantity, plSessionNumber,
                         pdDateBegin, pdDateEnd, peSide, pbstrText, pdUnitMT, pdUnitFactorMT,
                         pdUnitInternalScalingFactorMT, pdAmountMT, pdUnitTT, pdUnitFactorTT,
                         pdUnitInternalScalingFactorTT, pdAmountTT, pdAmount, pdVatRate, peIsObligatory, pbstrRemark,
                         plGroupSize, pbstrSectionCode, peIgnoreValidate, plServiceAttributes, peTreatmentType,
                         pdExternalFactorMT, pdExternalFactorTT, pbstrProviderEAN, pbstrResponsibleEAN, peBillingRole,
                         peMedicalRole, plID, pbStatus);
}

// ------------------------------------------------------------------ services

const ServiceRecord* CGeneralInvoiceResult::FindService(LONG lCursor) const {
    // A negative cursor would pass the size comparison below and index in front of the list, so it
    // is sorted out first.
    if (lCursor < 0) return nullptr;
    // The six lists are read as if they were one long list. With 2 DRG entries, no lab entries and
    // 3 drug entries, cursor 4 becomes 2 after the DRG list, stays 2 after the empty lab list and
    // answers the drug entry at index 2.
    for (ServiceListIndex list : kServiceSequence) {
        const RecordList<ServiceRecord>& services = m_pRequest->serviceLists[list];
        // The pointer leads into the list itself, so it must be used before the list is changed;
        // ServicePair copies the values out right away.
        if (lCursor < services.GetSize()) return &services[lCursor];
        // What is left is the position counted from the start of the next list.
        lCursor -= services.GetSize();
    }
    // The cursor lies behind the last entry of all six lists, or all of them are empty.
    return nullptr;
}

HRESULT CGeneralInvoiceResult::ServicePair(bool bFirst, BSTR* pbstrTariffType, BSTR* pbstrCode,
                                           BSTR* pbstrReferenceCode, double* pdQuantity, LONG* plSessionNumber,
                                           DATE* pdDateBegin, DATE* pdDateEnd, BSTR* pbstrProviderEAN,
                                           BSTR* pbstrResponsibleEAN, BSTR* pbstrText, double* pdUnit,
                                           double* pdUnitFactor, double* pdExternalFactor, double* pdAmount,
                                           double* pdVatRate, YesNoType* peIsObligatory, BSTR* pbstrRemark,
                                           BSTR* pbstrSectionCode, YesNoType* peIgnoreValidate,
                                           LONG* plServiceAttributes, LONG* plID, VARIANT_BOOL* pbStatus) {
    // Same use as in the extended pair, but with this pair's own order, which has to match
    // ServiceOut::Values().
    const auto outs = std::make_tuple(pbstrTariffType, pbstrCode, pbstrReferenceCode, pdQuantity, plSessionNumber,
                                      pdDateBegin, pdDateEnd, pbstrProviderEAN, pbstrResponsibleEAN, pbstrText, pdUnit,
                                      pdUnitFactor, pdExternalFactor, pdAmount, pdVatRate, peIsObligatory, pbstrRemark,
                                      pbstrSectionCode, peIgnoreValidate, plServiceAttributes, plID);
    ClearTexts(outs);
    ServiceOut v;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(outs)) return E_POINTER;
            // The cursor counts across all six lists and holds no list number. If an earlier list
            // grows or shrinks during a walk, the same cursor points to a different service.
            lServiceCursor = bFirst ? 0 : NextCursor(lServiceCursor);
            const ServiceRecord* found = FindService(lServiceCursor);
            if (found) v.From(*found);
            // Runs with and without a record, so no out is left unwritten once the pointers are
            // checked.
            HandOutValues(outs, v.Values());
            return found ? 0 : 1;
        },
        [&](LONG status) {
            return ReplayValues(bFirst ? &replay::GetFirstService : &replay::GetNextService, status, v.Values());
        });
}

// Begins with the first entry of the first list in kServiceSequence that is not empty.
HRESULT CGeneralInvoiceResult::GetFirstService(BSTR* pbstrTariffType, BSTR* pbstrCode, BSTR* pbstrReferenceCode,
                                               double* pdQuantity, LONG* plSessionNumber, DATE* pdDateBegin,
                                               DATE* pdDateEnd, BSTR* pbstrProviderEAN, BSTR* pbstrResponsibleEAN,
                                               BSTR* pbstrText, double* pdUnit, double* pdUnitFactor,
                                               double* pdExternalFactor, double* pdAmount, double* pdVatRate,
                                               YesNoType* peIsObligatory, BSTR* pbstrRemark, BSTR* pbstrSectionCode,
                                               YesNoType* peIgnoreValidate, LONG* plServiceAttributes, LONG* plID,
                                               VARIANT_BOOL* pbStatus) {
    return ServicePair(true, pbstrTariffType, pbstrCode, pbstrReferenceCode, pdQuantity, plSessionNumber, pdDateBegin,
                       pdDateEnd, pbstrProviderEAN, pbstrResponsibleEAN, pbstrText, pdUnit, pdUnitFactor,
                       pdExternalFactor, pdAmount, pdVatRate, peIsObligatory, pbstrRemark, pbstrSectionCode,
                       peIgnoreValidate, plServiceAttributes, plID, pbStatus);
}

// Crosses from one list into the next without a sign to the caller; status 1 comes only after the
// last list.
HRESULT CGeneralInvoiceResult::GetNextService(BSTR* pbstrTariffType, BSTR* pbstrCode, BSTR* pbstrReferenceCode,
                                              double* pdQuantity, LONG* plSessionNumber, DATE* pdDateBegin,
                                              DATE* pdDateEnd, BSTR* pbstrProviderEAN, BSTR* pbstrResponsibleEAN,
                                              BSTR* pbstrText, double* pdUnit, double* pdUnitFactor,
                                              double* pdExternalFactor, double* pdAmount, double* pdVatRate,
                                              YesNoType* peIsObligatory, BSTR* pbstrRemark, BSTR* pbstrSectionCode,
                                              YesNoType* peIgnoreValidate, LONG* plServiceAttributes, LONG* plID,
                                              VARIANT_BOOL* pbStatus) {
    return ServicePair(false, pbstrTariffType, pbstrCode, pbstrReferenceCode, pdQuantity, plSessionNumber, pdDateBegin,
                       pdDateEnd, pbstrProviderEAN, pbstrResponsibleEAN, pbstrText, pdUnit, pdUnitFactor,
                       pdExternalFactor, pdAmount, pdVatRate, peIsObligatory, pbstrRemark, pbstrSectionCode,
                       peIgnoreValidate, plServiceAttributes, plID, pbStatus);
}

// ------------------------------------------------------------------ drug and DRG extras

HRESULT CGeneralInvoiceResult::GetXtraDrug(LONG lID, YesNoType* peIsIndicated, BSTR* pbstrIOCM,
                                           DeliveryType* peDelivery, LONG* plRegulationAttributes,
                                           YesNoType* peHasLimitation, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrIOCM);
    // The answers for a drug without an extra: not indicated and no limitation.
    YesNoType isIndicated = enNo, hasLimitation = enNo;
    CBstr iocm(L"");
    // Without an extra these two stay as the caller passed them, and the replay line shows them.
    DeliveryType delivery = peDelivery ? *peDelivery : kUnset<DeliveryType>;
    // A null pointer must not be read here, since the check for it comes only inside the getter.
    LONG regulation = plRegulationAttributes ? *plRegulationAttributes : 0;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(peIsIndicated, pbstrIOCM, peDelivery, plRegulationAttributes, peHasLimitation))
                return E_POINTER;
            const CGeneralInvoiceRequest& r = *m_pRequest;
            // Status 1 stands for three cases alike: no drug service with this id, no extra record
            // for it, or a record not marked as present.
            LONG status = 1;
            // A negative id is an error and not just "nothing found". The id -1 that the service
            // pairs hand out past the end lands here if it is passed on unchecked.
            if (lID < 0) {
                status = m_pCommon->RaiseError(ErrorId::ServiceNotFound, this, L"GetXtraDrug",
                                               std::to_wstring(lID).c_str());
            } else if (r.FindServiceById(lID, kGroupDrug) >= 0) {
                // The service itself was looked for first, so an extra is only read when a service
                // with that id exists in the drug group.
                const LONG index = r.FindXtraRecord(lID, kGroupDrug);
                // The index has to be tested before the list is read with it, and a record that is
                // there still counts only when bPresent is set.
                if (index >= 0 && r.xtraDrugList[index].bPresent) {
                    const XtraDrugRecord& x = r.xtraDrugList[index];
                    isIndicated = x.eIsIndicated;
                    iocm = x.bstrIOCM;
                    // Delivery and regulation attributes are written to the outs only in this
                    // branch; the other three outs are written below in every case.
                    delivery = x.eDelivery;
                    regulation = x.lRegulationAttributes;
                    hasLimitation = x.eHasLimitation;
                    *peDelivery = delivery;
                    *plRegulationAttributes = regulation;
                    status = 0;
                }
            }
            *peIsIndicated = isIndicated;
            // Reached after the raised error too, so the caller then gets an empty text and not an
            // old one.
            PutText(pbstrIOCM, iocm);
            *peHasLimitation = hasLimitation;
            return status;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetXtraDrug(
                I(status), I(lID), I(isIndicated), ReplayText(iocm), I(delivery), I(regulation), I(hasLimitation));
        });
}

// Looks up by id, not by cursor, so it can be called in the middle of a service walk without
// moving it.
HRESULT CGeneralInvoiceResult::GetXtraDRG(LONG lID, double* pdSplitFactor1, double* pdSplitFactor2,
                                          VARIANT_BOOL* pbStatus) {
    // Without an extra both factors are answered as 1.0. Here, unlike with the drug extra, no out
    // keeps the caller's value.
    double factor1 = 1.0, factor2 = 1.0;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pdSplitFactor1, pdSplitFactor2)) return E_POINTER;
            const CGeneralInvoiceRequest& r = *m_pRequest;
            LONG status = 1;
            // The same split as for drugs: a negative id raises the error, an unknown one quietly
            // answers 1.
            if (lID < 0) {
                status = m_pCommon->RaiseError(ErrorId::ServiceNotFound, this, L"GetXtraDRG",
                                               std::to_wstring(lID).c_str());
            } else if (r.FindServiceById(lID, kGroupDrg) >= 0) {
                // Service and extra are both asked for with the DRG group code, so the two lookups
                // have to keep naming the same group.
                const LONG index = r.FindXtraRecord(lID, kGroupDrg);
                if (index >= 0 && r.xtraDrgList[index].bPresent) {
                    factor1 = r.xtraDrgList[index].dSplitFactor1;
                    factor2 = r.xtraDrgList[index].dSplitFactor2;
                    // Set only after both factors were read, so status 0 means that they come from
                    // a record, even if they happen to be 1.0.
                    status = 0;
                }
            }
            *pdSplitFactor1 = factor1;
            *pdSplitFactor2 = factor2;
            return status;
        },
        [&](LONG status) {
            // The id goes into the line on every outcome, so a lookup that found nothing can be
            // replayed as well.
            return rechnova::replay::IGeneralInvoiceResult::GetXtraDRG(I(status), I(lID), factor1, factor2);
        });
}
