// The result object's life cycle, its links, GetAbortInfo, the address
// hand-out and the getters of the header groups, balance and VAT lines,
// payment slips, parties, treatment, law and card.
//
// Every getter reads the request's data block at the moment of the call and
// copies what it finds; only GetCard and the VAT pair change state of their
// own (the card counter and the VAT cursor).
#include "objects/generalinvoiceresult.h"

#include "model/amounts.h"
#include "objects/address.h"
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>

using rechnova::core::ReplayText;

// The constructor passes the sourceName of this record to GuardedWork, so the record must be
// usable before any manager is attached to the object.
const rechnova::core::FrameClass CGeneralInvoiceResult::kFrameClass = {"GeneralInvoiceResult",
                                                                        &IID_IGeneralInvoiceResult, nullptr};

namespace {

// The replay lines of members that share their code are found by the member's name.
constexpr const rechnova::typeinfo::Interface& kResultInterface =
    rechnova::dispatch::InterfaceTraits<IGeneralInvoiceResult>::Info();
using V = rechnova::ReplayValue;
namespace replay = rechnova::replay::IGeneralInvoiceResult;

// The absolute value of the tick count read as a signed 32-bit number.
LONG TickInstanceId() {
    // The cast turns counts from 2^31 upwards into negative numbers, and the next line folds those
    // back. A count of 4294967295 reads as -1 and gives 1. The id is therefore not unique: two
    // objects created in the same tick share one, and so do the counts n and 2^32 - n.
    LONG tick = static_cast<LONG>(rechnova::sys::GetTickCount());
    // INT32_MIN has no positive counterpart in 32 bits, so std::abs would overflow on it, which is
    // undefined behaviour. That single value is mapped to INT32_MAX instead.
    return tick == INT32_MIN ? INT32_MAX : std::abs(tick);
}

// The request block keeps some flags as bool while the interface hands out YesNoType. Fields that
// are already stored as YesNoType, such as eHasExpenseLoading in GetXtraHospital, go out without
// this step.
YesNoType YesNo(bool flag) { return flag ? enYes : enNo; }

// The replay functions take int. Enum values also pass through here, by their implicit conversion
// to LONG, which keeps the argument lists of the replay lambdas uniform.
int I(LONG value) { return static_cast<int>(value); }

}  // namespace

// ------------------------------------------------------------------ life cycle

CGeneralInvoiceResult::CGeneralInvoiceResult() {
    // The constructor sets no links. AttachToManager supplies them later, so the work done here
    // uses nothing but the static class record and the tick count.
    rechnova::core::GuardedWork(kFrameClass.sourceName, RECHNOVA_FRAME_SITE, false,
                                [&]() { instanceID = TickInstanceId(); });
}

CGeneralInvoiceResult::~CGeneralInvoiceResult() {
    // The abort information is dropped by the object's address, so this must happen before the
    // address can be reused by another object. The call goes through the class and not through
    // m_pCommon, which DetachFromManager may already have set to null.
    CInvoiceBase::DropAbortInfo(this);
}

// This step only writes a trace line with the reference count and the two ids. It answers S_OK in
// every case, so it gives the creation of the object no reason to fail.
HRESULT CGeneralInvoiceResult::FinalConstruct() {
    rechnova::core::TraceLifecycle(m_pCommon, "generalInvoiceResult::finalConstruct", this, RefCount(), taskID,
                                   instanceID);
    return S_OK;
}

// The three links are set together here and cleared together in DetachFromManager. The work
// lambdas of the getters dereference m_pRequest without a check of their own, so they must not run
// before this call or after the detach. The arguments are stored as they come, with no test for
// null.
void CGeneralInvoiceResult::AttachToManager(CRechnova* manager, CGeneralInvoiceRequest* request,
                                            CInvoiceBase* common) {
    m_pManager = manager;
    m_pRequest = request;
    m_pCommon = common;
}

// A client may still hold the result object when its manager goes away. Clearing the links lets
// that state be recognised, and RefuseDisconnected holds the answer for it. All three have to go,
// because PatientParty and HandOutAddress use m_pCommon and m_pManager besides the request.
void CGeneralInvoiceResult::DetachFromManager() {
    m_pManager = nullptr;
    m_pRequest = nullptr;
    m_pCommon = nullptr;
}

void CGeneralInvoiceResult::FinalRelease() {
    // The trace line carries the same fields as the one from FinalConstruct, so the two can be
    // paired by instanceID. If DetachFromManager has run before, the first argument is null here.
    rechnova::core::TraceLifecycle(m_pCommon, "generalInvoiceResult::finalRelease", this, RefCount(), taskID,
                                   instanceID);
}

// ------------------------------------------------------------------ helpers

LONG CGeneralInvoiceResult::RefuseDisconnected() {
    // The text explains the refusal in words, while the code below is for programs. Nothing here
    // reads the manager, request or common link, since those are null once the object is detached.
    AddExceptionMessage(
        "GeneralInvoiceResult: the manager of this result object has been released; the result has no invoice "
        "to read any more.");
    // The same code is stored as the last exception code and returned as the status, so the two
    // ways of learning about the refusal agree.
    SetLastExceptionCode(kDisconnected);
    return kDisconnected;
}

// Every text leaves as a newly allocated BSTR that the client owns and must free. The old value of
// *out is overwritten without being freed, which is why the getters run ClearOut first and call
// this once per parameter. A null text becomes an empty string, so the client does not have to
// tell null from empty.
void CGeneralInvoiceResult::PutText(BSTR* out, const CBstr& text) {
    if (text.IsNull()) {
        BSTR empty = SysAllocString(L"");
        // SysAllocString returns null for a non-null source only when memory runs out. The
        // exception leaves the work lambda from here, so statements after the PutText call,
        // including the remaining out parameters, are skipped.
        if (!empty) throw std::bad_alloc();
        *out = empty;
    } else {
        *out = text.copy();
    }
}

// The return value doubles as the status of the getters that end with this call: S_OK is 0 and
// means success, and a failed creation gives its negative HRESULT. The out pointer is written at
// once, so callers must have checked it for null.
HRESULT CGeneralInvoiceResult::HandOutAddress(const AddressRecord& record, IAddress** ppIAddress) {
    *ppIAddress = nullptr;
    // An address whose type is undefined counts as not set. The client then gets a null pointer
    // together with success, so it has to test the pointer and not only the status.
    if (record.eAddressType == enAddressUndefined) return S_OK;
    // The address keeps the manager, and with it the common object, alive for
    // as long as the client holds it.
    return CAddress::CreateInstance(m_pCommon, static_cast<IRechnova*>(m_pManager), &record, ppIAddress);
}

// Both out pointers must be non-null. The creditor pointer is cleared before the bank address is
// built, because the second HandOutAddress call, which would clear it too, is not reached when the
// first one fails.
HRESULT CGeneralInvoiceResult::HandOutSlipAddresses(const AddressRecord& bank, const AddressRecord& creditor,
                                                    IAddress** ppIBankAddress, IAddress** ppICreditorAddress) {
    *ppICreditorAddress = nullptr;
    HRESULT hr = HandOutAddress(bank, ppIBankAddress);
    // The test is FAILED and not a comparison with null, because a bank address that was never set
    // comes back as S_OK with a null pointer, and the creditor address still has to follow.
    if (FAILED(hr)) return hr;
    return HandOutAddress(creditor, ppICreditorAddress);
}

// ------------------------------------------------------------------ COM methods

HRESULT CGeneralInvoiceResult::GetAbortInfo(BSTR* pbstrAbort, VARIANT_BOOL* pbStatus) {
    // This method does not use RunGetter as the getters below do, and it reads nothing from the
    // request block itself. The frame function receives both out parameters directly and does the
    // whole job.
    return rechnova::core::FrameGetAbortInfo(Frame(), RECHNOVA_FRAME_SITE, pbstrAbort, pbStatus);
}

// ------------------------------------------------------------------ header groups

HRESULT CGeneralInvoiceResult::GetRequest(LanguageType* peDataLanguage, RoleType* peRoleType, PlaceType* pePlaceType,
                                          BSTR* pbstrRoleTitle, YesNoType* peIsStorno, YesNoType* peIsCopy,
                                          BSTR* pbstrRemark, VARIANT_BOOL* pbStatus) {
    // The text parameters are cleared before the getter runs, so they hold a defined value on
    // every way out, including a refusal. This happens ahead of the AnyNull test, so ClearOut must
    // accept null pointers.
    ClearOut(pbstrRoleTitle, pbstrRemark);
    // These locals live outside both lambdas on purpose. The first lambda fills them and the
    // second reads them for the replay line. When the first returns early with E_POINTER, the
    // replay line shows the initial values set here.
    LanguageType language = kUnset<LanguageType>;
    RoleType role = kUnset<RoleType>;
    PlaceType place = kUnset<PlaceType>;
    YesNoType storno = enNo, copy = enNo;
    CBstr roleTitle, remark;
    // The getters share this shape: the first lambda does the work and returns the status, the
    // second turns that status and the locals into a replay line. The status is 0 when the data is
    // there, 1 when the group is absent and a negative HRESULT on failure. pbStatus is not among
    // the tested pointers below, as it is passed to RunGetter.
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // The parameters are tested together before the first one is written. A call with one
            // null pointer therefore leaves the numeric and enum parameters of the caller
            // untouched.
            if (AnyNull(peDataLanguage, peRoleType, pePlaceType, pbstrRoleTitle, peIsStorno, peIsCopy, pbstrRemark))
                return E_POINTER;
            // The data language belongs to the request object itself, while the other values come
            // from its request group. The language is therefore meaningful even when the status
            // says that the group is absent.
            const CGeneralInvoiceRequest& r = *m_pRequest;
            language = r.eDataLanguage;
            role = r.request.eRoleType;
            place = r.request.ePlaceType;
            roleTitle = r.request.bstrRoleTitle;
            storno = YesNo(r.request.bIsStorno);
            copy = YesNo(r.request.bIsCopy);
            remark = r.request.bstrRemark;
            *peDataLanguage = language;
            *peRoleType = role;
            *pePlaceType = place;
            // The locals were all filled before the first out parameter is written. If PutText
            // throws here, they already hold the complete set of values.
            PutText(pbstrRoleTitle, roleTitle);
            *peIsStorno = storno;
            *peIsCopy = copy;
            PutText(pbstrRemark, remark);
            // A status of 1 is an answer and not a failure. The out parameters have been written
            // with what the group holds, so the client must look at the status to know whether
            // SetRequest-like data stands behind them.
            return r.request.bRequestPresent ? 0 : 1;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetRequest(
                I(status), I(language), I(role), I(place), ReplayText(roleTitle), I(storno), I(copy),
                ReplayText(remark));
        });
}

HRESULT CGeneralInvoiceResult::GetProcessing(YesNoType* pePrintAtIntermediate, YesNoType* ePrintGuarantorCopy,
                                             BSTR* pbstrTCToken, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrTCToken);
    YesNoType atIntermediate = enNo, guarantorCopy = enNo;
    CBstr token;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pePrintAtIntermediate, ePrintGuarantorCopy, pbstrTCToken)) return E_POINTER;
            // The group has no presence flag that is consulted here, so a call with valid pointers
            // answers 0 even if the values were never set.
            const ProcessingGroup& g = m_pRequest->processing;
            atIntermediate = YesNo(g.bPrintAtIntermediate);
            guarantorCopy = YesNo(g.bPrintGuarantorCopy);
            token = g.bstrTCToken;
            *pePrintAtIntermediate = atIntermediate;
            *ePrintGuarantorCopy = guarantorCopy;
            // The token goes through PutText like the other texts, so an unset one arrives as an
            // empty string and not as null.
            PutText(pbstrTCToken, token);
            return 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetProcessing(
                I(status), I(atIntermediate), I(guarantorCopy), ReplayText(token));
        });
}

HRESULT CGeneralInvoiceResult::GetTransport(BSTR* pbstrFromEAN, BSTR* pbstrFromPFXFile, BSTR* pbstrFromPFXPassword,
                                            BSTR* pbstrViaEAN, BSTR* pbstrToEAN, BSTR* pbstrToBinDERFile,
                                            VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrFromEAN, pbstrFromPFXFile, pbstrFromPFXPassword, pbstrViaEAN, pbstrToEAN, pbstrToBinDERFile);
    // There are five locals for six text parameters. The password has none, which keeps it out of
    // the values that the replay lambda works with; anyone adding a local for it would have to
    // keep it out of the replay line too.
    CBstr from, pfxFile, via, to, derFile;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pbstrFromEAN, pbstrFromPFXFile, pbstrFromPFXPassword, pbstrViaEAN, pbstrToEAN,
                        pbstrToBinDERFile))
                return E_POINTER;
            const TransportGroup& g = m_pRequest->transport;
            from = g.bstrFromEAN;
            pfxFile = g.bstrFromPFXFile;
            via = g.bstrViaEAN;
            to = g.bstrToEAN;
            derFile = g.bstrToBinDERFile;
            // The out parameters are filled in the order of the signature, with the password
            // between the file name and the via number. Each is a separate allocation owned by the
            // client.
            PutText(pbstrFromEAN, from);
            PutText(pbstrFromPFXFile, pfxFile);
            // The password never leaves the core: a set one is shown masked.
            PutText(pbstrFromPFXPassword,
                    CBstr(g.bstrFromPFXPassword.IsEmpty() ? L"" : CInvoiceBase::kMaskedPassword));
            PutText(pbstrViaEAN, via);
            PutText(pbstrToEAN, to);
            PutText(pbstrToBinDERFile, derFile);
            // The presence flag affects only the status. A stored password is masked above whether
            // or not the group is present, since that choice depends only on the text being empty.
            return g.bTransportPresent ? 0 : 1;
        },
        [&](LONG status) {
            // The argument in the password's position is nullptr, so the line does not even show
            // the masked text. The position must stay filled, or the later arguments would move
            // into the wrong places.
            return rechnova::replay::IGeneralInvoiceResult::GetTransport(
                I(status), ReplayText(from), ReplayText(pfxFile), nullptr, ReplayText(via),
                ReplayText(to), ReplayText(derFile));
        });
}

HRESULT CGeneralInvoiceResult::GetPackage(BSTR* pbstrSoftwarePackage, LONG* plSoftwareVersion, LONG* plSoftwareID,
                                          BSTR* pbstrSoftwareCopyright, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrSoftwarePackage, pbstrSoftwareCopyright);
    CBstr package, copyright;
    LONG version = 0, id = 0;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pbstrSoftwarePackage, plSoftwareVersion, plSoftwareID, pbstrSoftwareCopyright))
                return E_POINTER;
            // The reference is taken anew in each call, so the answer follows the current content
            // of the request and is not a snapshot from the time the result was created.
            const PackageGroup& g = m_pRequest->package;
            package = g.bstrSoftwarePackage;
            version = g.lSoftwareVersion;
            id = g.lSoftwareID;
            copyright = g.bstrSoftwareCopyright;
            PutText(pbstrSoftwarePackage, package);
            *plSoftwareVersion = version;
            *plSoftwareID = id;
            PutText(pbstrSoftwareCopyright, copyright);
            // An absent group still hands out the stored version and id. A version of 0 alone is
            // thus no sign of absence; the status is.
            return g.bPackagePresent ? 0 : 1;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetPackage(
                I(status), ReplayText(package), I(version), I(id), ReplayText(copyright));
        });
}

HRESULT CGeneralInvoiceResult::GetCredit(BSTR* pbstrRequestCreditID, DATE* pdRequestCreditDate,
                                         LONG* plRequestCreditTimestamp, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrRequestCreditID);
    CBstr creditId;
    DATE date = 0;
    LONG timestamp = 0;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pbstrRequestCreditID, pdRequestCreditDate, plRequestCreditTimestamp)) return E_POINTER;
            const CreditGroup& g = m_pRequest->credit;
            creditId = g.bstrRequestCreditID;
            date = g.dRequestCreditDate;
            // The stored timestamp goes out as it is, even when it is 0. GetInvoice and
            // GetReminder differ here: they replace a 0 by the timestamp of the request.
            timestamp = g.lRequestCreditTimestamp;
            PutText(pbstrRequestCreditID, creditId);
            *pdRequestCreditDate = date;
            *plRequestCreditTimestamp = timestamp;
            // The date and timestamp have been written by now in either case, so a status of 1
            // leaves the caller with the stored values and not with its own earlier ones.
            return g.bCreditPresent ? 0 : 1;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetCredit(
                I(status), ReplayText(creditId), date, I(timestamp));
        });
}

HRESULT CGeneralInvoiceResult::GetInvoice(BSTR* pbstrRequestInvoiceID, DATE* pdRequestInvoiceDate,
                                          LONG* plRequestInvoiceTimestamp, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrRequestInvoiceID);
    CBstr invoiceId;
    DATE date = 0;
    LONG timestamp = 0;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pbstrRequestInvoiceID, pdRequestInvoiceDate, plRequestInvoiceTimestamp)) return E_POINTER;
            const InvoiceGroup& g = m_pRequest->invoice;
            invoiceId = g.bstrRequestInvoiceID;
            date = g.dRequestInvoiceDate;
            // A stored 0 stands for the request timestamp that SetInvoice took.
            timestamp = g.lRequestInvoiceTimestamp;
            // The replacement needs both conditions. With the group present, a stored 0 and a
            // request timestamp of 1700000000, the client gets 1700000000. With the group absent
            // the 0 stays, so no timestamp is made up for an invoice that was never set. The local
            // is changed and not the record, so the request is left as it was and the replay line
            // shows the value that was handed out.
            if (g.bInvoicePresent && timestamp == 0) timestamp = m_pRequest->GetRequestTimestamp();
            PutText(pbstrRequestInvoiceID, invoiceId);
            *pdRequestInvoiceDate = date;
            *plRequestInvoiceTimestamp = timestamp;
            return g.bInvoicePresent ? 0 : 1;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetInvoice(
                I(status), ReplayText(invoiceId), date, I(timestamp));
        });
}

HRESULT CGeneralInvoiceResult::GetReminder(BSTR* pbstrRequestReminderID, DATE* pdRequestReminderDate,
                                           LONG* plRequestReminderTimestamp, LONG* plReminderLevel,
                                           BSTR* pbstrReminderText, double* pdAmountReminder,
                                           VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrRequestReminderID, pbstrReminderText);
    CBstr reminderId, text;
    DATE date = 0;
    LONG timestamp = 0, level = 0;
    double amount = 0;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pbstrRequestReminderID, pdRequestReminderDate, plRequestReminderTimestamp, plReminderLevel,
                        pbstrReminderText, pdAmountReminder))
                return E_POINTER;
            const ReminderGroup& g = m_pRequest->reminder;
            reminderId = g.bstrRequestReminderID;
            date = g.dRequestReminderDate;
            timestamp = g.lRequestReminderTimestamp;
            // The rule is the one used in GetInvoice: a present reminder with a stored 0 takes the
            // request timestamp. It is looked up at the time of this call, so the answer can
            // change if the request timestamp changes in between.
            if (g.bReminderPresent && timestamp == 0) timestamp = m_pRequest->GetRequestTimestamp();
            level = g.lReminderLevel;
            text = g.bstrReminderText;
            amount = g.dAmountReminder;
            PutText(pbstrRequestReminderID, reminderId);
            *pdRequestReminderDate = date;
            *plRequestReminderTimestamp = timestamp;
            *plReminderLevel = level;
            PutText(pbstrReminderText, text);
            *pdAmountReminder = amount;
            // The level and amount of an absent reminder are still copied, so the status must be
            // checked before either is used.
            return g.bReminderPresent ? 0 : 1;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetReminder(
                I(status), ReplayText(reminderId), date, I(timestamp), I(level), ReplayText(text), amount);
        });
}

HRESULT CGeneralInvoiceResult::GetTiers(TiersModeType* peTiersMode, BSTR* pbstrVatNumber, double* pdAmountPrepaid,
                                        VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrVatNumber);
    TiersModeType mode = kUnset<TiersModeType>;
    CBstr vatNumber;
    double prepaid = 0;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(peTiersMode, pbstrVatNumber, pdAmountPrepaid)) return E_POINTER;
            const TiersGroup& g = m_pRequest->tiers;
            mode = g.eTiersMode;
            // An empty number bypasses the formatter and goes out as an empty text. Any other
            // number is formatted on each call with the request's data language, so the client can
            // receive a text that differs from the stored one. The replay line shows the formatted
            // form.
            vatNumber = g.bstrVatNumber.IsEmpty()
                            ? CBstr(L"")
                            : CBstr(CInvoiceBase::FormatVATNumber(&m_pRequest->eDataLanguage, g.bstrVatNumber.str()));
            prepaid = g.dAmountPrepaid;
            *peTiersMode = mode;
            PutText(pbstrVatNumber, vatNumber);
            *pdAmountPrepaid = prepaid;
            // The VAT number and the prepaid amount are handed out even if this flag is false;
            // only the status tells the difference.
            return g.bTiersPresent ? 0 : 1;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetTiers(
                I(status), I(mode), ReplayText(vatNumber), prepaid);
        });
}

// ------------------------------------------------------------------ balance and VAT lines

HRESULT CGeneralInvoiceResult::GetBalance(double* pdAmount, double* pdAmountObligatory, double* pdAmountPrepaid,
                                          double* pdAmountReminder, double* pdAmountDue, double* pdAmountVat,
                                          VARIANT_BOOL* pbStatus) {
    // The record is declared outside the lambdas so that the replay line can read it. It is a
    // copy, which matters because the VAT amount may be changed in it below.
    BalanceRecord b;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pdAmount, pdAmountObligatory, pdAmountPrepaid, pdAmountReminder, pdAmountDue, pdAmountVat))
                return E_POINTER;
            // The whole record is copied before the VAT test. Setting dAmountVat to zero then
            // affects the answer alone, and the request keeps its computed amount. The other five
            // amounts are passed on unchanged, so they are not recalculated when the VAT is
            // hidden.
            b = m_pRequest->balance;
            // Without a VAT number the invoice shows no VAT.
            if (!rechnova::core::ChargesVat(*m_pRequest)) b.dAmountVat = 0.0;
            *pdAmount = b.dAmount;
            *pdAmountObligatory = b.dAmountObligatory;
            *pdAmountPrepaid = b.dAmountPrepaid;
            *pdAmountReminder = b.dAmountReminder;
            *pdAmountDue = b.dAmountDue;
            *pdAmountVat = b.dAmountVat;
            // No presence flag is consulted for the balance, so a call with valid pointers answers
            // 0 even for a request without services.
            return 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetBalance(
                I(status), b.dAmount, b.dAmountObligatory, b.dAmountPrepaid, b.dAmountReminder, b.dAmountDue,
                b.dAmountVat);
        });
}

namespace {

// The VAT line at the cursor into vat and rate; 1 (and both 0.0) outside the list.
LONG ReadVatLine(const RecordList<VatRateEntry>& list, LONG cursor, double& vat, double& rate) {
    // At gives null for a position without an entry, which covers both an empty list and the end
    // of a loop. An empty list therefore answers 1 already for cursor 0.
    const VatRateEntry* entry = list.At(cursor);
    if (!entry) {
        // Both values are reset so that a client that ignores the status does not see the numbers
        // of an earlier line again.
        vat = rate = 0.0;
        return 1;
    }
    vat = entry->dVat;
    rate = entry->dVatRate;
    return 0;
}

}  // namespace

// One cursor serves both methods and belongs to the result object. Two loops over the VAT lines of
// the same object would therefore disturb each other.
HRESULT CGeneralInvoiceResult::VatPair(bool bFirst, double* pdVat, double* pdVatRate, VARIANT_BOOL* pbStatus) {
    double vat = 0, rate = 0;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pdVat, pdVatRate)) return E_POINTER;
            // The cursor moves before the read, so it stays on the line that was handed out last.
            // With a single VAT line, GetFirstVat reads position 0 and answers 0, and the
            // following GetNextVat looks past it and answers 1 with two zeros. The move comes
            // after the null test, so a call refused with E_POINTER does not skip a line.
            lVatCursor = bFirst ? 0 : NextCursor(lVatCursor);
            const LONG status = ReadVatLine(m_pRequest->vatRateList, lVatCursor, vat, rate);
            *pdVat = vat;
            *pdVatRate = rate;
            return status;
        },
        [&](LONG status) {
            // The two replay functions have the same signature, so one expression can pick between
            // them. The line has to name the method that the client really called, since replaying
            // GetNextVat in place of GetFirstVat would not reset the cursor.
            return (bFirst ? &replay::GetFirstVat : &replay::GetNextVat)(
                I(status), vat, rate);
        });
}

// This sets the cursor back to 0 each time, so a client can start the loop over at any point.
HRESULT CGeneralInvoiceResult::GetFirstVat(double* pdVat, double* pdVatRate, VARIANT_BOOL* pbStatus) {
    return VatPair(true, pdVat, pdVatRate, pbStatus);
}

// The call continues from wherever the cursor stands. A client that wants the list from its
// beginning has to call GetFirstVat before this.
HRESULT CGeneralInvoiceResult::GetNextVat(double* pdVat, double* pdVatRate, VARIANT_BOOL* pbStatus) {
    return VatPair(false, pdVat, pdVatRate, pbStatus);
}

// ------------------------------------------------------------------ payment slips

HRESULT CGeneralInvoiceResult::GetEsrType(EsrType* peEsrType, VARIANT_BOOL* pbStatus) {
    // Without a slip the caller's value stays, and the replay line shows it.
    EsrType type = peEsrType ? *peEsrType : kUnset<EsrType>;
    // The local starts with the caller's own value, so the parameter is read before the getter
    // runs. With a null pointer there is nothing to read, and the line shows the unset value
    // together with E_POINTER.
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(peEsrType)) return E_POINTER;
            // The three slip records are tested in a fixed order: esr, then esrRed, then esrQR. If
            // more than one is present, the first of them decides. The red record has no type
            // field, so its type is a constant, whereas the QR record can answer with a plain QR
            // type or with the red QR type.
            const CGeneralInvoiceRequest& r = *m_pRequest;
            if (r.esr.bPresent)
                type = r.esr.eEsrType;
            else if (r.esrRed.bPresent)
                type = enRedPayinSlip;
            else if (r.esrQR.bPresent)
                type = r.esrQR.eEsrType;
            else
                return 1;
            *peEsrType = type;
            // Only this path and the null test differ from the answer 1, and only this path writes
            // to the caller's variable.
            return 0;
        },
        [&](LONG status) { return rechnova::replay::IGeneralInvoiceResult::GetEsrType(I(status), I(type)); });
}

// The view holds pointers into the request and no copies. It is valid only while the request stays
// unchanged, so SlipGetter reads it completely within one call. The texts must be listed in the
// order in which GetEsr passes its out parameters, because the two are matched by index.
CGeneralInvoiceResult::SlipView CGeneralInvoiceResult::EsrSlip(const CGeneralInvoiceRequest& request) {
    const EsrRecord& e = request.esr;
    return {e.bPresent,
            e.eEsrType,
            {&e.bstrParticipantNumber, &e.bstrReferenceNumber, &e.bstrBankAccount},
            e.lPaymentPeriod,
            &e.bankAddress,
            &e.creditorAddress};
}

// This is the one slip with four texts. Its record has no type, so the view carries the unset
// value, which is not handed out because GetEsrRed runs SlipGetter untyped.
CGeneralInvoiceResult::SlipView CGeneralInvoiceResult::EsrRedSlip(const CGeneralInvoiceRequest& request) {
    const EsrRedRecord& e = request.esrRed;
    return {e.bPresent,
            kUnset<EsrType>,
            {&e.bstrPostAccount, &e.bstrIBAN, &e.bstrReferenceNumber, &e.bstrRemarks},
            e.lPaymentPeriod,
            &e.bankAddress,
            &e.creditorAddress};
}

CGeneralInvoiceResult::SlipView CGeneralInvoiceResult::EsrQRSlip(const CGeneralInvoiceRequest& request) {
    // The presence flag alone is not enough here, because the same record serves GetEsrRedQR. A
    // present record of another type is reported as absent.
    const EsrQRRecord& e = request.esrQR;
    // The QR record also carries the red QR slip (type 7), which this getter does not show.
    return {e.bPresent && (e.eEsrType == enEsrQR || e.eEsrType == enEsrQRplus),
            e.eEsrType,
            {&e.bstrIBAN, &e.bstrReferenceNumber, &e.bstrCustomerNote},
            e.lPaymentPeriod,
            &e.bankAddress,
            &e.creditorAddress};
}

CGeneralInvoiceResult::SlipView CGeneralInvoiceResult::EsrRedQRSlip(const CGeneralInvoiceRequest& request) {
    // This reads the same record as EsrQRSlip but accepts only the type that the other one
    // rejects. At most one of GetEsrQR and GetEsrRedQR can thus find a slip at any time. The
    // second text is the remarks here, where the other view has the reference number.
    const EsrQRRecord& e = request.esrQR;
    return {e.bPresent && e.eEsrType == enRedPayinSlipQR,
            e.eEsrType,
            {&e.bstrIBAN, &e.bstrRemarks, &e.bstrCustomerNote},
            e.lPaymentPeriod,
            &e.bankAddress,
            &e.creditorAddress};
}

// One body serves the four slip getters. The read function selects the record and its texts,
// bTyped says whether the method has a type parameter, and eNoSlip is the type reported when the
// slip is missing. The texts list must have as many entries as the read function supplies, in the
// same order.
HRESULT CGeneralInvoiceResult::SlipGetter(const wchar_t* method, SlipView (*read)(const CGeneralInvoiceRequest&),
                                          bool bTyped, EsrType* peEsrType, EsrType eNoSlip,
                                          std::initializer_list<BSTR*> texts, IAddress** ppIBankAddress,
                                          IAddress** ppICreditorAddress, LONG* plPaymentPeriod,
                                          VARIANT_BOOL* pbStatus) {
    // The out pointers are copied into an array so that both lambdas can reach them by index.
    // std::copy does not check the size, so the list may hold at most four entries; the largest
    // caller, GetEsrRed, uses all four.
    BSTR* outs[4] = {};
    const size_t count = texts.size();
    std::copy(texts.begin(), texts.end(), outs);
    for (size_t i = 0; i < count; ++i) ClearOut(outs[i]);
    ClearOut(ppIBankAddress, ppICreditorAddress);
    // An absent slip still reports a type to the client. GetEsr answers enRedPayinSlip and
    // GetEsrQR answers enEsrQR in that case, both with status 1.
    EsrType type = eNoSlip;
    // The values start as empty texts, so an absent slip hands out empty strings. The fourth stays
    // unused for the getters with three texts.
    CBstr values[4] = {CBstr(L""), CBstr(L""), CBstr(L""), CBstr(L"")};
    LONG period = 0;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // A null type pointer is an error only for the typed getters. The two untyped ones
            // pass nullptr on purpose and must not be refused for it.
            if ((bTyped && !peEsrType) || std::any_of(outs, outs + count, [](BSTR* out) { return !out; }) ||
                AnyNull(ppIBankAddress, ppICreditorAddress, plPaymentPeriod))
                return E_POINTER;
            const SlipView slip = read(*m_pRequest);
            if (slip.bPresent) {
                type = slip.eEsrType;
                // Each text is copied out of the request, since the view only points to it. The
                // loop runs to count, so a caller with more out parameters than the view has texts
                // would dereference a pointer that was not set.
                for (size_t i = 0; i < count; ++i) values[i] = *slip.texts[i];
                period = slip.lPaymentPeriod;
            }
            if (bTyped) *peEsrType = type;
            for (size_t i = 0; i < count; ++i) PutText(outs[i], values[i]);
            *plPaymentPeriod = period;
            // The addresses of an absent slip are not looked at. Their out pointers stay as
            // ClearOut left them, and the texts, type and period have already been filled with
            // their defaults.
            if (!slip.bPresent) return 1;
            // The addresses come last because they can fail. When one does, its HRESULT becomes
            // the status, although the texts and the period have been written by then.
            return HandOutSlipAddresses(*slip.bankAddress, *slip.creditorAddress, ppIBankAddress,
                                        ppICreditorAddress);
        },
        [&](LONG status) {
            const wchar_t* t[4] = {ReplayText(values[0]), ReplayText(values[1]), ReplayText(values[2]),
                                   ReplayText(values[3])};
            // The replay lambda also runs for a call refused because of a null pointer, so the out
            // pointers have to be tested again before they are read.
            const void* bank = ppIBankAddress ? *ppIBankAddress : nullptr;
            const void* creditor = ppICreditorAddress ? *ppICreditorAddress : nullptr;
            // The arguments must follow the signature of the named method. Both typed getters have
            // a type and three texts. Of the untyped ones GetEsrRed has four texts and GetEsrRedQR
            // three, so count tells them apart. A new getter with another shape would need its own
            // branch.
            if (bTyped)
                return rechnova::FormatReplayLine(kResultInterface, method, I(status),
                                                  {V::Long(type), V::Text(t[0]), V::Text(t[1]), V::Text(t[2]),
                                                   V::Pointer(bank), V::Pointer(creditor), V::Long(period)});
            if (count == 4)
                return rechnova::FormatReplayLine(kResultInterface, method, I(status),
                                                  {V::Text(t[0]), V::Text(t[1]), V::Text(t[2]), V::Text(t[3]),
                                                   V::Pointer(bank), V::Pointer(creditor), V::Long(period)});
            return rechnova::FormatReplayLine(kResultInterface, method, I(status),
                                              {V::Text(t[0]), V::Text(t[1]), V::Text(t[2]), V::Pointer(bank),
                                               V::Pointer(creditor), V::Long(period)});
        });
}

HRESULT CGeneralInvoiceResult::GetEsr(EsrType* peEsrType, BSTR* pbstrParticipantNumber, BSTR* pbstrReferenceNumber,
                                      BSTR* pbstrBankAccount, IAddress** ppIBankAddress, IAddress** ppICreditorAddress,
                                      LONG* plPaymentPeriod, VARIANT_BOOL* pbStatus) {
    // The method name given as text selects the entry in the interface description, so it must
    // match the interface member exactly.
    return SlipGetter(L"GetEsr", &EsrSlip, true, peEsrType, enRedPayinSlip,
                      {pbstrParticipantNumber, pbstrReferenceNumber, pbstrBankAccount}, ppIBankAddress,
                      ppICreditorAddress, plPaymentPeriod, pbStatus);
}

HRESULT CGeneralInvoiceResult::GetEsrRed(BSTR* pbstrPostAccount, BSTR* pbstrIBAN, BSTR* pbstrReferenceNumber,
                                         BSTR* pbstrRemarks, IAddress** ppIBankAddress, IAddress** ppICreditorAddress,
                                         LONG* plPaymentPeriod, VARIANT_BOOL* pbStatus) {
    // No type parameter exists here, so the pointer is null and the type for a missing slip has no
    // effect on the client.
    return SlipGetter(L"GetEsrRed", &EsrRedSlip, false, nullptr, kUnset<EsrType>,
                      {pbstrPostAccount, pbstrIBAN, pbstrReferenceNumber, pbstrRemarks}, ppIBankAddress,
                      ppICreditorAddress, plPaymentPeriod, pbStatus);
}

HRESULT CGeneralInvoiceResult::GetEsrQR(EsrType* peEsrType, BSTR* pbstrIBAN, BSTR* pbstrReferenceNumber,
                                        BSTR* bstrCustomerNote, IAddress** ppIBankAddress,
                                        IAddress** ppICreditorAddress, LONG* plPaymentPeriod,
                                        VARIANT_BOOL* pbStatus) {
    // Both enEsrQR and enEsrQRplus slips are found here, and the type parameter tells the client
    // which one it got.
    return SlipGetter(L"GetEsrQR", &EsrQRSlip, true, peEsrType, enEsrQR,
                      {pbstrIBAN, pbstrReferenceNumber, bstrCustomerNote}, ppIBankAddress, ppICreditorAddress,
                      plPaymentPeriod, pbStatus);
}

HRESULT CGeneralInvoiceResult::GetEsrRedQR(BSTR* pbstrIBAN, BSTR* pbstrRemarks, BSTR* bstrCustomerNote,
                                           IAddress** ppIBankAddress, IAddress** ppICreditorAddress,
                                           LONG* plPaymentPeriod, VARIANT_BOOL* pbStatus) {
    // The slip type is fixed for this method, so none is handed out. A client that does not know
    // which QR getter to call can ask GetEsrType first.
    return SlipGetter(L"GetEsrRedQR", &EsrRedQRSlip, false, nullptr, kUnset<EsrType>,
                      {pbstrIBAN, pbstrRemarks, bstrCustomerNote}, ppIBankAddress, ppICreditorAddress,
                      plPaymentPeriod, pbStatus);
}

// ------------------------------------------------------------------ parties
// A party has no presence flag: one that was never set answers 0 with empty
// texts and a null address.

HRESULT CGeneralInvoiceResult::ProviderParty(PartyMember party, const wchar_t* method, BSTR* pbstrEAN, BSTR* pbstrZSR,
                                             BSTR* pbstrNIF, BSTR* pbstrSpecialty, IAddress** ppIAddress,
                                             VARIANT_BOOL* pbStatus) {
    // The address pointer is cleared with the texts, so it is null if the call ends before
    // HandOutAddress is reached.
    ClearOut(pbstrEAN, pbstrZSR, pbstrNIF, pbstrSpecialty, ppIAddress);
    CBstr ean, zsr, nif, specialty;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pbstrEAN, pbstrZSR, pbstrNIF, pbstrSpecialty, ppIAddress)) return E_POINTER;
            // The party is chosen by a pointer to member, which is resolved against the request at
            // the time of the call. The caller can thus name biller, provider or referrer without
            // the object being attached yet.
            const PartyRecord& p = m_pRequest->*party;
            ean = p.bstrEAN;
            zsr = p.bstrZSR;
            nif = p.bstrNIF;
            specialty = p.bstrSpecialty;
            PutText(pbstrEAN, ean);
            PutText(pbstrZSR, zsr);
            PutText(pbstrNIF, nif);
            PutText(pbstrSpecialty, specialty);
            // The address is handed out after the four texts and supplies the status. A failure to
            // create it therefore reaches the client as an error even though the texts are filled.
            return HandOutAddress(p.address, ppIAddress);
        },
        [&](LONG status) {
            return rechnova::FormatReplayLine(kResultInterface, method, I(status),
                                              {V::Text(ean), V::Text(zsr), V::Text(nif), V::Text(specialty),
                                               V::Pointer(ppIAddress ? *ppIAddress : nullptr)});
        });
}

// This is the short form for parties whose getter shows just a number and an address. The other
// texts of the PartyRecord are not reported.
HRESULT CGeneralInvoiceResult::EanParty(PartyMember party, const wchar_t* method, BSTR* pbstrEAN,
                                        IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrEAN, ppIAddress);
    CBstr ean;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pbstrEAN, ppIAddress)) return E_POINTER;
            const PartyRecord& p = m_pRequest->*party;
            ean = p.bstrEAN;
            PutText(pbstrEAN, ean);
            return HandOutAddress(p.address, ppIAddress);
        },
        [&](LONG status) {
            return rechnova::FormatReplayLine(kResultInterface, method, I(status),
                                              {V::Text(ean), V::Pointer(ppIAddress ? *ppIAddress : nullptr)});
        });
}

// Patient and insured share a record type of their own with sex, birth date and insurance number,
// so they cannot go through ProviderParty or EanParty.
HRESULT CGeneralInvoiceResult::PatientParty(PatientMember person, const wchar_t* method, SexType* peSexType,
                                            DATE* pdBirthdate, BSTR* pbstrSSN, IAddress** ppIAddress,
                                            VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrSSN, ppIAddress);
    SexType sex = kUnset<SexType>;
    DATE birthdate = 0;
    CBstr ssn;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(peSexType, pdBirthdate, pbstrSSN, ppIAddress)) return E_POINTER;
            const PatientRecord& p = m_pRequest->*person;
            sex = p.eSexType;
            birthdate = p.dBirthdate;
            // The number is formatted by the common object, so this getter needs m_pCommon as well
            // as the request. The client and the replay line both receive the formatted text,
            // while the record keeps its own.
            ssn = CBstr(m_pCommon->FormatSSN(p.bstrSSN.str()));
            *peSexType = sex;
            *pdBirthdate = birthdate;
            PutText(pbstrSSN, ssn);
            return HandOutAddress(p.address, ppIAddress);
        },
        [&](LONG status) {
            return rechnova::FormatReplayLine(kResultInterface, method, I(status),
                                              {V::Long(sex), V::Double(birthdate), V::Text(ssn),
                                               V::Pointer(ppIAddress ? *ppIAddress : nullptr)});
        });
}

HRESULT CGeneralInvoiceResult::GetBiller(BSTR* pbstrEAN, BSTR* pbstrZSR, BSTR* pbstrNIF, BSTR* pbstrSpecialty,
                                         IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    // The member pointer and the method name must name the same party. A mismatch would compile
    // and would hand out one party while the replay line names another.
    return ProviderParty(&CGeneralInvoiceRequest::biller, L"GetBiller", pbstrEAN, pbstrZSR, pbstrNIF, pbstrSpecialty,
                         ppIAddress, pbStatus);
}

HRESULT CGeneralInvoiceResult::GetProvider(BSTR* pbstrEAN, BSTR* pbstrZSR, BSTR* pbstrNIF, BSTR* pbstrSpecialty,
                                           IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    return ProviderParty(&CGeneralInvoiceRequest::provider, L"GetProvider", pbstrEAN, pbstrZSR, pbstrNIF,
                         pbstrSpecialty, ppIAddress, pbStatus);
}

HRESULT CGeneralInvoiceResult::GetReferrer(BSTR* pbstrEAN, BSTR* pbstrZSR, BSTR* pbstrNIF, BSTR* pbstrSpecialty,
                                           IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    return ProviderParty(&CGeneralInvoiceRequest::referrer, L"GetReferrer", pbstrEAN, pbstrZSR, pbstrNIF,
                         pbstrSpecialty, ppIAddress, pbStatus);
}

HRESULT CGeneralInvoiceResult::GetInsurance(BSTR* pbstrEAN, IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    // Only the number and the address go out, so a client cannot see from this method whether the
    // insurance record holds further texts.
    return EanParty(&CGeneralInvoiceRequest::insurance, L"GetInsurance", pbstrEAN, ppIAddress, pbStatus);
}

HRESULT CGeneralInvoiceResult::GetDebitor(BSTR* pbstrEAN, IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    return EanParty(&CGeneralInvoiceRequest::debitor, L"GetDebitor", pbstrEAN, ppIAddress, pbStatus);
}

HRESULT CGeneralInvoiceResult::GetPatient(SexType* peSexType, DATE* pdBirthdate, BSTR* pbstrSSN, IAddress** ppIAddress,
                                          VARIANT_BOOL* pbStatus) {
    // A patient that was never set still gives status 0, so the client has to judge by the values
    // themselves.
    return PatientParty(&CGeneralInvoiceRequest::patient, L"GetPatient", peSexType, pdBirthdate, pbstrSSN, ppIAddress,
                        pbStatus);
}

HRESULT CGeneralInvoiceResult::GetInsured(SexType* peSexType, DATE* pdBirthdate, BSTR* pbstrSSN, IAddress** ppIAddress,
                                          VARIANT_BOOL* pbStatus) {
    return PatientParty(&CGeneralInvoiceRequest::insured, L"GetInsured", peSexType, pdBirthdate, pbstrSSN, ppIAddress,
                        pbStatus);
}

HRESULT CGeneralInvoiceResult::GetGuarantor(IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    ClearOut(ppIAddress);
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(ppIAddress)) return E_POINTER;
            // The address is the only thing read from the guarantor. With no address set, the
            // client gets status 0 and a null pointer, which is how it learns that there is none.
            return HandOutAddress(m_pRequest->guarantor.address, ppIAddress);
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetGuarantor(I(status), ppIAddress ? *ppIAddress : nullptr);
        });
}

// The employer has a registration number that EanParty does not report, so it needs a body of its
// own. The rest follows the same order: texts first, then the address, whose result is the status.
HRESULT CGeneralInvoiceResult::GetEmployer(BSTR* pbstrEAN, BSTR* pbstrRegNumber, IAddress** ppIAddress,
                                           VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrEAN, pbstrRegNumber, ppIAddress);
    CBstr ean, regNumber;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pbstrEAN, pbstrRegNumber, ppIAddress)) return E_POINTER;
            const PartyRecord& p = m_pRequest->employer;
            ean = p.bstrEAN;
            regNumber = p.bstrRegNumber;
            PutText(pbstrEAN, ean);
            PutText(pbstrRegNumber, regNumber);
            return HandOutAddress(p.address, ppIAddress);
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetEmployer(
                I(status), ReplayText(ean), ReplayText(regNumber), ppIAddress ? *ppIAddress : nullptr);
        });
}

// ------------------------------------------------------------------ treatment, law and card

HRESULT CGeneralInvoiceResult::GetTreatment(BSTR* pbstrAPID, BSTR* pbstrACID, DATE* pdDateBegin, DATE* pdDateEnd,
                                            CantonType* peTreatmentCanton, TreatmentType* peTreatmentType,
                                            TreatmentReasonType* peTreatmentReason, DATE* pdGestationWeek13,
                                            VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrAPID, pbstrACID);
    // The whole group is held in one local, in place of a variable for each value. If the call is
    // refused for a null pointer, the replay line shows the group's default values.
    TreatmentGroup t;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(pbstrAPID, pbstrACID, pdDateBegin, pdDateEnd, peTreatmentCanton, peTreatmentType,
                        peTreatmentReason, pdGestationWeek13))
                return E_POINTER;
            // The group is copied once, so the out parameters and the replay line come from the
            // same state of the request.
            t = m_pRequest->treatment;
            PutText(pbstrAPID, t.bstrAPID);
            PutText(pbstrACID, t.bstrACID);
            *pdDateBegin = t.dDateBegin;
            *pdDateEnd = t.dDateEnd;
            *peTreatmentCanton = t.eTreatmentCanton;
            *peTreatmentType = t.eTreatmentType;
            *peTreatmentReason = t.eTreatmentReason;
            *pdGestationWeek13 = t.dGestationWeek13;
            // The dates, canton and types have been written even when this gives 1, so an absent
            // treatment overwrites what the caller had in its variables.
            return t.bTreatmentPresent ? 0 : 1;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetTreatment(
                I(status), ReplayText(t.bstrAPID), ReplayText(t.bstrACID), t.dDateBegin, t.dDateEnd,
                I(t.eTreatmentCanton), I(t.eTreatmentType), I(t.eTreatmentReason), t.dGestationWeek13);
        });
}

HRESULT CGeneralInvoiceResult::GetXtraHospital(TreatmentType* peTreatmentType, DATE* pdDateHospitalization,
                                               LONG* plTreatmentDays, HospitalizationType* peHospitalizationType,
                                               HospitalizationMode* peHospitalizationMode,
                                               HospitalizationClass* peHospitalizationClass, BSTR* pbstrSectionMajor,
                                               YesNoType* peHasExpenseLoading, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrSectionMajor);
    HospitalGroup h;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(peTreatmentType, pdDateHospitalization, plTreatmentDays, peHospitalizationType,
                        peHospitalizationMode, peHospitalizationClass, pbstrSectionMajor, peHasExpenseLoading))
                return E_POINTER;
            // The treatment type reported here is the hospital group's own field and not the one
            // GetTreatment reads, so the two methods can give different answers.
            h = m_pRequest->hospital;
            *peTreatmentType = h.eTreatmentType;
            *pdDateHospitalization = h.dDateHospitalization;
            *plTreatmentDays = h.lTreatmentDays;
            *peHospitalizationType = h.eHospitalizationType;
            *peHospitalizationMode = h.eHospitalizationMode;
            *peHospitalizationClass = h.eHospitalizationClass;
            PutText(pbstrSectionMajor, h.bstrSectionMajor);
            *peHasExpenseLoading = h.eHasExpenseLoading;
            // Hospital data has its own presence flag, so a request with a treatment but without
            // hospital data answers 0 in GetTreatment and 1 here.
            return h.bXtraHospitalPresent ? 0 : 1;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetXtraHospital(
                I(status), I(h.eTreatmentType), h.dDateHospitalization, I(h.lTreatmentDays), I(h.eHospitalizationType),
                I(h.eHospitalizationMode), I(h.eHospitalizationClass), ReplayText(h.bstrSectionMajor),
                I(h.eHasExpenseLoading));
        });
}

HRESULT CGeneralInvoiceResult::GetLaw(LawType* peLawType, DATE* pdCaseDate, BSTR* pbstrCaseID, BSTR* pbstrInsuredID,
                                      VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrCaseID, pbstrInsuredID);
    LawGroup l;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull(peLawType, pdCaseDate, pbstrCaseID, pbstrInsuredID)) return E_POINTER;
            // The copy includes bLawPresent, so the status and the values handed out belong to the
            // same state of the group.
            l = m_pRequest->law;
            *peLawType = l.eLawType;
            *pdCaseDate = l.dCaseDate;
            PutText(pbstrCaseID, l.bstrCaseID);
            PutText(pbstrInsuredID, l.bstrInsuredID);
            // With the flag unset the law type and case date are whatever the group holds, so the
            // client should read them only on status 0.
            return l.bLawPresent ? 0 : 1;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetLaw(
                I(status), I(l.eLawType), l.dCaseDate, ReplayText(l.bstrCaseID), ReplayText(l.bstrInsuredID));
        });
}

HRESULT CGeneralInvoiceResult::GetCard(BSTR* pbstrCardID, DATE* pdExpiryDate, DATE* pdValidationDate,
                                       BSTR* pbstrValidationID, BSTR* pbstrValidationServer, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrCardID, pbstrValidationID, pbstrValidationServer);
    CardRecord c;
    return RunGetter(
        RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // The test comes before the counter is read and advanced, so a refused call does not
            // change which card the next call shows.
            if (AnyNull(pbstrCardID, pdExpiryDate, pdValidationDate, pbstrValidationID, pbstrValidationServer))
                return E_POINTER;
            // Odd calls read the insured's card when there is one: with both
            // cards set the calls alternate patient, insured, patient, ...
            const bool odd = (lCardCounter & 1) != 0;
            // With counter 0 the patient's card is read, and with counter 1 the insured's card if
            // it is present. If only the patient has a card, each call returns that card. If only
            // the insured has one, an even call finds no card and answers 1, and the next call
            // answers 0, so a client looking for both has to call twice whatever the first status
            // says.
            c = (odd && m_pRequest->insuredCard.bPresent) ? m_pRequest->insuredCard : m_pRequest->card;
            // The counter wraps around after 2^32 calls and keeps alternating.
            lCardCounter = static_cast<LONG>(static_cast<uint32_t>(lCardCounter) + 1u);
            PutText(pbstrCardID, c.bstrCardID);
            *pdExpiryDate = c.dExpiryDate;
            *pdValidationDate = c.dValidationDate;
            PutText(pbstrValidationID, c.bstrValidationID);
            PutText(pbstrValidationServer, c.bstrValidationServer);
            // The flag is that of the card chosen for this call, so the status says nothing about
            // the other card.
            return c.bPresent ? 0 : 1;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceResult::GetCard(
                I(status), ReplayText(c.bstrCardID), c.dExpiryDate, c.dValidationDate, ReplayText(c.bstrValidationID),
                ReplayText(c.bstrValidationServer));
        });
}
