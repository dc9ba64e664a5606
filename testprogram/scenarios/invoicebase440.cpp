// CInvoiceBase440: the scenario record, the request preparation and the
// hospital code lists of the 4.40 sample invoices.
#include "scenarios/invoice440.h"

namespace rechnova::testprog {

namespace {

using R = IGeneralInvoiceRequest440;
using A = IAddress440;

const wchar_t kBillerEMail[] = L"inkasso@biller.example.org";

}  // namespace

CInvoiceBase440::CInvoiceBase440(ScenarioHost& host, IUnknown* manager, bool inProcess)
    : pDialog(&host), call(host), bInProcess(inProcess), m_spManager(ManagerOf<IRechnova440>(manager, IID_IRechnova440)) {}

LONG CInvoiceBase440::InitParties() {
    eMedicalRole = 0;
    eBillingRole = 0;
    eTreatmentCanton = 5;
    eSexType = 0;
    eLawType = 0;
    eTreatmentType = 0;
    eTreatmentReason = 0;
    eSettlement = 0;
    eModus = 1;
    eIsStorno = 0;
    eIsCopy = 0;
    eRoleType = 1;
    ePlaceType = 1;
    bstrRoleTitle = L"";
    eEsrType = 0;
    eTiersMode = 0;
    bstrFromEAN = L"7601001234567";
    bstrViaEAN = L"7601000012345";
    bstrToEAN = L"7601000000123";
    DATE now = ScenarioNow();
    dTreatmentEnd = now - 5.0;
    dTreatmentBegin = now - 5.0 - 12.0;
    dBirthdate = ScenarioDate(1964, 2, 28);
    bstrSectionEAN = L"7634567890000";
    bstrProviderEAN = L"7634567890111";
    bstrResponsibleEAN = L"7634567890333";
    eLanguage = pDialog->GetLanguageId();
    return 0;
}

LONG CInvoiceBase440::PrepareRequest(LONG /*lGenerationAttributes*/, const bool* pbStop) {
    try {
        if (!m_spRequest && m_spManager) {
            com_check(m_spManager->get_GeneralInvoiceRequest(m_spRequest.put()));
            com_check(m_spManager->put_ModuleLanguage(eLanguage));
        }
        if (!m_spRequest) {
            call.Message(bInProcess ? L"IGeneralInvoice can not be instantiated"
                                    : L"oopProxyIGeneralInvoice can not be instantiated");
            return E_FAIL;
        }
        call.Unchecked(m_spRequest, &R::Initialize, eLanguage);
        com_check(Need(m_spManager)->put_Modus(eModus));
        if (pbStop && *pbStop) return 0;

        call.Checked(m_spRequest, &R::SetRequest, eRoleType, ePlaceType, bstrRoleTitle, eIsStorno, eIsCopy,
                     L"Lorem ipsum per nostra mi fune torectum\n mikonstra.diloru si limus mer fin per od per nostra mi "
                     L"fune torectum mi konstradiloru si limus mer fin itorectum mi konstradiloruko.");
        call.Checked(m_spRequest, &R::SetTransport, bstrFromEAN, L"", L"", bstrViaEAN, bstrToEAN, L"");
        call.Checked(m_spRequest, &R::SetPackage, L"RechnovaTest", 100032, 0, L"Brastel 2000-24");
        call.Checked(m_spRequest, &R::SetInvoice, L"2009_01:001", dTreatmentEnd, 0);
        call.Checked(m_spRequest, &R::SetTiers, eTiersMode, L"", 0.0);

        ComPtr<A> address;
        com_check(m_spRequest->get_CreateAddress(address.put()));
        // The bank.
        call.Checked(address, &A::Initialize);
        call.Checked(address, &A::SetCompany, L"Bank AG", L"Abteilung VESR", L"");
        call.Checked(address, &A::SetPostal, L"Bankstrasse 11", L"Postfach", L"4002", L"Basel", L"BS", L"CH");
        switch (eEsrType) {
        case 0:
        case 1:
            call.Checked(m_spRequest, &R::SetEsr, 0, L"010001628", L"12345620000188888888888888", L"01-162-8",
                         address, 35);
            break;
        case 2:
        case 3:
            call.Checked(m_spRequest, &R::SetEsr, 2, L"10304", L"123456200001001", L"10304", address, 35);
            break;
        case 4:
            call.Checked(m_spRequest, &R::SetEsrRed, L"40-44-0", L"CH90 0099 9000 0123 4567 8", L"1234562",
                         L"Dies ist eine lange Bemerkung, welche automatisch über mehrere Zeilen verteilt wird",
                         address, 35);
            break;
        default:
            break;
        }
        // The biller.
        call.Checked(address, &A::Initialize);
        call.Checked(address, &A::SetCompany, L"Biller AG", L"Abteilung Inkasso", L"");
        call.Checked(address, &A::SetPostal, L"Billerweg 128", L"", L"4414", L"Musterhausen", L"", L"");
        call.Checked(address, &A::AddPhone, L"555 01 00", L"061", L"+41", L"");
        call.Checked(address, &A::SetFax, L"555 01 10", L"061", L"+41", L"");
        call.Checked(address, &A::SetOnline, kBillerEMail, L"");
        call.Checked(m_spRequest, &R::SetBiller, L"2011234567890", L"H-1211-11", L"334455", L"", address);
        // The insurer.
        static const wchar_t* const kInsurers[][2] = {
            {L"Krankenkasse AG", L"Sektion Basel"},
            {L"Unfallkasse AG", L"Bereich Nord"},
            {L"Brastel Militärversicherung", L"Sekt. 4 (AG, BL, BS, LU, SO)"},
            {L"IV-Stelle Basel-Stadt", L""},
            {L"Krankenkasse AG", L"Abteilung VVG"},
            {L"Krankenkasse AG", L"Abteilung Zahnversicherung"},
        };
        call.Checked(address, &A::Initialize);
        if (eLawType >= 0 && eLawType <= 5)
            call.Checked(address, &A::SetCompany, kInsurers[eLawType][0], kInsurers[eLawType][1], L"");
        call.Checked(address, &A::SetPostal, L"Kassengraben 222", L"", L"4000", L"Basel", L"", L"");
        call.Checked(m_spRequest, &R::SetInsurance, bstrToEAN, address);
        // The patient.
        call.Checked(address, &A::Initialize);
        call.Checked(address, &A::SetPerson, L"Muster", L"Peter", L"Herr", L"", L"c/o Mieter Karl");
        call.Checked(address, &A::SetPostal, L"Musterstrasse 5", L"", L"7304", L"Maienfeld", L"", L"");
        call.Checked(m_spRequest, &R::SetPatient, eSexType, dBirthdate,
                     bInProcess ? L"1234.5678.901" : L"756.1234.5678.90", address);
        if (eLawType == 0)
            call.Checked(m_spRequest, &R::SetCard, L"12345678901234567890", dTreatmentEnd + 100.0, 0.0, L"", L"");
        // The guarantor.
        call.Checked(address, &A::Initialize);
        call.Checked(address, &A::SetPerson, L"Garant", L"Xaver", L"Herr", L"", L"");
        call.Checked(address, &A::SetPostal, L"Garantenallee 12", L"", L"7300", L"Chur", L"", L"");
        call.Checked(m_spRequest, &R::SetGuarantor, address);
        // The law; law 3 keeps the treatment reason of the sample.
        LONG law = eLawType >= 0 && eLawType <= 5 ? eLawType : 0;
        static const LONG kReason[] = {0, 1, 3, -1, 2, 0};
        if (law != 3) eTreatmentReason = kReason[law];
        if (law == 5)
            call.Checked(m_spRequest, &R::SetLaw, 5, 0.0, L"23.2003.9", L"123.45.678-012", L"");
        else
            call.Checked(m_spRequest, &R::SetLaw, law, dTreatmentEnd, L"123456-6789", L"123.45.678-012", L"");

        LONG result = 0;
        if (pDialog->lDocumentRequest > 0) {
            if (pDialog->lDocumentRequest == 100) result = AddDocumentsByDialog(true);
            if (pDialog->lDocumentRequest == 101) result = AddDocumentsByDialog(false);
            pDialog->lDocumentRequest = 0;
        }
        return result;
    } catch (...) {
        return CaughtRunStatus("InvoiceBase440", RECHNOVA_FRAME_SITE);
    }
}

LONG CInvoiceBase440::AddDocumentsByDialog(bool bEmbed) {
    return AddDocumentsFromDialog(call, *pDialog, m_spRequest, bEmbed, "InvoiceBase440");
}

// ---------------------------------------------------------------- code lists

std::wstring CInvoiceBase440::GetGrouperRecordName(LONG lType, LONG lNumber) {
    return GrouperRecordText(lType, lNumber, pDialog->GetLanguageId());
}

std::wstring CInvoiceBase440::GetBfSRecordName(LONG lType, LONG lNumber) {
    return BfSRecordText(lType, lNumber, pDialog->GetLanguageId());
}

}  // namespace rechnova::testprog
