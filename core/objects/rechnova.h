// CRechnova: the manager, the one class of the core that clients create
// (coclass Rechnova, interface IRechnova). It owns the common object shared by
// its request, result, address and service-input objects, the request and the
// result, the working folder with its cleanup pass, the logo and the state of
// the last print run, and drives the XML generation, XML loading and print
// roads.
//
// Paths handed out (GetWorkingDir, GetTmpFilename, GetLogoFile) are UTF-8 and
// use '/'; folders end with '/'.
#pragma once

#include "objects/backgroundfree.h"
#include "objects/coresettings.h"
#include "model/invoicecontext.h"
#include "model/invoicedata.h"
#include "objects/methodframe.h"
#include "xml/xmlsecurity.h"  // XML generation road: signing and encryption

#include <rechnova/Rechnova450.h>
#include <rechnova/Rechnova450_decl.h>
#include <rechnova/Rechnova450_invoker.h>
#include <rechnova/Rechnova450_replay.h>
#include <rechnova/cbstr.h>
#include <rechnova/comobj.h>
#include <rechnova/comptr.h>
#include <rechnova/invoicebase.h>
#include <rechnova/version.h>

#include <deque>
#include <string>
#include <vector>

class CGeneralInvoiceRequest;
namespace rechnova::reportview {
struct BoxedCharacter;
}
namespace rechnova::print {
struct FillerJob;
struct PrintArg;
struct PrintJob;
struct OutputGroup;
struct PaymentShown;
struct QrSymbol;
struct SymbolMatrix;
}  // namespace rechnova::print
class CGeneralInvoiceResult;

class CRechnova : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
                  public rechnova::dispatch::IDispatchInvokeImpl<IRechnova>,
                  public rechnova::ISupportErrorInfoImpl<&IID_IRechnova> {
    // Declared first: the common object is built before everything else of
    // the manager and destroyed after it.
    CInvoiceBase m_invoiceBase;

public:
    // The version texts of the module.
    static constexpr const wchar_t* kModuleVersion = L"" RECHNOVA_CORE_VERSION_TEXT;
    static constexpr const wchar_t* kModuleVersionText =
        L"GeneralInvoiceRequest" RECHNOVA_CORE_VERSION_TEXT " ATL Module";
    // The manager's ProgID: the source of its COM error information.
    static constexpr const wchar_t* kProgId = L"Rechnova450.Rechnova.1";
    static constexpr const wchar_t* kVersionIndependentProgId = L"Rechnova450.Rechnova";
    static const rechnova::core::FrameClass kFrameClass;

    CRechnova();
    ~CRechnova();
    CRechnova(const CRechnova&) = delete;
    CRechnova& operator=(const CRechnova&) = delete;

    BEGIN_COM_MAP(CRechnova)
        COM_INTERFACE_ENTRY(IRechnova)
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // Creates the request and the result (a failure aborts the creation) and
    // starts the cleanup pass.
    HRESULT FinalConstruct();
    // Stops and joins the cleanup pass, then releases the result and the request.
    void FinalRelease();

    // ------------------------------------------------------------ IRechnova
    // Every member of the interface, declared from the IDL.
    RECHNOVA_DECLARE_IRechnova

    // ------------------------------------------------------------ settings and working folder
    static bool FileExists(const std::string& path) { return rechnova::core::FileExists(path); }
    static bool IsRunAsService() { return rechnova::core::IsRunAsService(); }
    static bool IsForcedAsService() { return rechnova::core::CoreSettings::ForcedAsService(); }
    // The manager's working folder (ending with '/'); empty when none could be made.
    std::string GetWorkingDir();
    // Why the last GetWorkingDir found no folder (empty after one was found).
    const rechnova::core::WorkingDirFault& GetWorkingDirFault() const { return m_workingDirFault; }
    // A new, empty temporary file in the working folder, e.g. GetTmpFilename(".xml"); empty when
    // the working folder is missing.
    std::string GetTmpFilename(const std::string& suffix);
    // The manager is being released: its cleanup pass is asked to stop.
    bool IsStopRequested() const { return m_cleanup.StopRequested(); }

    // ------------------------------------------------------------ for the roads and the other objects
    CInvoiceBase* GetInvoiceBase() const { return m_pInvoiceBase; }
    CGeneralInvoiceRequest* GetRequest() const;
    CGeneralInvoiceResult* GetResult() const;
    rechnova::core::FrameObject Frame() { return {&kFrameClass, &m_pInvoiceBase, this, &m_lTaskId}; }

    LONG GetInstanceId() const { return m_lInstanceId; }
    ModusType GetModus() const { return m_eModus; }
    LanguageType GetModuleLanguage() const { return m_eModuleLanguage; }

    // Logo of the print forms: path (empty when none) and size in twips.
    const std::string& GetLogoFile() const { return m_logoFile; }
    LONG GetLogoWidth() const { return m_lLogoWidth; }
    LONG GetLogoHeight() const { return m_lLogoHeight; }

    // State of the last GetXML or Print run (read and extended by the writers and form fillers).
    LONG m_lGenerationAttributes = 0;
    YesNoType m_ePrintPreview = enNo;
    CBstr m_bstrSenderID{L""};
    PartyRecord m_printReceiver;
    // The print's copies are addressed to the debitor (the receiver was taken from it).
    bool m_bPrintToDebitor = false;
    LONG m_lPrintJobCounter = 0;
    LONG m_lCurrentPrintJob = 0;
    // Test seam: when set (before any manager prints), shown on the thread of the call what
    // each Print hands on: that it began, the template its jobs are made of (when it gets that
    // far, whether or not the template makes any), and the job of each filler as it takes it.
    struct PrintSeen {
        virtual void Began(const CRechnova& manager) = 0;
        virtual void Template(const CRechnova& manager, const std::wstring& printTemplate) = 0;
        virtual void Job(const CRechnova& manager, const rechnova::print::FillerJob& job) = 0;

    protected:
        ~PrintSeen() = default;
    };
    static PrintSeen* s_printSeen;

    // ---- XML generation road (rechnova_getxml.cpp)
    // The context that the writers and readers work in: this manager's common
    // object and key, working folder, generation attributes and mode, the
    // target version, and the request's reset, data language and tariff
    // classification as callbacks. Valid while the manager and its request live.
    InvoiceContext MakeInvoiceContext(LONG lTargetVersion);
    // Stores the generation attributes of a GetXML or Print run; bit 1 (no
    // payment slip in print) adds the ten exclusions 2 to 1024 (2046).
    void SetGenerationAttributes(LONG lGenerationAttributes);
    // The generation step of GetXML: Finalize for the target version, then the
    // writer of that version. Clears the text and the validation error first;
    // answers 0 or the first failure. A text that did not validate carries its
    // validation error in the root's "validation_status"; a successful one ends
    // with four blanks.
    LONG GenerateXml(LONG lTargetVersion, LONG& lTimestamp, std::string& xml, LONG& lValidationError);
    // Writes the validation error into the "validation_status" attribute of
    // the text's root element only (nothing else of the text changes).
    static void PatchValidationStatus(std::string& xml, LONG lValidationError);
    // ---- end of the XML generation road

    // ---- XML generation road: signing and encryption (rechnova_getxml.cpp)
    // Signs and encrypts the written request files; one per manager, built
    // and destroyed with it. Its last failure is read right after a step.
    rechnova::xml::CXmlSecurity m_xmlSecurity;
    // ---- end of the XML generation road: signing and encryption

    // ---- XML loading road (rechnova_loadxml.cpp)
    // The schema check of a file to be loaded: 1000450, 1000440 or 1000430
    // for a request of that version; 114 when the name is not
    // "GeneralInvoiceRequest_<version>.xsd" (compared without case); 112 for
    // an empty name or another version.
    static LONG CheckSchemaName(const std::wstring& schemaName, LONG lVersion);
    // The mode that a loaded file's root element names (no frame, no replay line).
    void SetModusFromFile(ModusType eModus) { m_eModus = eModus; }
    // ---- end of the XML loading road

    // ---- print road: symbols and slip bitmaps (rechnova_print_symbols.cpp)
    // The QR-bill symbol of the request at level M (true) or L as a BMP file;
    // writes the completed zip, city and country defaults into the request's
    // QR-bill creditor and debitor. False, with the reason in `error`, when no
    // symbol holds the payload or the file cannot be written (the print job
    // then fails: no payment part is printed without its symbol). `made` and
    // `payload` (when not null) receive the symbol and the text it carries;
    // `writeError` the system's error number where the file could not be
    // written (0 for every other failure).
    bool getEsrQRBMP(bool bLevelM, const std::string& path, int32_t lExtraHeight, std::string* error = nullptr,
                     rechnova::print::QrSymbol* made = nullptr, std::string* payload = nullptr,
                     int* writeError = nullptr);
    // The DataMatrix symbol of a detail form (target version 440 or 450) as a
    // BMP file, when the request's law, tiers mode and tariff 590 ask for it;
    // `made` (when not null) receives the symbol, `writeError` the system's
    // error number where the file could not be written.
    bool CreateDataMatrixBitmap(LONG lTargetVersion, const std::string& path,
                                rechnova::print::SymbolMatrix* made = nullptr, int* writeError = nullptr);
    // The slip geometry of the request's slip kind and the slip bitmaps of the
    // kinds 10, 20, 21 and 30 beside the core; empty when none or missing.
    std::string GetGeometryBitmap() const;
    static std::string GetSlipBitmap(LONG lKind);
    // ---- end of the print road: symbols and slip bitmaps

    // ---- print road: driver, jobs, variants and output (rechnova_print.cpp)
    // Finalize for the target version, the jobs of the template, each job run, then the PDF
    // or EMF output of their pages. 0 or the failure (the last failing job's status, else the
    // first output failure); *plTimestamp in and out as the modes say.
    LONG DoPrint(const std::wstring& printTemplate, bool bRowOrder, bool bAddressRight, LONG lTargetVersion,
                 LONG* plTimestamp);
    // One job: the form loaded, the images prepared, the pages printed, previewed or written;
    // the page files are appended to `pages`. soleJobOfFile: no other job writes into its file.
    // The characters its pages draw as boxes (CViewProBase::BoxedCharacters) go to `boxed`.
    LONG RunPrintJob(const rechnova::print::PrintJob& job, bool bRowOrder, bool bAddressRight, LONG lTargetVersion,
                     LONG* plTimestamp, std::vector<std::wstring>* pages, bool soleJobOfFile,
                     std::vector<rechnova::reportview::BoxedCharacter>* boxed);
    bool WantEsrGeometry(LONG lTargetVersion);
    bool WantQRPaymentPart();
    // True when the job draws the QR-bill: its payment part on a summary form, its symbol on
    // a tiers payant detail form other than the guarantor's and the patient's.
    bool PlacesQrBill(const rechnova::print::PrintJob& job);
    // True when the job prints data of a payable orange or red slip: the slip of a summary form,
    // the coding line of a detail form (all but the patient's copy) or a detail's DataMatrix.
    bool PrintsSlipData(const rechnova::print::PrintJob& job, LONG lTargetVersion);
    // True when the job's form takes any field of the orange or red slip's record: what
    // PrintsSlipData names, and in tiers payant every form, whose header shows the slip's
    // account (participant number, IBAN) and reference.
    bool TakesSlipRecord(const rechnova::print::PrintJob& job, LONG lTargetVersion);
    // Records why the invoice cannot be paid as `shown` (rechnova::print::WhyNotPayable, the one
    // judgement of GetXML and every print) and answers its status; 0 when it can be paid.
    LONG RefuseUnpayable(const rechnova::print::PaymentShown& shown);
    // Repeats the refusal of SetTransport's file steps that stays until SetTransport is called
    // again (768 no PKCS#12 file, 769 its password refused, 770 no DER file) for the steps the
    // caller takes: signing and encryption for GetXML (unless its attributes leave them out),
    // both for Print. 0 when none was refused.
    LONG RefuseRefusedTransport(bool signing, bool encryption);
    // Repeats the first kept refusal of a setter of a part the file or the page needs (SetTiers,
    // SetBiller, SetTreatment, ...: the request's setterRefusals), its text and status, which
    // stays until that setter succeeds. 0 when none.
    LONG RefuseRefusedSetter();
    bool HasLogo();
    bool WantDataMatrix(LONG lTargetVersion);
    // A job of the template (false when its form is missing), with the form variant's entries
    // and the ESR amount blanks in front of its arguments.
    bool MakePrintJob(LONG lTargetVersion, bool bAddressRight, const std::wstring& key, const std::wstring& formFile,
                      const std::wstring& iniFolder, const std::wstring& argText, int position,
                      rechnova::print::PrintJob* job);
    void AddFormVariantFields(std::deque<rechnova::print::PrintArg>* list, const std::wstring& key);
    void AddEsrAmountBlanks(std::deque<rechnova::print::PrintArg>* list, const std::wstring& key);
    // The coding line of the TC token; empty when none applies or it cannot be built (error 106).
    std::wstring MakeTokenCodingLine();
    // One PDF per output group; the EMF pages moved to their names. 0, or error 302 when bReport
    // (a file that was asked for is missing) and 0 without it.
    LONG WritePdfFiles(const std::vector<rechnova::print::OutputGroup>& groups, bool bReport);
    LONG HandleEmfFiles(const std::vector<rechnova::print::OutputGroup>& groups, bool bReport);
    // ---- end of the print road: driver

private:
    class PrintJobMaker;
    // PrintAdjust (bAdjust) and PrintSetup: the form of a template or short name opened in its tool.
    LONG OpenFormTool(BSTR bstrPrintTemplate, BSTR bstrINIPath, bool bAdjust);

    CInvoiceBase* m_pInvoiceBase = &m_invoiceBase;
    rechnova::ComPtr<rechnova::CComObject<CGeneralInvoiceRequest>> m_pRequest;
    rechnova::ComPtr<rechnova::CComObject<CGeneralInvoiceResult>> m_pResult;
    const LONG m_lTaskId = 0;
    LONG m_lInstanceId = 0;
    std::string m_workingDir;                     // cache of GetWorkingDir
    rechnova::core::WorkingDirFault m_workingDirFault;  // why GetWorkingDir found none
    rechnova::sys::LiveFolderLock m_workingDirLock;     // marks m_workingDir live for every cleanup pass
    rechnova::core::CleanupThread m_cleanup;
    rechnova::core::BackgroundFree m_freeing;     // what LoadXML replaced, freed off its time
    ModusType m_eModus = enProduction;
    LanguageType m_eModuleLanguage = enGerman;
    std::string m_logoFile;
    LONG m_lLogoWidth = 0;
    LONG m_lLogoHeight = 0;
};
