// The COM side that the seven components share: one object serves the main
// interface IMain and the validation interface IValidate of its family, so
// that both report through one error text. The members below cover the
// union of the families' main interfaces; each is an override where the
// family's interface declares it and unused otherwise. A family class
// derives from CheckerObject and adds its check of one service and its
// value getters.
#pragma once

#include "checker.h"

#include <rechnova/comobj.h>
#include <rechnova/numericlocale.h>
#include <rechnova/Validators.h>

#include <cmath>
#include <initializer_list>
#include <new>
#include <string>

namespace rechnova::validators {

// A new BSTR for an out parameter (never null).
inline HRESULT PutText(BSTR* out, const std::wstring& text) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), UINT(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

inline std::wstring TextOf(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// The trailing status: true exactly for S_OK.
inline HRESULT WithStatus(HRESULT hr, VARIANT_BOOL* pbStatus) {
    if (pbStatus) *pbStatus = hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE;
    return hr;
}

// One entry of a code list into the out parameters (pdValidTo may be null).
inline HRESULT PutTariffEntry(HRESULT hr, const TariffInfo& entry, BSTR* pbstrCode, BSTR* pbstrName,
                              BSTR* pbstrFurtherText, DATE* pdValidFrom, DATE* pdValidTo, VARIANT_BOOL* pbStatus) {
    *pbstrCode = *pbstrName = *pbstrFurtherText = nullptr;
    *pdValidFrom = entry.validFrom;
    if (pdValidTo) *pdValidTo = entry.validTo;
    HRESULT put = PutText(pbstrCode, entry.tariff);
    if (SUCCEEDED(put)) put = PutText(pbstrName, entry.name);
    if (SUCCEEDED(put)) put = PutText(pbstrFurtherText, entry.version);
    return WithStatus(FAILED(put) ? put : hr, pbStatus);
}

template <class IMain, class IValidate>
class CheckerObject : public CComObjectRootEx<CComSingleThreadModel>,
                      public IDispatchImpl<IMain>,
                      public IDispatchImpl<IValidate> {
public:
    explicit CheckerObject(const ComponentInfo& info) : m_engine(info) {}

    // ------------------------------------------------ main interface
    // The table reading and the checks below run with C numbers whatever the caller's locale.
    HRESULT Open(LONG lDataLanguage, VARIANT_BOOL* pbStatus) {
        if (!pbStatus) return E_POINTER;
        const rechnova::sys::NumericScope numeric;
        return WithStatus(m_engine.Open(lDataLanguage), pbStatus);
    }
    HRESULT Close(VARIANT_BOOL* pbStatus) {
        if (!pbStatus) return E_POINTER;
        m_engine.Close();
        return WithStatus(S_OK, pbStatus);
    }
    HRESULT SetCaseData(LONG lCanton, LONG lLaw, LONG /*lReserved*/, VARIANT_BOOL* pbStatus) {
        if (!pbStatus) return E_POINTER;
        m_engine.SetCaseData(lCanton, lLaw);
        return WithStatus(S_OK, pbStatus);
    }
    HRESULT GetErrorText(BSTR* pbstrText, VARIANT_BOOL* pbStatus) {
        if (!pbStatus) return E_POINTER;
        return WithStatus(PutText(pbstrText, m_engine.ErrorText()), pbStatus);
    }
    HRESULT GetErrorText(BSTR* pbstrText, LONG* plCode, VARIANT_BOOL* pbStatus) {
        if (!plCode || !pbStatus) return E_POINTER;
        *plCode = m_engine.ErrorCode();
        return WithStatus(PutText(pbstrText, m_engine.ErrorText()), pbStatus);
    }
    HRESULT GetValidate(IValidate** ppIValidate) {
        if (!ppIValidate) return E_POINTER;
        *ppIValidate = static_cast<IValidate*>(this);
        (*ppIValidate)->AddRef();
        return S_OK;
    }
    HRESULT GetFurtherText(BSTR* pbstrText) { return PutText(pbstrText, m_engine.FurtherText()); }
    HRESULT GetBuildDate(DATE* pdBuildDate) {
        if (!pdBuildDate) return E_POINTER;
        *pdBuildDate = m_engine.BuildDate();
        return S_OK;
    }
    HRESULT GetVersionText(BSTR* pbstrVersion) { return PutText(pbstrVersion, m_engine.VersionText()); }
    HRESULT GetNameText(BSTR* pbstrName) { return PutText(pbstrName, m_engine.NameText()); }
    HRESULT GetLanguage(LONG* plLanguage) {
        if (!plLanguage) return E_POINTER;
        *plLanguage = m_engine.Language();
        return S_OK;
    }
    HRESULT SetLanguage(LONG lLanguage) { return m_engine.SetLanguage(lLanguage); }
    HRESULT SetRole(LONG lRole) {
        m_engine.SetRole(lRole);
        return S_OK;
    }
    HRESULT SetOption(LONG lOption) {
        m_engine.SetOption(lOption);
        return S_OK;
    }
    HRESULT SetPlace(LONG lPlace) {
        m_engine.SetPlace(lPlace);
        return S_OK;
    }

    // ------------------------------------------------ validation interface (shared parts)
    HRESULT Reset(VARIANT_BOOL* pbStatus) {
        if (!pbStatus) return E_POINTER;
        m_engine.ResetSession();
        return WithStatus(S_OK, pbStatus);
    }
    HRESULT GetUnit(double* pdUnit) { return PutNumber(pdUnit, m_engine.Last().unit); }
    HRESULT GetUnitFactor(double* pdUnitFactor) { return PutNumber(pdUnitFactor, m_engine.Last().unitFactor); }
    HRESULT GetText(BSTR* pbstrText) { return PutText(pbstrText, m_engine.Last().text); }

protected:
    static HRESULT PutNumber(double* out, double value) {
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }

    // The values of a row found for a service of the simple families (everything but
    // the ambulatory tariff); the service counts for the whole invoice unless
    // its check was waived, which answers -100 as validator result.
    LONG TakeRow(const TariffRow& row, double quantity, double givenUnit, double givenUnitFactor, LONG eIgnoreValidate) {
        CheckedService& last = m_engine.Last();
        last = CheckedService();
        last.present = true;
        last.text = row.Name(m_engine.DataLanguage());
        last.quantity = quantity;
        last.unit = row.unit;
        last.unitFactor = row.unitFactor;
        if (eIgnoreValidate) return -100;
        double unit = std::fabs(givenUnit) < 1e-7 ? row.unit : givenUnit;
        double factor = std::fabs(givenUnitFactor) < 1e-7 ? row.unitFactor : givenUnitFactor;
        m_engine.Count(row, quantity, RoundCents(quantity * unit * factor));
        return 0;
    }

    // The check of one service of the simple families: a message to the component
    // ("setParameter(...)", and the control words given) is accepted and counts nothing;
    // any other code must be in the table (tariff empty: any tariff; listed: the tariff
    // must be one of the component's list).
    HRESULT CheckCode(const std::wstring& tariff, const std::wstring& code, bool listed, double quantity,
                      double unit, double unitFactor, DATE date, LONG eIgnoreValidate, LONG* plValidatorResult,
                      VARIANT_BOOL* pbStatus, std::initializer_list<const wchar_t*> controlWords = {}) {
        const rechnova::sys::NumericScope numeric;
        *plValidatorResult = 0;
        bool message = IsParameterCode(code);
        for (const wchar_t* word : controlWords) message = message || code == word;
        if (message) {
            m_engine.Last() = CheckedService();
            return WithStatus(S_OK, pbStatus);
        }
        const TariffRow* row = nullptr;
        HRESULT hr = m_engine.Find(tariff, code, date, listed, &row);
        if (hr != S_OK) return WithStatus(hr, pbStatus);
        *plValidatorResult = TakeRow(*row, quantity, unit, unitFactor, eIgnoreValidate);
        return WithStatus(S_OK, pbStatus);
    }

    CheckerEngine m_engine;
};

// The four entry points of a component library, with the installation key that
// tells installation checks where the component lives:
// SOFTWARE\Drevlan\Kavrin\<name>, value "root" = the library's folder.
HRESULT RegisterComponent(CComModule& module, const wchar_t* name);
HRESULT UnregisterComponent(CComModule& module, const wchar_t* name);

}  // namespace rechnova::validators

// Defines the module of a component library with its one class and exports the entry points.
#define RECHNOVA_CHECKER_MODULE(Class, name, viProgId)                                                         \
    namespace {                                                                                                \
    const rechnova::ObjectEntry kObjects[] = {                                                                \
        rechnova::ObjectEntryCreatable<Class>(CLSID_##name, L"" #name " Class", viProgId L".1", viProgId),    \
    };                                                                                                         \
    rechnova::CComModule g_module(kObjects);                                                                   \
    }                                                                                                          \
    STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {                                      \
        return g_module.DllGetClassObject(rclsid, riid, ppv);                                                  \
    }                                                                                                          \
    STDAPI DllCanUnloadNow() { return g_module.DllCanUnloadNow(); }                                            \
    STDAPI DllRegisterServer() { return rechnova::validators::RegisterComponent(g_module, L"" #name); }       \
    STDAPI DllUnregisterServer() { return rechnova::validators::UnregisterComponent(g_module, L"" #name); }
