// The request's header methods: Initialize, SetRequest, SetProcessing,
// SetTransport, SetPackage, SetCredit, SetInvoice, SetReminder, SetTiers and
// the two factory properties, checked on the stored data block, the status,
// the abort text and the replay lines of the session log.
#include "coretest.h"
#include "keptrefusals.h"
#include "requesttest.h"

#include "objects/address.h"
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>

#include <gtest/gtest.h>

#include <rechnova/sysutil.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using rechnova::test::Bstr;
using rechnova::test::Arg;
using rechnova::test::ComPtr;
using rechnova::test::LogEntry;

// A failed check answers its error id + 513.
constexpr HRESULT StatusOf(int errorId) { return errorId + 513; }

// A manager of the static core with its request; the request's methods are
// called on the object itself so that the stored fields can be read.
class RequestHeaderTest : public rechnova::test::RequestTest {
protected:
    // A file of a few bytes in the test's folder.
    std::string MakeFile(const std::string& name) { return WriteRootFile(name, "0123"); }
};

// ------------------------------------------------------------------ Initialize

TEST_F(RequestHeaderTest, InitializeTakesOnlyTheThreeLanguagesAndStartsANewInvoice) {
    struct Case {
        LanguageType given;
        LanguageType stored;
    };
    const Case cases[] = {{enFrench, enFrench}, {static_cast<LanguageType>(7), enGerman},
                          {enItalian, enItalian}, {static_cast<LanguageType>(0), enGerman}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.given));
        Bstr id(L"R-1");
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, req_->SetInvoice(id.get(), 45000.0, 5, &ok));
        const LONG taskBefore = req_->taskID;

        ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, req_->Initialize(c.given, &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        EXPECT_EQ(c.stored, req_->eDataLanguage);
        EXPECT_EQ(taskBefore + 1, req_->taskID);
        EXPECT_FALSE(req_->invoice.bInvoicePresent);
    }
    // The replay line logs the language as passed.
    const auto entries = EntriesOf("Initialize");
    ASSERT_EQ(4u, entries.size());
    EXPECT_EQ("0", entries[1].at("status"));
    EXPECT_EQ("IGeneralInvoiceRequest", entries[1].at("interface"));
    EXPECT_EQ("7", entries[1].at("argv1"));
    EXPECT_EQ("1", entries[1].at("argn"));
}

// ------------------------------------------------------------------ SetRequest

TEST_F(RequestHeaderTest, SetRequestChecksRoleThenPlaceAndStoresEverything) {
    struct Case {
        LONG role;
        LONG place;
        HRESULT status;
        PlaceType storedPlace;
        LONG given;
        const wchar_t* abort;
    };
    const Case cases[] = {
        {enRolePhysician, enPlacePractice, S_OK, enPlacePractice, 1, L""},
        {enRolePhysician, -2, S_OK, enPlacePractice, 2, L""},
        {enRolePhysician, enPlaceHospital, S_OK, enPlaceHospital, 2, L""},
        {8192, enPlacePractice, StatusOf(118), enPlacePractice, 1, L"Die Rolle (eRoleType) '8192' ist nicht gültig!"},
        {enRolePhysician, 3, StatusOf(119), static_cast<PlaceType>(3), 3, L"Der Ort (ePlaceType) '3' ist nicht gültig!"},
        {enRolePhysician, -3, StatusOf(119), enPlacePractice, 3, L"Der Ort (ePlaceType) '-3' ist nicht gültig!"},
        // The place is checked only when the role passed.
        {3, 3, StatusOf(118), static_cast<PlaceType>(3), 3, L"Die Rolle (eRoleType) '3' ist nicht gültig!"},
        // The most negative place has no 32-bit absolute value.
        {enRolePhysician, INT_MIN, StatusOf(119), enPlacePractice, INT_MAX,
         L"Der Ort (ePlaceType) '-2147483648' ist nicht gültig!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.role << "/" << c.place);
        Bstr title(L"Dr. med.");
        Bstr remark(L"line 1\r\nline 2\r");
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(c.status, req_->SetRequest(static_cast<RoleType>(c.role), static_cast<PlaceType>(c.place),
                                              title.get(), enYes, enNo, remark.get(), &ok));
        EXPECT_EQ(c.status == S_OK ? VARIANT_TRUE : VARIANT_FALSE, ok);
        EXPECT_EQ(c.status == S_OK, req_->request.bRequestPresent);
        EXPECT_EQ(c.role, static_cast<LONG>(req_->request.eRoleType));
        EXPECT_EQ(c.storedPlace, req_->request.ePlaceType);
        EXPECT_EQ(c.given, req_->request.lPlaceTypeGiven);
        EXPECT_EQ(L"Dr. med.", req_->request.bstrRoleTitle.str());
        EXPECT_EQ(L"line 1\nline 2", req_->request.bstrRemark.str());
        EXPECT_TRUE(req_->request.bIsStorno);
        EXPECT_FALSE(req_->request.bIsCopy);
        EXPECT_EQ(c.abort, Abort());
    }
}

// A change of the storno mark, of a loaded invoice or not, has the next Finalize sign the
// amounts anew; the same mark keeps them.
TEST_F(RequestHeaderTest, ChangingTheStornoMarkAsksForNewAmounts) {
    struct Case {
        bool loaded;
        bool storedStorno;
        YesNoType newStorno;
        bool amountsDoneAfter;
    };
    const Case cases[] = {
        {true, false, enYes, false},
        {true, true, enNo, false},
        {true, true, enYes, true},
        {false, false, enYes, false},
        {false, true, enYes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.loaded << c.storedStorno << c.newStorno);
        req_->bLoadedFromXML = c.loaded;
        req_->bAmountsDone = true;
        req_->request.bIsStorno = c.storedStorno;
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, req_->SetRequest(enRolePhysician, enPlacePractice, nullptr, c.newStorno, enYes, nullptr, &ok));
        EXPECT_EQ(c.amountsDoneAfter, req_->bAmountsDone);
        EXPECT_EQ(c.newStorno == enYes, req_->request.bIsStorno);
        EXPECT_TRUE(req_->request.bIsCopy);
    }
}

// ------------------------------------------------------------------ simple groups

TEST_F(RequestHeaderTest, NullTextsAreStoredAsEmptyTexts) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, req_->SetRequest(enRolePhysician, enPlacePractice, nullptr, enNo, enNo, nullptr, &ok));
    ASSERT_EQ(S_OK, req_->SetProcessing(enNo, enNo, nullptr, &ok));
    ASSERT_EQ(S_OK, req_->SetPackage(nullptr, 1, 2, nullptr, &ok));
    ASSERT_EQ(S_OK, req_->SetCredit(nullptr, 0, 0, &ok));
    ASSERT_EQ(S_OK, req_->SetInvoice(nullptr, 0, 0, &ok));
    ASSERT_EQ(S_OK, req_->SetReminder(nullptr, 0, 0, 2, nullptr, 0, &ok));
    ASSERT_EQ(S_OK, req_->SetTiers(enTiersGarant, nullptr, 0, &ok));
    ASSERT_EQ(S_OK, req_->SetTransport(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ok));

    const CBstr* texts[] = {&req_->request.bstrRoleTitle,       &req_->request.bstrRemark,
                            &req_->processing.bstrTCToken,      &req_->package.bstrSoftwarePackage,
                            &req_->package.bstrSoftwareCopyright, &req_->credit.bstrRequestCreditID,
                            &req_->invoice.bstrRequestInvoiceID, &req_->reminder.bstrRequestReminderID,
                            &req_->reminder.bstrReminderText,   &req_->tiers.bstrVatNumber,
                            &req_->transport.bstrFromPFXFile,   &req_->transport.bstrFromPFXPassword,
                            &req_->transport.bstrToBinDERFile,  &req_->transport.bstrVia2EAN};
    for (size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(texts[i]->IsNull());
        EXPECT_TRUE(texts[i]->IsEmpty());
    }
    // A null BSTR is logged as an empty field; the fields keep their places.
    const auto lines = EntriesOf("SetPackage");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("4", lines[0].at("argn"));
    EXPECT_EQ("1", lines[0].at("argv2"));
    EXPECT_EQ("2", lines[0].at("argv3"));
}

TEST_F(RequestHeaderTest, EachSetMethodReplacesItsWholeGroup) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr token(L"tc-token"), name(L"Praxis Suite"), copyright(L"(c) Makers"), credit(L"C-9");

    ASSERT_EQ(S_OK, req_->SetProcessing(enYes, enYes, token.get(), &ok));
    EXPECT_TRUE(req_->processing.bPrintAtIntermediate);
    EXPECT_TRUE(req_->processing.bPrintGuarantorCopy);
    EXPECT_EQ(L"tc-token", req_->processing.bstrTCToken.str());
    // Only enYes (1) counts as yes.
    ASSERT_EQ(S_OK, req_->SetProcessing(static_cast<YesNoType>(2), enNo, nullptr, &ok));
    EXPECT_FALSE(req_->processing.bPrintAtIntermediate);
    EXPECT_FALSE(req_->processing.bPrintGuarantorCopy);
    EXPECT_TRUE(req_->processing.bstrTCToken.IsEmpty());

    req_->package.bstrSoftwareDescription = L"read from a file";
    ASSERT_EQ(S_OK, req_->SetPackage(name.get(), 450, 77, copyright.get(), &ok));
    EXPECT_TRUE(req_->package.bPackagePresent);
    EXPECT_EQ(L"Praxis Suite", req_->package.bstrSoftwarePackage.str());
    EXPECT_EQ(L"(c) Makers", req_->package.bstrSoftwareCopyright.str());
    EXPECT_TRUE(req_->package.bstrSoftwareDescription.IsEmpty());
    EXPECT_EQ(450, req_->package.lSoftwareVersion);
    EXPECT_EQ(77, req_->package.lSoftwareID);

    const LONG timestamp = req_->GetRequestTimestamp();
    ASSERT_EQ(S_OK, req_->SetCredit(credit.get(), 45001.5, 1700000000, &ok));
    EXPECT_TRUE(req_->credit.bCreditPresent);
    EXPECT_EQ(L"C-9", req_->credit.bstrRequestCreditID.str());
    EXPECT_DOUBLE_EQ(45001.5, req_->credit.dRequestCreditDate);
    EXPECT_EQ(1700000000, req_->credit.lRequestCreditTimestamp);
    EXPECT_EQ(timestamp, req_->GetRequestTimestamp());  // the credit leaves the request timestamp alone
}

TEST_F(RequestHeaderTest, InvoiceAndReminderSetTheRequestTimestamp) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr id(L"INV-1");
    ASSERT_EQ(S_OK, req_->SetInvoice(id.get(), 45000.0, 5, &ok));
    EXPECT_TRUE(req_->invoice.bInvoicePresent);
    EXPECT_EQ(L"INV-1", req_->invoice.bstrRequestInvoiceID.str());
    EXPECT_EQ(5, req_->invoice.lRequestInvoiceTimestamp);
    EXPECT_EQ(5, req_->GetRequestTimestamp());

    // Without a timestamp each call takes a new one, never the same twice.
    ASSERT_EQ(S_OK, req_->SetInvoice(id.get(), 45000.0, 0, &ok));
    const LONG first = req_->GetRequestTimestamp();
    ASSERT_EQ(S_OK, req_->SetInvoice(id.get(), 45000.0, 0, &ok));
    EXPECT_NE(first, req_->GetRequestTimestamp());
    EXPECT_GT(first, 5);
    EXPECT_EQ(0, req_->invoice.lRequestInvoiceTimestamp);

    // The later of invoice and reminder wins.
    ASSERT_EQ(S_OK, req_->SetReminder(id.get(), 45010.0, 1234, 2, nullptr, 10, &ok));
    EXPECT_EQ(1234, req_->GetRequestTimestamp());
}

// ------------------------------------------------------------------ amounts

TEST_F(RequestHeaderTest, ReminderAndPrepaidAmountsAreRoundedToTheCentAndSignedForALoadedStorno) {
    struct Case {
        double entered;
        bool loaded;
        bool storno;
        double stored;
    };
    // `stored` is the signed amount: the current storno mark signs it, loaded or not; the
    // amount as entered keeps the client's sign.
    const Case cases[] = {
        {12.345, false, false, 12.35},  {12.345, true, true, -12.35}, {12.345, false, true, -12.35},
        {12.345, true, false, 12.35},   {-12.345, false, false, -12.35}, {2.675, false, false, 2.68},
        {0.004, false, false, 0.0},     {0.0, true, true, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entered << " loaded=" << c.loaded << " storno=" << c.storno);
        req_->bLoadedFromXML = c.loaded;
        req_->request.bIsStorno = c.storno;
        VARIANT_BOOL ok = VARIANT_FALSE;
        Bstr text(L"first\r\nsecond");
        ASSERT_EQ(S_OK, req_->SetReminder(nullptr, 45000.0, 0, 3, text.get(), c.entered, &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        EXPECT_TRUE(req_->reminder.bReminderPresent);
        EXPECT_EQ(3, req_->reminder.lReminderLevel);
        EXPECT_EQ(L"first\nsecond", req_->reminder.bstrReminderText.str());
        EXPECT_DOUBLE_EQ(c.stored, req_->reminder.dAmountReminder);
        EXPECT_DOUBLE_EQ(c.storno ? -c.stored : c.stored, req_->reminder.dAmountReminderEntered);
        EXPECT_FALSE(std::signbit(req_->reminder.dAmountReminder) && c.stored == 0) << "negative zero";

        ASSERT_EQ(S_OK, req_->SetTiers(enTiersPayant, nullptr, c.entered, &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        EXPECT_EQ(enTiersPayant, req_->tiers.eTiersMode);
        EXPECT_DOUBLE_EQ(c.stored, req_->tiers.dAmountPrepaid);
        EXPECT_DOUBLE_EQ(c.storno ? -c.stored : c.stored, req_->tiers.dAmountPrepaidEntered);
    }
}

TEST_F(RequestHeaderTest, AVatNumberThatCannotBeFormattedIsKeptAndTraced) {
    struct Case {
        const wchar_t* number;
        bool traced;
    };
    const Case cases[] = {{L"abc", true}, {L"CHE-123.456.788", false}, {L"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << rechnova::sys::ToUtf8(c.number));
        Bstr number(c.number);
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, req_->SetTiers(enTiersGarant, number.get(), 0, &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        EXPECT_EQ(c.number, req_->tiers.bstrVatNumber.str());
        const std::string log = rechnova::test::ReadFileText(SessionLogFile());
        const std::string trace = "vat number incorrect: [" + rechnova::sys::ToUtf8(c.number) + "]";
        EXPECT_EQ(c.traced, log.find(trace) != std::string::npos);
    }
}

// ------------------------------------------------------------------ SetTransport

TEST_F(RequestHeaderTest, TransportGlnsFallBackToThePlaceholder) {
    struct Case {
        const wchar_t* from;
        const wchar_t* via;
        const wchar_t* to;
        const wchar_t* storedFrom;
        const wchar_t* storedVia;
        const wchar_t* storedTo;
    };
    const Case cases[] = {
        {L"", L"7601000000001", L"7601000000002", L"2099999999998", L"7601000000001", L"7601000000002"},
        {L"7601000000003", L"", L"76010000", L"7601000000003", L"2099999999998", L"2099999999998"},
        {L"1234567890123", L"76O1000000001", L"2012345678901", L"2099999999998", L"2099999999998",
         L"2012345678901"},
        // Without a routing directory the recipient named in the query is taken.
        {L"7601000000003", L"7601000000001", L"queryRHS( 7601000000004 , 7601000000002 )", L"7601000000003",
         L"7601000000001", L"7601000000002"},
        {L"7601000000003", L"7601000000001", L"QUERYRHS(7601000000004,76)", L"7601000000003", L"7601000000001",
         L"2099999999998"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(c.to));
        Bstr from(c.from), via(c.via), to(c.to);
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, req_->SetTransport(from.get(), nullptr, nullptr, via.get(), to.get(), nullptr, &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        EXPECT_TRUE(req_->transport.bTransportPresent);
        EXPECT_EQ(450, req_->transport.lRoutingVersion);
        EXPECT_EQ(c.storedFrom, req_->transport.bstrFromEAN.str());
        EXPECT_EQ(c.storedVia, req_->transport.bstrViaEAN.str());
        EXPECT_EQ(c.storedTo, req_->transport.bstrToEAN.str());
        EXPECT_TRUE(req_->transport.bstrVia2EAN.IsEmpty());
        EXPECT_FALSE(req_->transport.bSigningAvailable);
        EXPECT_FALSE(req_->transport.bEncryptionAvailable);
    }
}

TEST_F(RequestHeaderTest, TransportChecksBothCertificateFilesAndReportsTheLastFailure) {
    const std::string pfx = MakeFile("sender.p12");
    const std::string der = MakeFile("recipient.der");
    const std::string missingPfx = Root() + "/missing.p12";
    const std::string missingDer = Root() + "/missing.der";
    struct Case {
        std::string pfxFile;
        const wchar_t* password;
        std::string derFile;
        HRESULT status;
        bool signing;
        bool encryption;
        std::wstring abort;
    };
    const std::wstring wMissingPfx = rechnova::sys::FromUtf8(missingPfx);
    const std::wstring wMissingDer = rechnova::sys::FromUtf8(missingDer);
    const Case cases[] = {
        {pfx, L"secret", der, S_OK, true, true, L""},
        {pfx, L"", "", StatusOf(256), true, false, L"Das Passwort für das PXF-Zertifikat ist leer oder ungültig!"},
        {missingPfx, L"secret", "", StatusOf(255), false, false,
         L"Das private PXF-Zertifikat [" + wMissingPfx + L"] existiert nicht!"},
        {missingPfx, L"secret", missingDer, StatusOf(257), false, false,
         L"Das öffentliche DER-Zertifikat [" + wMissingDer + L"] existiert nicht!"},
        {pfx, L"", missingDer, StatusOf(257), true, false,
         L"Das öffentliche DER-Zertifikat [" + wMissingDer + L"] existiert nicht!"},
        {"", L"secret", der, S_OK, false, true, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pfxFile + " | " + c.derFile);
        Bstr from(L"7601000000003"), to(L"7601000000002");
        Bstr pfxArg(rechnova::sys::FromUtf8(c.pfxFile)), password(c.password),
            derArg(rechnova::sys::FromUtf8(c.derFile));
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(c.status, req_->SetTransport(from.get(), pfxArg.get(), password.get(), nullptr, to.get(),
                                               derArg.get(), &ok));
        EXPECT_EQ(c.status == S_OK ? VARIANT_TRUE : VARIANT_FALSE, ok);
        EXPECT_TRUE(req_->transport.bTransportPresent);
        EXPECT_EQ(c.signing, req_->transport.bSigningAvailable);
        EXPECT_EQ(c.signing ? pfx : std::string(), req_->transport.bstrFromPFXFile.Utf8());
        EXPECT_EQ(c.signing ? std::wstring(c.password) : std::wstring(), req_->transport.bstrFromPFXPassword.str());
        EXPECT_EQ(c.encryption, req_->transport.bEncryptionAvailable);
        EXPECT_EQ(c.encryption ? der : std::string(), req_->transport.bstrToBinDERFile.Utf8());
        // The GLNs are stored whatever the files gave.
        EXPECT_EQ(L"7601000000003", req_->transport.bstrFromEAN.str());
        EXPECT_EQ(c.abort, Abort());
    }
}

TEST_F(RequestHeaderTest, TheTransportReplayLineNeverCarriesThePassword) {
    const std::string pfx = MakeFile("sender.p12");
    Bstr from(L"7601000000003"), pfxArg(rechnova::sys::FromUtf8(pfx)), password(L"Pa55-word"),
        via(L"7601000000001"), to(L"7601000000002");
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, req_->SetTransport(from.get(), pfxArg.get(), password.get(), via.get(), to.get(), nullptr, &ok));

    const auto lines = EntriesOf("SetTransport");
    ASSERT_EQ(1u, lines.size());
    const LogEntry& line = lines[0];
    EXPECT_EQ("0", line.at("status"));
    EXPECT_EQ("IGeneralInvoiceRequest", line.at("interface"));
    EXPECT_EQ("6", line.at("argn"));
    EXPECT_EQ("7601000000003", line.at("argv1"));
    EXPECT_EQ(pfx, line.at("argv2"));
    EXPECT_EQ("####", line.at("argv3"));
    EXPECT_EQ("7601000000001", line.at("argv4"));
    EXPECT_EQ("7601000000002", line.at("argv5"));
    EXPECT_EQ("", line.at("argv6"));
    EXPECT_EQ(std::string::npos, rechnova::test::ReadFileText(SessionLogFile()).find("Pa55-word"));
}

// ------------------------------------------------------------------ replay lines

TEST_F(RequestHeaderTest, ReplayLinesStartWithTheStatusAndLogTheArgumentsAsPassed) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr title(L"Title <A&B>"), remark(L"R"), id(L"REM-7"), text(L"Text"), vat(L"abc");
    req_->SetRequest(static_cast<RoleType>(8192), static_cast<PlaceType>(-2), title.get(), enYes, enNo, remark.get(),
                     &ok);
    req_->SetReminder(id.get(), 45000.25, 17, 2, text.get(), 12.345, &ok);
    req_->SetTiers(enTiersPayant, vat.get(), 1.5, &ok);

    struct Expected {
        std::string method;
        std::vector<std::string> fields;  // status, then argv1...
    };
    const Expected expected[] = {
        {"SetRequest", {"631", "8192", "-2", "Title <A&B>", "1", "0", "R"}},
        {"SetReminder", {"0", "REM-7", "45000.250000", "17", "2", "Text", "12.345000"}},
        {"SetTiers", {"0", "1", "abc", "1.500000"}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.method);
        const auto lines = EntriesOf(e.method);
        ASSERT_EQ(1u, lines.size());
        const LogEntry& line = lines[0];
        EXPECT_EQ(e.fields[0], line.at("status"));
        EXPECT_EQ(std::to_string(e.fields.size() - 1), line.at("argn"));
        for (size_t i = 1; i < e.fields.size(); ++i) EXPECT_EQ(e.fields[i], line.at("argv" + std::to_string(i)));
    }
}

// ------------------------------------------------------------------ factory properties

TEST_F(RequestHeaderTest, CreateAddressHandsOutAClearedAddressOfTheSameManager) {
    rechnova::ComPtr<IAddress> address;
    ASSERT_EQ(S_OK, req_->get_CreateAddress(address.put()));
    ASSERT_NE(address, nullptr);
    CAddress* object = static_cast<CAddress*>(address.get());
    EXPECT_EQ(manager_->GetInvoiceBase(), object->GetInvoiceBase());
    EXPECT_EQ(enAddressUndefined, object->Record().eAddressType);
    EXPECT_EQ(E_POINTER, req_->get_CreateAddress(nullptr));

    // The client owns the only reference: the manager may go first.
    manager_.reset();
    req_ = nullptr;
    Bstr name(L"Muster"), given(L"Anna");
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(S_OK, address->SetPerson(name.get(), given.get(), nullptr, nullptr, nullptr, &ok));
}

TEST_F(RequestHeaderTest, CreateAddressLogsTheReturnedPointer) {
    rechnova::ComPtr<IAddress> address;
    ASSERT_EQ(S_OK, req_->get_CreateAddress(address.put()));
    char hex[32];
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address.get())));
    address.reset();

    const auto lines = EntriesOf("get_CreateAddress");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("0", lines[0].at("status"));
    EXPECT_EQ(hex, lines[0].at("argv1"));
}

TEST_F(RequestHeaderTest, CreateServiceExInputRefusesTariffsOtherThan001) {
    const wchar_t* tariffs[] = {L"002", L"", nullptr, L"0011"};
    for (const wchar_t* tariff : tariffs) {
        SCOPED_TRACE(tariff ? rechnova::sys::ToUtf8(tariff) : std::string("(null)"));
        auto arg = std::make_unique<Bstr>(tariff);  // a null text stays a null BSTR
        IServiceExInput* input = reinterpret_cast<IServiceExInput*>(arg.get());  // any non-null value
        EXPECT_EQ(StatusOf(419), req_->get_CreateServiceExInput(arg->get(), &input));
        EXPECT_EQ(nullptr, input);
        const std::wstring shown = tariff ? tariff : L"";
        EXPECT_EQ(L"Ein Hilfsdaten-Interface IServiceExInput für Tarif '" + shown + L"' kann nicht generiert werden.",
                  Abort());
    }
    const auto lines = EntriesOf("get_CreateServiceExInput");
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("932", lines[0].at("status"));
    EXPECT_EQ("002", lines[0].at("argv1"));
    EXPECT_EQ("0", lines[0].at("argv2"));
}


// ------------------------------------------------------------------ refused setters

// Every Set... and Add... member of the request's interface, as the interface description lists
// them, has its kind; each setter whose refused call stays refused has a row, and each row holds:
// GetXML and Print answer the refused call (naming its argument), write and print nothing, and
// the invoice is written as before once the setter succeeds.
TEST_F(RequestHeaderTest, EveryRefusedSetterOfThePartsTheFileNeedsStaysRefusedUntilItSucceeds) {
    std::ifstream in(RECHNOVA_TEST_DATA "/../../Rechnova450.idl");
    const std::string idl((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(idl.empty());
    std::set<std::string> classified, kept, rows;
    for (const auto& [name, kind] : rechnova::test::SetterKinds()) {
        classified.insert(name);
        if (kind == rechnova::test::SetterKind::KeptRefusal) kept.insert(name);
    }
    EXPECT_EQ(rechnova::test::InterfaceSetters(idl, "IGeneralInvoiceRequest"), classified);
    for (const auto& row : rechnova::test::KeptRefusalRows()) rows.insert(row.setter);
    EXPECT_EQ(rows, kept);

    ASSERT_TRUE(rechnova::test::RegisterRenderer());
    for (const auto& row : rechnova::test::KeptRefusalRows()) {
        SCOPED_TRACE(row.setter);
        NewManager();
        rechnova::test::ExpectKeptRefusal(manager_.get(), R(), row, Root());
    }
}

// A SetDebitor refused for its GLN leaves the payer, given or copied, as it was and refused: the
// file and the debitor's print answer the call's refusal until a SetDebitor succeeds (the
// out-of-process road takes the same rows).
TEST_F(RequestHeaderTest, ARefusedPayerGlnLeavesThePayerRefusedUntilSetDebitorSucceeds) {
    ASSERT_TRUE(rechnova::test::RegisterRenderer());
    for (const auto& row : rechnova::test::PayerRefusalRows()) {
        SCOPED_TRACE(row.name);
        NewManager();
        rechnova::test::ExpectRefusedPayer(manager_.get(), R(), row, Root());
    }
}

// An address whose last member throws, after the setter has read its name and postal lines.
class CThrowingAddress : public CAddress {
public:
    HRESULT STDMETHODCALLTYPE GetOnline(BSTR*, BSTR*, VARIANT_BOOL*) override {
        throw std::runtime_error("address object failed");
    }
};

// A setter that throws half way is refused as any refused setter: its status and the exception's
// text, kept for GetXML and Print (naming the setter) until the setter succeeds.
TEST_F(RequestHeaderTest, ASetterThatThrowsStaysRefusedUntilItSucceeds) {
    ASSERT_TRUE(rechnova::test::RegisterRenderer());
    ASSERT_EQ(rechnova::test::BuildInvoice(R(), rechnova::test::Basic(rechnova::test::Slip::EsrRed)), "");
    std::string folder;
    const std::string before = rechnova::test::WrittenInvoice(manager_.get(), &folder);
    ASSERT_FALSE(before.empty());
    const std::set<std::string> files = rechnova::test::FolderNames(folder);

    rechnova::CComObject<CThrowingAddress>* throwing = nullptr;
    ASSERT_EQ(rechnova::CComObject<CThrowingAddress>::CreateInstance(&throwing), S_OK);
    ComPtr<IAddress> address;
    ASSERT_EQ(throwing->QueryInterface(IID_IAddress, address.put_void()), S_OK);
    VARIANT_BOOL ok = VARIANT_TRUE;
    ASSERT_EQ(address->SetPerson(Arg(L"Anders"), Arg(L"Hans"), Arg(nullptr), Arg(nullptr), Arg(nullptr), &ok), S_OK);
    ASSERT_EQ(address->SetPostal(Arg(L"Weg 1"), Arg(nullptr), Arg(L"3000"), Arg(L"Bern"), Arg(nullptr), Arg(L"CH"), &ok),
              S_OK);

    const HRESULT refused = R().SetBiller(Arg(rechnova::test::kGln), Arg(L"A123456"), Arg(nullptr),
                                          Arg(L"Allgemeine Medizin"), address.get(), &ok);
    EXPECT_LT(refused, 0);
    EXPECT_EQ(ok, VARIANT_FALSE);
    const std::wstring thrown = Abort();
    EXPECT_FALSE(thrown.empty());
    for (int again = 0; again < 2; ++again) {
        const rechnova::test::GetXmlAnswer written = rechnova::test::GetXmlOf(manager_.get(), 0);
        EXPECT_EQ(written.hr, refused);
        EXPECT_EQ(written.abort, L"SetBiller: " + thrown) << rechnova::sys::ToUtf8(written.abort);
        EXPECT_EQ(rechnova::test::PrintSummary(manager_.get(), Root() + "/thrown.pdf"), refused);
    }
    EXPECT_FALSE(std::filesystem::exists(Root() + "/thrown.pdf"));
    EXPECT_EQ(rechnova::test::FolderNames(folder), files);

    ASSERT_EQ(R().SetBiller(Arg(rechnova::test::kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                            rechnova::test::Person(R(), L"Muster", L"Hans").get(), &ok),
              S_OK);
    EXPECT_EQ(rechnova::test::WrittenInvoice(manager_.get()), before);
}

}  // namespace

namespace {

// A payer whose address object throws half way through the copy: the payer given before stays as
// it was and is refused, kept for GetXML and Print, until a SetDebitor succeeds; no half-copied
// payer is written.
TEST_F(RequestHeaderTest, APayerWhoseAddressThrowsLeavesThePayerAsItWasAndRefused) {
    ASSERT_TRUE(rechnova::test::RegisterRenderer());
    ASSERT_EQ(rechnova::test::BuildInvoice(R(), rechnova::test::Basic(rechnova::test::Slip::EsrRed)), "");
    const auto payer = [&](VARIANT_BOOL* ok) {
        return R().SetDebitor(Arg(rechnova::test::kGln),
                              rechnova::test::Person(R(), L"Zahler", L"Zora", true, L"Zahlweg 3", L"Bern").get(), ok);
    };
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(payer(&ok), S_OK) << rechnova::sys::ToUtf8(Abort());
    rechnova::test::ExpectRefusedAndKept(
        manager_.get(), R(),
        {"SetDebitor", "Exception thrown", true,
         [&](VARIANT_BOOL* ok) {
             rechnova::CComObject<CThrowingAddress>* throwing = nullptr;
             EXPECT_EQ(rechnova::CComObject<CThrowingAddress>::CreateInstance(&throwing), S_OK);
             ComPtr<IAddress> address;
             EXPECT_EQ(throwing->QueryInterface(IID_IAddress, address.put_void()), S_OK);
             VARIANT_BOOL set = VARIANT_FALSE;
             address->SetPerson(Arg(L"Anders"), Arg(L"Otto"), Arg(nullptr), Arg(nullptr), Arg(nullptr), &set);
             address->SetPostal(Arg(L"Andersweg 1"), Arg(nullptr), Arg(L"3000"), Arg(L"Bern"), Arg(nullptr), Arg(L"CH"),
                                &set);
             return R().SetDebitor(Arg(rechnova::test::kGln), address.get(), ok);
         },
         payer},
        Root());
}

}  // namespace
