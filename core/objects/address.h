// The address object and the address record.
//
// AddressRecord is the one record of a postal address in the core: the
// request keeps one for every party and payment-slip address, and an address
// object (CAddress, coclass Address, interface IAddress) carries one between
// a client and the core. Clients never create address objects: the request's
// CreateAddress hands out a cleared one, the result's getters hand out ones
// filled from the request's records (CAddress::CreateInstance).
#pragma once

#include <rechnova/Rechnova450.h>
#include <rechnova/Rechnova450_decl.h>
#include <rechnova/Rechnova450_invoker.h>
#include <rechnova/cbstr.h>
#include <rechnova/com.h>
#include <rechnova/comobj.h>

#include <cstdint>
#include <vector>

class CInvoiceBase;

// One telephone or fax entry. A cleared entry holds four empty texts.
struct PhoneRecord {
    CBstr bstrNumber{L""};
    CBstr bstrLocalCode{L""};
    CBstr bstrInternationalCode{L""};
    CBstr bstrExt{L""};

    void Clear();
};

// One postal address. A cleared record has type enAddressUndefined, every
// text empty (not null) and no phone entries; empty and null texts count as
// the same everywhere.
struct AddressRecord {
    LONG eAddressType = enAddressUndefined;  // AddressType
    CBstr bstrSalutation{L""};               // person
    CBstr bstrTitle{L""};                    // person
    // In an address object the person's family and given name. In the
    // request's records the two name lines that the XML writers read for both
    // kinds: family name and given name of a person (the given name a single
    // blank when none was given), company name and department of a company.
    CBstr bstrFamilyname{L""};
    CBstr bstrGivenname{L""};
    // Only in the request's records: the person's names as copied.
    CBstr bstrPersonFamilyname{L""};
    CBstr bstrPersonGivenname{L""};
    CBstr bstrCompanyName{L""};       // company
    CBstr bstrDepartment{L""};        // company
    CBstr bstrSubaddressing{L""};     // shared by person and company
    CBstr bstrStreet{L""};
    CBstr bstrPoBox{L""};
    CBstr bstrZip{L""};
    CBstr bstrCity{L""};
    CBstr bstrStateCode{L""};
    CBstr bstrCountryCode{L""};
    std::vector<PhoneRecord> phones;  // in the order of addition, no limit
    PhoneRecord fax;
    CBstr bstrEMail{L""};
    CBstr bstrUrl{L""};
    // Set by the XML writers before they write the record: the label of the
    // party in the module language ("Debitor") and the Set method that fills
    // it ("SetDebitor"), for their error on a missing block.
    CBstr bstrBlockName{L""};
    CBstr bstrMethodName{L""};

    // Back to the cleared state.
    void Clear();
};

class CAddress : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
                 public rechnova::dispatch::IDispatchInvokeImpl<IAddress>,
                 public rechnova::ISupportErrorInfoImpl<&IID_IAddress> {
public:
    BEGIN_COM_MAP(CAddress)
        COM_INTERFACE_ENTRY(IAddress)
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    CAddress() = default;
    ~CAddress();
    CAddress(const CAddress&) = delete;
    CAddress& operator=(const CAddress&) = delete;

    // A new address object for a client: cleared, or filled from *pRecord by
    // LoadRecord when pRecord is not null. pInvoiceBase is the manager's common
    // object (may be null: no abort information is kept then). pOwner, when not
    // null, is an object that keeps pInvoiceBase alive (the manager); the
    // address holds a reference on it until it is destroyed, so that an
    // address the client keeps after releasing everything else never reaches
    // a freed common object. On success *ppIAddress holds the one reference
    // the caller owns; on failure it is null and the HRESULT tells why
    // (E_OUTOFMEMORY).
    static HRESULT CreateInstance(CInvoiceBase* pInvoiceBase, IUnknown* pOwner, const AddressRecord* pRecord,
                                  IAddress** ppIAddress);

    // The common object of the method frame; set by the creator.
    void SetInvoiceBase(CInvoiceBase* pInvoiceBase) { m_pInvoiceBase = pInvoiceBase; }
    CInvoiceBase* GetInvoiceBase() const { return m_pInvoiceBase; }

    // Clears the object as Initialize does and copies the record into it:
    // everything but the request-only fields (the person's copied names, block
    // name and method name), which stay empty. Later changes of the source do
    // not reach the object.
    void LoadRecord(const AddressRecord& record);

    // The stored record (for the core's own readers and tests).
    const AddressRecord& Record() const { return m_address; }

    // ------------------------------------------------------------ IAddress
    // Every member of the interface, declared from the IDL.
    RECHNOVA_DECLARE_IAddress

private:
    // The phone entry at the current position into the four out texts.
    HRESULT AnswerPhone(BSTR* pbstrNumber, BSTR* pbstrLocalCode, BSTR* pbstrInternationalCode, BSTR* pbstrExt);

    CInvoiceBase* m_pInvoiceBase = nullptr;  // not owned
    // Phone iteration index; -1 until GetFirstPhone, so that a GetNextPhone
    // before it reads the first entry.
    int32_t m_lPhonePosition = -1;
    AddressRecord m_address;
    IUnknown* m_pOwner = nullptr;  // counted reference keeping the common object alive
};
