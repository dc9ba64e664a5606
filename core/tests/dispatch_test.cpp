// Late binding: IDispatch::Invoke and GetIDsOfNames of the five interfaces,
// driven by the type information, through the registered core as a script
// client would use it; and the typed invoker called directly.
#include "coretest.h"

#include <rechnova/Rechnova450_invoker.h>
#include <rechnova/Rechnova450_typeinfo.h>
#include <rechnova/dispinvoke.h>

#include <set>
#include <string>
#include <vector>

using rechnova::test::Bstr;
using rechnova::test::ComPtr;
namespace ti = rechnova::typeinfo;
namespace lib = rechnova::typeinfo::RECHNOVA450Lib;

namespace {

// An owned VARIANT.
struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    // Two copies would both clear the same string or interface pointer. A vector sized at
    // construction, as the first test uses, needs no copies.
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
    ~Var() { VariantClear(&v); }
};

// SetUp obtains one live object for each of the five interfaces, and Object finds it by the
// interface name in the type information. That lets tests walk the type tables and call whatever
// they list, without code for single members.
class DispatchTest : public rechnova::test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
        m_manager = CreateManager();
        ASSERT_TRUE(m_manager);
        // The objects depend on each other: the manager gives the request, and the request gives
        // the address and the service input.
        m_request = GetRequest(m_manager.get());
        ASSERT_TRUE(m_request);
        ASSERT_EQ(m_request->get_CreateAddress(m_address.put()), S_OK);
        Bstr tariff(L"001");
        ASSERT_EQ(m_request->get_CreateServiceExInput(tariff.get(), m_serviceEx.put()), S_OK);
        // A loaded invoice gives the result object.
        Bstr file(std::wstring(L"" RECHNOVA_SAMPLE_DIR L"/elexis_450_tg_mvg_qr.xml"));
        Bstr schema;
        // The loaded request is released when SetUp ends, while m_request remains the fresh one
        // made above. Only the result object is kept from the load.
        ComPtr<IGeneralInvoiceRequest> loaded;
        VARIANT_BOOL status = VARIANT_FALSE;
        ASSERT_EQ(m_manager->LoadXML(file.get(), schema.put(), loaded.put(), m_result.put(), &status), S_OK);
        ASSERT_TRUE(m_result);
    }

    // The pointer is borrowed from the fixture, so a caller that stores it in an owning VARIANT
    // has to add a reference. An unlisted name gives null.
    IDispatch* Object(std::string_view name) {
        if (name == "IRechnova") return m_manager.get();
        if (name == "IGeneralInvoiceRequest") return m_request.get();
        if (name == "IGeneralInvoiceResult") return m_result.get();
        if (name == "IAddress") return m_address.get();
        if (name == "IServiceExInput") return m_serviceEx.get();
        return nullptr;
    }

    // An [in] argument of the parameter's kind that every member accepts as input.
    void Argument(const ti::Param& p, VARIANT* v) {
        // v has to come in initialised and empty. Strings and interface references placed in it
        // belong to the caller, whose Var clears them.
        switch (p.base) {
        case ti::BaseType::Bstr: v->vt = VT_BSTR; v->bstrVal = SysAllocString(L"1"); break;
        case ti::BaseType::Long: v->vt = VT_I4; v->lVal = 1; break;
        case ti::BaseType::Double: v->vt = VT_R8; v->dblVal = 1.0; break;
        // Dates count days from 30 December 1899, so 45000.0 is 15 March 2023 at midnight.
        case ti::BaseType::Date: v->vt = VT_DATE; v->date = 45000.0; break;
        case ti::BaseType::VariantBool: v->vt = VT_BOOL; v->boolVal = VARIANT_TRUE; break;
        case ti::BaseType::Enum:
            v->vt = VT_I4;
            // The first declared value is certain to belong to the enumeration, which a fixed
            // number would not be.
            v->lVal = ti::FindEnum(lib::library, p.base_name)->values[0].value;
            break;
        case ti::BaseType::Interface:
            v->vt = VT_DISPATCH;
            v->pdispVal = Object(p.base_name);
            // Balances the Release that VariantClear makes when the owning Var goes.
            if (v->pdispVal) v->pdispVal->AddRef();
            break;
        }
    }

    ComPtr<IRechnova> m_manager;
    ComPtr<IGeneralInvoiceRequest> m_request;
    ComPtr<IGeneralInvoiceResult> m_result;
    ComPtr<IAddress> m_address;
    ComPtr<IServiceExInput> m_serviceEx;
};

// The arguments are made up from the type information, so a member may well fail on their content.
// The test fails only on answers that mean the call did not get through, or on results of the
// wrong type.
TEST_F(DispatchTest, EveryMemberOfTheFiveInterfacesAnswersThroughInvoke) {
    size_t calls = 0;
    for (const ti::Interface& itf : lib::interfaces) {
        IDispatch* object = Object(itf.name);
        ASSERT_NE(object, nullptr) << itf.name;
        for (const ti::Slot& slot : itf.slots) {
            SCOPED_TRACE(std::string(itf.name) + "." + std::string(slot.name));
            const size_t n = slot.params.size();
            // Arguments in declaration order; [out] ones are references to VARIANTs.
            std::vector<Var> inputs(n), outputs(n);
            std::vector<VARIANT> byOrder;
            for (size_t k = 0; k < n; ++k) {
                const ti::Param& p = slot.params[k];
                // The return value takes no place among the arguments; it arrives through the
                // result pointer of Invoke.
                if (p.direction == ti::Direction::OutRetval) continue;
                VARIANT arg;
                VariantInit(&arg);
                if (p.direction == ti::Direction::In) {
                    Argument(p, &inputs[k].v);
                    arg = inputs[k].v;  // borrowed: the call copies what it needs
                } else {
                    // A reference to a VARIANT can take a value of whatever type the member gives.
                    // It points into outputs, which is sized before the loop and does not move.
                    arg.vt = VT_BYREF | VT_VARIANT;
                    arg.pvarVal = &outputs[k].v;
                }
                byOrder.push_back(arg);
            }
            // DISPPARAMS wants the last argument first, so (a, b, c) is passed as {c, b, a}.
            std::vector<VARIANT> rgvarg(byOrder.rbegin(), byOrder.rend());
            DISPID named = DISPID_PROPERTYPUT;
            DISPPARAMS params{rgvarg.data(), nullptr, static_cast<UINT>(rgvarg.size()), 0};
            WORD flags = DISPATCH_METHOD;
            if (slot.kind == ti::SlotKind::PropGet) flags = DISPATCH_PROPERTYGET;
            // A property put has to name its new value with DISPID_PROPERTYPUT, so here the one
            // named id belongs to rgvarg[0].
            if (slot.kind == ti::SlotKind::PropPut) {
                flags = DISPATCH_PROPERTYPUT;
                params.rgdispidNamedArgs = &named;
                params.cNamedArgs = 1;
            }
            Var result;
            EXCEPINFO excep{};
            UINT argErr = 0;
            HRESULT hr = object->Invoke(slot.dispid, IID_NULL, 0, flags, &params, &result.v, &excep, &argErr);
            ++calls;
            // The caller owns the strings in EXCEPINFO. They are null when nothing was filled in,
            // which SysFreeString accepts.
            SysFreeString(excep.bstrSource);
            SysFreeString(excep.bstrDescription);

            EXPECT_NE(hr, DISP_E_EXCEPTION) << std::hex << excep.scode;
            // These codes say that the member is missing or the arguments did not fit. Other
            // failures pass, since they can come from the member's own checks.
            for (HRESULT refused : {E_NOTIMPL, DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH,
                                    DISP_E_PARAMNOTFOUND, DISP_E_BADINDEX})
                EXPECT_NE(hr, refused) << std::hex << hr;
            // The [out,retval] value comes back as the result, of its kind.
            if (n && slot.params[n - 1].direction == ti::Direction::OutRetval) {
                // The return value is the last parameter; testing n first keeps n - 1 from
                // wrapping around when a member has none.
                EXPECT_EQ(result.v.vt, rechnova::dispatch::VariantTypeOf(slot.params[n - 1].base));
            } else {
                EXPECT_EQ(result.v.vt, VT_EMPTY);
            }
            for (size_t k = 0; k < n; ++k) {
                ti::Direction d = slot.params[k].direction;
                if (d == ti::Direction::Out || d == ti::Direction::InOut) {
                    // outputs[k] started as VT_EMPTY, so a matching type shows that the call wrote
                    // through the reference.
                    EXPECT_EQ(outputs[k].v.vt, rechnova::dispatch::VariantTypeOf(slot.params[k].base))
                        << slot.params[k].name;
                }
            }
        }
    }
    // The sum is 144. It guards against a type table that lost members, which the loops alone
    // would not notice, and has to change when members are added.
    EXPECT_EQ(calls, 16u + 48u + 16u + 40u + 24u);
}

TEST_F(DispatchTest, NamesGiveTheIdsOfTheTypeInformation) {
    for (const ti::Interface& itf : lib::interfaces) {
        for (const ti::Slot& slot : itf.slots) {
            // Names are matched without case; parameters get their position.
            std::wstring member(slot.name.begin(), slot.name.end());
            for (wchar_t& c : member) c = towlower(c);
            std::vector<std::wstring> texts{member};
            if (slot.kind != ti::SlotKind::PropPut)  // a property's parameter names are those of its get
                for (const ti::Param& p : slot.params) texts.emplace_back(p.name.begin(), p.name.end());
            std::vector<LPOLESTR> names;
            for (std::wstring& t : texts) names.push_back(t.data());
            // Filled with 99 so that an id the call leaves unwritten does not pass for a valid 0.
            std::vector<DISPID> ids(names.size(), 99);
            ASSERT_EQ(Object(itf.name)->GetIDsOfNames(IID_NULL, names.data(), UINT(names.size()), 0, ids.data()), S_OK)
                << itf.name << "." << slot.name;
            EXPECT_EQ(ids[0], slot.dispid);
            // ids[0] is the member, so the parameters are shifted by one: the second parameter
            // stands at k = 2 and has id 1.
            for (size_t k = 1; k < ids.size(); ++k) EXPECT_EQ(ids[k], DISPID(k - 1));
        }
    }
    std::wstring unknown = L"NoSuchMember", version = L"ModuleVersion", bad = L"nothing";
    LPOLESTR names[] = {unknown.data()};
    DISPID id = 0;
    EXPECT_EQ(m_manager->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);
    // One unknown name fails the whole call even though the member is known, and the unknown
    // name's own entry is marked.
    LPOLESTR two[] = {version.data(), bad.data()};
    DISPID ids[2] = {};
    EXPECT_EQ(m_manager->GetIDsOfNames(IID_NULL, two, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
}

TEST_F(DispatchTest, ArgumentsAreConvertedAndOutValuesWrittenThroughReferences) {
    // SetLogo(bstrBMPLogoFile, lMMWidth, lMMHeigth) with numbers given as texts and
    // doubles: a missing file fails the check (245 + 513) without an exception.
    Var file, width, height;
    file.v.vt = VT_BSTR;
    file.v.bstrVal = SysAllocString(L"/nonexistent/logo.bmp");
    width.v.vt = VT_BSTR;
    width.v.bstrVal = SysAllocString(L" 20 ");
    height.v.vt = VT_R8;
    height.v.dblVal = 10.5;  // rounds half to even: 10
    // These are plain copies in reverse order: height at 0, width at 1, file at 2. The Vars above
    // still own the strings.
    VARIANT rgvarg[] = {height.v, width.v, file.v};
    DISPPARAMS params{rgvarg, nullptr, 3, 0};
    Var result;
    EXPECT_EQ(m_manager->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &params, &result.v, nullptr, nullptr), 758);
    EXPECT_EQ(result.v.vt, VT_BOOL);
    EXPECT_EQ(result.v.boolVal, VARIANT_FALSE);

    // A text that is no number names its argument (rgvarg index).
    VariantClear(&width.v);
    width.v.vt = VT_BSTR;
    width.v.bstrVal = SysAllocString(L"wide");
    rgvarg[1] = width.v;
    UINT argErr = 99;
    EXPECT_EQ(m_manager->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argErr),
              DISP_E_TYPEMISMATCH);
    // The middle one of three arguments has index 1 from either end.
    EXPECT_EQ(argErr, 1u);

    // GetLogSettings: typed references receive the [out] values, converted to their type.
    LONG level = -5;
    double maxSize = -5;
    VARIANT archive;
    VariantInit(&archive);
    BSTR dir = nullptr;
    VARIANT out[4];
    // The last element is the first parameter: out[3] is the level, out[0] the folder.
    out[3].vt = VT_BYREF | VT_I4;
    out[3].plVal = &level;
    // The size is a LONG in the typed call and is asked for here as a double, which exercises the
    // conversion on the way out.
    out[2].vt = VT_BYREF | VT_R8;
    out[2].pdblVal = &maxSize;
    out[1].vt = VT_BYREF | VT_VARIANT;
    out[1].pvarVal = &archive;
    out[0].vt = VT_BYREF | VT_BSTR;
    out[0].pbstrVal = &dir;
    DISPPARAMS outParams{out, nullptr, 4, 0};
    EXPECT_EQ(m_manager->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &outParams, nullptr, nullptr, nullptr), S_OK);
    LONG directLevel = -1, directSize = -1;
    YesNoType directArchive = enYes;
    Bstr directDir;
    VARIANT_BOOL status = VARIANT_FALSE;
    ASSERT_EQ(m_manager->GetLogSettings(&directLevel, &directSize, &directArchive, directDir.put(), &status), S_OK);
    EXPECT_EQ(level, directLevel);
    EXPECT_EQ(maxSize, double(directSize));
    // A plain VARIANT reference gets the natural type of the value, and an enumeration travels as
    // VT_I4.
    EXPECT_EQ(archive.vt, VT_I4);
    EXPECT_EQ(archive.lVal, LONG(directArchive));
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(std::wstring(dir), directDir.str());
    // A string written through a BSTR reference belongs to the caller.
    SysFreeString(dir);

    // Named arguments: the parameter ids of GetIDsOfNames, in any order.
    std::wstring setLogo = L"SetLogo", w = L"lMMWidth", h = L"lMMHeigth", f = L"bstrBMPLogoFile";
    LPOLESTR names[] = {setLogo.data(), h.data(), f.data(), w.data()};
    DISPID ids[4];
    ASSERT_EQ(m_manager->GetIDsOfNames(IID_NULL, names, 4, 0, ids), S_OK);
    Var ten;
    ten.v.vt = VT_I4;
    ten.v.lVal = 10;
    // The values follow the order of ids[1] to ids[3]: height, file, width. ids[0] is the member
    // itself and goes to Invoke as the DISPID.
    VARIANT namedArgs[] = {ten.v, file.v, ten.v};
    DISPPARAMS namedParams{namedArgs, &ids[1], 3, 3};
    EXPECT_EQ(m_manager->Invoke(ids[0], IID_NULL, 0, DISPATCH_METHOD, &namedParams, nullptr, nullptr, nullptr), 758);
}

TEST_F(DispatchTest, PropertiesAndRefusals) {
    // The version property as a get; a put of the mode with its named argument.
    Var version;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    const ti::Slot* get = ti::FindSlot(*ti::FindInterface(lib::library, "IRechnova"), "ModuleVersion",
                                       ti::SlotKind::PropGet);
    // Script clients often send both flags together, because their syntax does not tell a property
    // read from a call without arguments.
    ASSERT_EQ(m_manager->Invoke(get->dispid, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none, &version.v,
                                nullptr, nullptr),
              S_OK);
    ASSERT_EQ(version.v.vt, VT_BSTR);
    EXPECT_EQ(std::wstring(version.v.bstrVal), L"4.50.034");

    // The kind is given because a property's get and put share one name.
    const ti::Slot* modus = ti::FindSlot(*ti::FindInterface(lib::library, "IRechnova"), "Modus", ti::SlotKind::PropPut);
    Var value;
    value.v.vt = VT_I4;
    value.v.lVal = enTest;
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS put{&value.v, &putId, 1, 1};
    EXPECT_EQ(m_manager->Invoke(modus->dispid, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
    // Starts at the other mode, so the check below passes only if get_Modus really delivers
    // enTest.
    ModusType now = enProduction;
    EXPECT_EQ(m_manager->get_Modus(&now), S_OK);
    EXPECT_EQ(now, enTest);

    // Unknown members, kinds and interfaces; too many arguments.
    EXPECT_EQ(m_manager->Invoke(999, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // The id exists, but only as a get; the kind is part of the lookup, so a put finds no member.
    EXPECT_EQ(m_manager->Invoke(get->dispid, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // The riid argument of Invoke is reserved and has to be IID_NULL, whatever interface the
    // object has.
    EXPECT_EQ(m_manager->Invoke(1, IID_IRechnova, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    DISPPARAMS tooMany{&value.v, nullptr, 1, 0};
    EXPECT_EQ(m_manager->Invoke(get->dispid, IID_NULL, 0, DISPATCH_PROPERTYGET, &tooMany, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // A missing [in] argument.
    EXPECT_EQ(m_manager->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // Starts at 7 to show that the call writes it. Zero tells a client that the object offers no
    // ITypeInfo.
    UINT count = 7;
    EXPECT_EQ(m_manager->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(DispatchTest, TheInvokerCallsASlotWithOneVariantPerParameter) {
    // AddDiagnosis(eDiagnosisType, bstrCode, bstrText, [out,retval] pbStatus) by DISPID, as the REST
    // dispatch calls it: arguments in declaration order, the status back in the last one.
    const ti::Slot* slot = ti::FindSlot(*ti::FindInterface(lib::library, "IGeneralInvoiceRequest"), "AddDiagnosis");
    ASSERT_NE(slot, nullptr);
    Var args[4];
    args[0].v.vt = VT_I4;
    args[0].v.lVal = ti::FindEnum(lib::library, "DiagnosisType")->values[0].value;
    args[1].v.vt = VT_BSTR;
    args[1].v.bstrVal = SysAllocString(L"A01");
    // args[3] also stays empty; its copy in call receives the status.
    args[2].v.vt = VT_EMPTY;  // an empty text
    // The elements are plain copies, and the Vars keep ownership of the strings. The status
    // written to call[3] is a VT_BOOL, which needs no clearing.
    std::vector<VARIANT> call{args[0].v, args[1].v, args[2].v, args[3].v};
    EXPECT_EQ(rechnova::dispatch::Invoke(m_request.get(), slot->dispid, ti::SlotKind::Method, call), S_OK);
    EXPECT_EQ(call[3].vt, VT_BOOL);
    // Wrong count and unknown member.
    std::vector<VARIANT> three(call.begin(), call.begin() + 3);
    EXPECT_EQ(rechnova::dispatch::Invoke(m_request.get(), slot->dispid, ti::SlotKind::Method, three),
              DISP_E_BADPARAMCOUNT);
    // The count is right this time, but AddDiagnosis exists as a method and not as a property get.
    EXPECT_EQ(rechnova::dispatch::Invoke(m_request.get(), slot->dispid, ti::SlotKind::PropGet, call),
              DISP_E_MEMBERNOTFOUND);
}

}  // namespace
