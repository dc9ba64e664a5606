// CInvoiceBase430: the scenario members and the request preparation of the
// 4.30 sample invoices.
#include "scenarios/invoice430.h"

namespace rechnova::testprog {

namespace {

using R = IGeneralInvoiceRequest430;
using A = IAddress430;

}  // namespace

CInvoiceBase430::CInvoiceBase430(ScenarioHost& host, IUnknown* manager, bool inProcess)
    : m_bInProcess(inProcess), m_pDialog(&host), call(host), m_spManager(ManagerOf<IRechnova430>(manager, IID_IRechnova430)) {}

LONG CInvoiceBase430::InitParties() {
    m_eModus = 1;
    m_bstrSenderGLN = L"7601001234567";
    m_bstrIntermediateGLN = L"7601000012345";
    m_bstrRecipientGLN = L"7601000000123";
    m_eMedicalRole = 0;
    m_eBillingRole = 0;
    m_bstrProviderGLN = L"7634567890111";
    m_bstrResponsibleGLN = L"7634567890333";
    m_dBirthdate = ScenarioDate(1964, 2, 28);
    m_eSex = 0;
    DATE now = ScenarioNow();
    m_eLaw = 0;
    m_eCanton = 5;
    m_eSettlement = 0;
    m_dDateEnd = now - 5.0;
    m_dDateBegin = m_dDateEnd - 12.0;
    m_bstrSectionGLN = L"7634567890000";
    m_eTreatmentType = 0;
    m_eTreatmentReason = 0;
    m_eIsStorno = 0;
    m_eIsCopy = 0;
    m_eRole = 1;
    m_ePlace = 1;
    m_bstrRoleTitle = L"";
    m_eEsrType = 0;
    m_eTiersMode = 0;
    m_eLanguage = m_pDialog->GetLanguageId();
    return 0;
}

HRESULT CInvoiceBase430::PrepareRequest(LONG /*mode*/, const bool& initOnly) {
    try {
        if (!m_spRequest && m_spManager) {
            com_check(m_spManager->get_GeneralInvoiceRequest(m_spRequest.put()));
            com_check(m_spManager->put_ModuleLanguage(m_eLanguage));
        }
        if (!m_spRequest) {
            call.Message(m_bInProcess ? L"IGeneralInvoice can not be instantiated"
                                      : L"oopProxyIGeneralInvoice can not be instantiated");
            return E_FAIL;
        }
        call.Unchecked(m_spRequest, &R::Initialize, m_eLanguage);
        com_check(Need(m_spManager)->put_Modus(m_eModus));
        if (initOnly) return S_OK;

        call.Checked(m_spRequest, &R::SetRequest, m_eRole, m_ePlace, m_bstrRoleTitle, m_eIsStorno, m_eIsCopy, L"");
        call.Checked(m_spRequest, &R::SetTransport, m_bstrSenderGLN, L"", L"", m_bstrIntermediateGLN,
                     m_bstrRecipientGLN, L"");
        call.Checked(m_spRequest, &R::SetPackage, L"RechnovaTest", 100032, 0, L"Brastel 2000-24");
        call.Checked(m_spRequest, &R::SetInvoice, L"2009_01:001", m_dDateEnd, 0, L"patID_1456");
        call.Checked(m_spRequest, &R::SetTiers, m_eTiersMode, L"", 0.0);

        ComPtr<A> address;
        com_check(m_spRequest->get_CreateAddress(address.put()));
        Fill(call, address, {{}, {L"Bank AG", L"Abteilung VESR", L""},
                             {L"Bankstrasse 11", L"Postfach", L"4002", L"Basel", L"BS", L"CH"}, {}, {}, {}});
        switch (m_eEsrType) {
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
        Fill(call, address, {{}, {L"Biller AG", L"Abteilung Inkasso", L""},
                             {L"Billerweg 128", L"", L"4414", L"Ruziduravar", L"", L""},
                             {L"555 01 00", L"061", L"", L""}, {L"555 01 10", L"061", L"+41", L""},
                             {L"inkasso@biller.example.org", L""}});
        call.Checked(m_spRequest, &R::SetBiller, L"2011234567890", L"H-1211-11", L"334455", L"", address);

        static const wchar_t* const kInsurers[][2] = {
            {L"Krankenkasse AG", L"Sektion Basel"},
            {L"Unfallkasse AG", L"Bereich Nord"},
            {L"Brastel Militärversicherung", L"Sekt. 4 (AG, BL, BS, LU, SO)"},
            {L"IV-Stelle Basel-Stadt", L""},
            {L"Krankenkasse AG", L"Abteilung VVG"},
            {L"Krankenkasse AG", L"Abteilung Zahnversicherung"},
        };
        Party insurer = {{}, {}, {L"Kassengraben 222", L"", L"4000", L"Basel", L"", L""}, {}, {}, {}};
        if (m_eLaw >= 0 && m_eLaw <= 5) {
            insurer.company[0] = kInsurers[m_eLaw][0];
            insurer.company[1] = kInsurers[m_eLaw][1];
            insurer.company[2] = L"";
        }
        Fill(call, address, insurer);
        call.Checked(m_spRequest, &R::SetInsurance, m_bstrRecipientGLN, address);

        Fill(call, address, {{L"Muster", L"Peter", L"Herr", L"", L"c/o Mieter Karl"}, {},
                             {L"Musterstrasse 5", L"", L"7304", L"Maienfeld", L"", L""}, {}, {}, {}});
        call.Checked(m_spRequest, &R::SetPatient, m_eSex, m_dBirthdate, L"756.1234.5678.90", address);
        call.Checked(m_spRequest, &R::SetCard, L"12345678901234567890", m_dDateEnd + 100.0, 0.0, L"", L"");

        Fill(call, address, {{L"Garant", L"Xaver", L"Herr", L"", L""}, {},
                             {L"Garantenallee 12", L"", L"7300", L"Chur", L"", L""}, {}, {}, {}});
        call.Checked(m_spRequest, &R::SetGuarantor, address);

        Fill(call, address, kReferrer);
        call.Checked(m_spRequest, &R::SetReferrer, L"2034567890333", L"R-2345-67", L"", L"FMH Inner Medizin", address);

        Fill(call, address, {{}, {L"Arbeitgeber AG", L"R&D", L""},
                             {L"Arbeitsplatz 3-5", L"", L"4410", L"Liestal", L"BL", L""}, {}, {}, {}});
        if (m_eTreatmentReason != 2)
            call.Checked(m_spRequest, &R::SetEmployer, L"7600123456789", L"123-456.78", address);

        static const LONG kReason[] = {0, 1, 3, 4, 2, 0};
        LONG law = m_eLaw >= 0 && m_eLaw <= 5 ? m_eLaw : 0;
        m_eTreatmentReason = kReason[law];
        if (law == 5)
            call.Checked(m_spRequest, &R::SetLaw, 5, 0.0, L"23.2003.9", L"123.45.678-012", L"AZ-3.456");
        else
            call.Checked(m_spRequest, &R::SetLaw, law, m_dDateEnd, L"123456-6789", L"123.45.678-012", L"AZ-3.456");

        HRESULT result = S_OK;
        if (m_pDialog->lDocumentRequest > 0) {
            if (m_pDialog->lDocumentRequest == 100) result = AddDocumentByDialog(true);
            if (m_pDialog->lDocumentRequest == 101) result = AddDocumentByDialog(false);
            m_pDialog->lDocumentRequest = 0;
        }
        return result;
    } catch (...) {
        return CaughtRunStatus("InvoiceBase430", RECHNOVA_FRAME_SITE);
    }
}

HRESULT CInvoiceBase430::AddDocumentByDialog(bool asAttachment) {
    return AddDocumentsFromDialog(call, *m_pDialog, m_spRequest, asAttachment, "InvoiceBase430");
}

}  // namespace rechnova::testprog
