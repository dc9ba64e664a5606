// The address object (CAddress, coclass Address, interface IAddress): it
// carries one AddressRecord (model/addressrecord.h) between a client and the
// core. Clients never create address objects: the request's CreateAddress
// hands out a cleared one, the result's getters hand out ones filled from the
// request's records (CAddress::CreateInstance).
#pragma once

#include "model/addressrecord.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/Rechnova450_decl.h>
#include <rechnova/Rechnova450_invoker.h>
#include <rechnova/Rechnova450_replay.h>
#include <rechnova/addressrefusals.h>
#include <rechnova/cbstr.h>
#include <rechnova/com.h>
#include <rechnova/comobj.h>
#include <rechnova/comptr.h>

#include <cstdint>

class CInvoiceBase;

class CAddress : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
                 public rechnova::dispatch::IDispatchInvokeImpl<IAddress>,
                 public rechnova::ISupportErrorInfoImpl<&IID_IAddress>,
                 public IAddressRefusals {
public:
    BEGIN_COM_MAP(CAddress)
        COM_INTERFACE_ENTRY(IAddress)
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
        COM_INTERFACE_ENTRY(IAddressRefusals)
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

    // ------------------------------------------------------------ IAddressRefusals
    HRESULT GetRefusedCalls(BSTR* pbstrName, BSTR* pbstrPostal) override;

private:
    // The phone entry at the current position into the four out texts.
    HRESULT AnswerPhone(BSTR* pbstrNumber, BSTR* pbstrLocalCode, BSTR* pbstrInternationalCode, BSTR* pbstrExt);

    CInvoiceBase* m_pInvoiceBase = nullptr;  // not owned
    // Phone iteration index; -1 until GetFirstPhone, so that a GetNextPhone
    // before it reads the first entry.
    int32_t m_lPhonePosition = -1;
    AddressRecord m_address;
    rechnova::ComPtr<IUnknown> m_pOwner;  // counted reference keeping the common object alive
};
