// Form variants by recipient and slip: the entries each print key puts in
// front of a job's arguments, the print receiver, the exclusion of the slip
// for another recipient, the ESR amount blanks and the token coding line;
// and the image predicates of the print driver.
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "print/printjob.h"

namespace {

using rechnova::print::PrintArgList;
using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// Fills a request's records by hand and asks the manager what a print key adds to a job, without
// calling Print. The tests change the records through R(), Entries() runs the two steps that
// extend the argument list, and the outcome is read in three places: the returned pairs, the
// manager's print receiver and its generation attributes. Entries() clears the receiver but leaves
// the attributes alone, so a test that checks the slip's exclusion has to reset them itself.
class PrintVariantsTest : public rechnova::test::RequestTest {
protected:
    void SetUp() override {
        RequestTest::SetUp();
        // The names tell the receivers apart: Muster for debitor and patient, Andere for the
        // guarantor, Kasse for the insurance. The debitor's fields are set first because the
        // patient and the guarantor take over its address as it stands at that moment.
        R().debitor.address.eAddressType = enAddressPerson;
        R().debitor.address.bstrFamilyname = L"Muster";
        R().debitor.address.bstrZip = L"8000";
        R().debitor.address.bstrCity = L"Zürich";
        R().patient.address = R().debitor.address;
        R().patient.address.bstrStreet = L"Seeweg 1";  // another street: still the same address
        R().guarantor.address = R().debitor.address;
        R().guarantor.address.bstrFamilyname = L"Andere";
        R().insurance.address.eAddressType = enAddressCompany;
        R().insurance.address.bstrCompanyName = L"Kasse";
    }
    // The entries of the key's variant and the ESR blanks, first node first.
    Pairs Entries(const std::wstring& key) {
        // Without this a key that sets no receiver would show the one of the preceding call; the
        // "invoice" case expects an empty name.
        manager_->m_printReceiver.Clear();
        PrintArgList list;
        manager_->AddFormVariantFields(&list, key);
        // Called second although its entries come out first: new entries go in front of those
        // already in the list.
        manager_->AddEsrAmountBlanks(&list, key);
        Pairs out;
        for (const auto& arg : list) out.emplace_back(arg.key, arg.value);
        return out;
    }
    bool Excluded() const { return (manager_->m_lGenerationAttributes & enExcludeESRInPrint) != 0; }
};

TEST_F(PrintVariantsTest, EachKeyGivesItsEntriesReceiverAndSlipExclusion) {
    // The slip made void: coding lines and receiver addresses emptied, amounts crossed out with X.
    // The order is part of the comparison, as the pairs are compared as a sequence.
    const Pairs voidSlip = {{L"ESR_CODINGLINE2", L""},           {L"ESR_CODINGLINE1", L""},
                            {L"ESR_RECEIVER_ADDRESS_RIGHT", L""}, {L"ESR_RECEIVER_ADDRESS_LEFT", L""},
                            {L"ESR_AMOUNT_RAPPEN_RIGHT", L"XX"},  {L"ESR_AMOUNT_RAPPEN_LEFT", L"XX"},
                            {L"ESR_AMOUNT_FRANCS_RIGHT", L"XXXXXX"}, {L"ESR_AMOUNT_FRANCS_LEFT", L"XXXXXX"}};
    struct Case {
        TiersModeType tiers;
        bool qrBill;
        const wchar_t* key;
        Pairs entries;
        bool excluded;
        const wchar_t* receiver;
        bool insurer = true;
    };
    Pairs s1 = voidSlip;
    // Eight void slip entries and three for the copy make eleven. With a QR-bill the same key
    // gives just these last three.
    s1.insert(s1.end(), {{L"PAYMENT_PERIOD", L""}, {L"DOCUMENT_SENTTO", L""},
                         {L"DOCUMENT_TITLE_SUMMARY", L"Kopie der Rechnungsübersicht"}});
    // The patient's copy keeps the slip because the patient counts as having the debitor's
    // address; the guarantor's family name differs, so that copy gets no entries but the
    // exclusion.
    const Case cases[] = {
        {enTiersGarant, false, L"summary4patient", s1, false, L"Muster"},
        {enTiersGarant, false, L"feesummary4patient", s1, false, L"Muster"},
        {enTiersGarant, true, L"summary4patient",
         {{L"PAYMENT_PERIOD", L""}, {L"DOCUMENT_SENTTO", L""}, {L"DOCUMENT_TITLE_SUMMARY", L"Kopie der Rechnungsübersicht"}},
         false, L"Muster"},
        {enTiersGarant, true, L"summary4guarantor", {}, true, L"Andere"},
        {enTiersGarant, true, L"summary4debitor", {}, false, L"Muster"},
        {enTiersPayant, false, L"summary",
         {{L"DOCUMENT_SENTTO", L""}, {L"DOCUMENT_TITLE_SUMMARY", L"Rechnungsübersicht für Debitor"}}, false, L"Muster"},
        {enTiersPayant, true, L"detail4hc", {}, true, L"Kasse"},
        // Tiers garant without an insurer: the insurer's copy goes to the patient, still without the slip.
        {enTiersGarant, true, L"summary4hc",
         {{L"PAYMENT_PERIOD", L""}, {L"DOCUMENT_SENTTO", L""}, {L"DOCUMENT_TITLE_SUMMARY", L"Kopie der Rechnungsübersicht"}},
         true, L"Muster", false},
        {enTiersGarant, true, L"summary4hc",
         {{L"PAYMENT_PERIOD", L""}, {L"DOCUMENT_SENTTO", L""}, {L"DOCUMENT_TITLE_SUMMARY", L"Kopie der Rechnungsübersicht"}},
         true, L"Kasse"},
        {enTiersGarant, false, L"detail4patient",
         {{L"ESR_CODINGLINE2", L""}, {L"ESR_CODINGLINE1", L""}, {L"INVOICE_REPRINT", L"ja"},
          {L"DOCUMENT_TITLE_DETAIL", L"Kopie der Rechnungsdetails"}},
         false, L"Muster"},
        {enTiersPayant, false, L"detail4debitor", {}, false, L"Muster"},
        {enTiersGarant, false, L"invoice", {}, false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(c.key) + (c.qrBill ? " QR-bill" : ""));
        R().tiers.eTiersMode = c.tiers;
        R().esrQR.bPresent = c.qrBill;
        // The type alone makes the insurer absent; its company name stays in the record.
        R().insurance.address.eAddressType = c.insurer ? enAddressCompany : enAddressUndefined;
        // The exclusion is a bit that an earlier case may have left set.
        manager_->m_lGenerationAttributes = 0;
        EXPECT_EQ(Entries(c.key), c.entries);
        EXPECT_EQ(Excluded(), c.excluded);
        const AddressRecord& receiver = manager_->m_printReceiver.address;
        EXPECT_EQ(receiver.bstrCompanyName.IsEmpty() ? receiver.bstrFamilyname.str() : receiver.bstrCompanyName.str(),
                  c.receiver);
    }
}

TEST_F(PrintVariantsTest, AmountBlanksComeFirstAndTokenLinesFollowTheirRules) {
    R().tiers.eTiersMode = enTiersGarant;
    R().esr.bPresent = true;
    R().esr.eEsrType = en9to16or27plus;
    R().esr.bstrParticipantNumber = L"010001628";
    R().esr.bstrReferenceNumber = L"210000000003139471430009017";
    Pairs entries = Entries(L"summary4patient");
    // Guards the indexing up to entries[4]: four amount blanks, then at least one entry of the
    // void slip.
    ASSERT_GE(entries.size(), 5u);
    EXPECT_EQ(entries[0], (std::pair<std::wstring, std::wstring>{L"ESR_AMOUNT_RAPPEN_RIGHT", L""}));
    EXPECT_EQ(entries[3], (std::pair<std::wstring, std::wstring>{L"ESR_AMOUNT_FRANCS_LEFT", L""}));
    EXPECT_EQ(entries[4].second, L"");  // the void slip's entries follow

    // With this type the four amount blanks are gone, so the coding lines are the whole list.
    R().esr.eEsrType = en9to16or27;
    R().processing.bstrTCToken = L"01";
    EXPECT_EQ(Entries(L"detail4debitor"), (Pairs{{L"ESR_CODINGLINE2", L""}, {L"ESR_CODINGLINE1", L""}}));
    R().processing.bstrTCToken = L"04";
    R().balance.dAmountDue = 12.5;
    Pairs token = Entries(L"detail4debitor");
    ASSERT_EQ(token.size(), 2u);
    EXPECT_EQ(token[1].first, L"ESR_CODINGLINE1");
    EXPECT_NE(token[1].second.find(L"210000000003139471430009017+ 010001628>"), std::wstring::npos) << token[1].second;
    // Nothing payable: no token line either.
    R().balance.dAmountDue = 0;
    EXPECT_EQ(Entries(L"detail4debitor"), (Pairs{{L"ESR_CODINGLINE2", L""}, {L"ESR_CODINGLINE1", L""}}));
}

TEST_F(PrintVariantsTest, ImagePredicates) {
    R().esrQR.bPresent = true;
    R().tiers.eTiersMode = enTiersGarant;
    R().law.eLawType = enKVG;
    manager_->m_lGenerationAttributes = 0;
    EXPECT_TRUE(manager_->WantEsrGeometry(450));  // recomputed for a QR-bill
    EXPECT_FALSE(manager_->WantQRPaymentPart());  // nothing due: nothing payable
    // The amount due is all that changes here, and one hundredth is enough to make the payment
    // part wanted.
    R().balance.dAmountDue = 0.01;
    EXPECT_TRUE(manager_->WantQRPaymentPart());
    EXPECT_TRUE(manager_->WantDataMatrix(450));
    EXPECT_FALSE(manager_->WantDataMatrix(430));
    manager_->m_lGenerationAttributes = enExcludeQRPaymentMarkingInPrint;
    EXPECT_FALSE(manager_->WantEsrGeometry(450));
    manager_->m_lGenerationAttributes = enExcludeCodinglinesInPrint;
    EXPECT_FALSE(manager_->WantQRPaymentPart());
    // A 4.50 storno leaves the slip out for the rest of the print.
    R().request.bIsStorno = true;
    // Zeroed so that the storno alone accounts for the refusals below.
    manager_->m_lGenerationAttributes = 0;
    EXPECT_FALSE(manager_->WantEsrGeometry(450));
    // Must follow the WantEsrGeometry call, which sets the exclusion bit as a side effect.
    EXPECT_TRUE(Excluded());
    EXPECT_FALSE(manager_->WantDataMatrix(450));
    EXPECT_FALSE(manager_->HasLogo());
}

}  // namespace
