// The type library RECHNOVA450Lib as clients see it: the generated header (which
// must compile with nothing but <rechnova/com.h> before it) and the type
// information that the REST server and the proxies read.
#include <rechnova/com.h>
#include <rechnova/Rechnova450.h>
#include <rechnova/Rechnova450_typeinfo.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

namespace ti = rechnova::typeinfo;
namespace lib = rechnova::typeinfo::RECHNOVA450Lib;

// ------------------------------------------------------------------ enumerations
// Every value of every enumeration, in declared order, with the C++ enumerator
// beside the value from the interface description.

struct EnumRow {
    // Both names are plain text made by ROW, so they can be compared with the names in the type
    // information as well as printed on a failure.
    const char* type;
    const char* name;
    // Written by hand in the table. The build compares it with the generated column and a test
    // compares it with the type information, so the header and the type information are each held
    // to the same number.
    LONG value;      // as described
    LONG generated;  // the enumerator of the generated header
    std::size_t size;
};

// Uses name twice, once as text and once as the enumerator itself. ROW(SexType, enFemale, 1)
// becomes {"SexType", "enFemale", 1, enFemale, sizeof(SexType)}, so an enumerator that the header
// lacks already stops the build here.
#define ROW(type, name, value) {#type, #name, value, name, sizeof(type)}

// The order of the rows matters. The enumeration test walks this flat table with one running
// index, so the rows of a type must stay together, the types must follow the order of kEnumHelp,
// and the values must follow their declaration. The table is constexpr so that the check after it
// can run in the compiler.
constexpr EnumRow kEnumRows[] = {
    ROW(YesNoType, enNo, 0), ROW(YesNoType, enYes, 1),
    ROW(LanguageType, enGerman, 1), ROW(LanguageType, enFrench, 2), ROW(LanguageType, enItalian, 3),
    ROW(RoleType, enRolePhysician, 1), ROW(RoleType, enRolePhysiotherapist, 2),
    ROW(RoleType, enRoleChiropractor, 4), ROW(RoleType, enRoleErgotherapist, 8),
    ROW(RoleType, enRoleNutritionist, 16), ROW(RoleType, enRoleMidwife, 32),
    ROW(RoleType, enRoleLogotherapist, 64), ROW(RoleType, enRoleHospital, 128),
    ROW(RoleType, enRolePharmacist, 256), ROW(RoleType, enRoleDentist, 512),
    ROW(RoleType, enRoleLabTechnician, 1024), ROW(RoleType, enRoleDentalTechnician, 2048),
    ROW(RoleType, enRoleOtherTechnician, 4096), ROW(RoleType, enRolePsychologist, 16384),
    ROW(RoleType, enRoleWholesaler, 65536), ROW(RoleType, enRoleNursingStaff, 131072),
    ROW(RoleType, enRoleTransport, 262144), ROW(RoleType, enRoleDruggist, 524288),
    ROW(RoleType, enRoleNaturopathicDoctor, 1048576), ROW(RoleType, enRoleNaturopathicTherapist, 2097152),
    ROW(RoleType, enRoleOther, 4194304),
    ROW(PlaceType, enPlacePractice, 1), ROW(PlaceType, enPlaceHospital, 2), ROW(PlaceType, enPlaceLab, 4),
    ROW(PlaceType, enPlaceAssociation, 8), ROW(PlaceType, enPlaceCompany, 16),
    ROW(TiersModeType, enTiersGarant, 0), ROW(TiersModeType, enTiersPayant, 1),
    ROW(EsrType, en9to16or27, 0), ROW(EsrType, en9to16or27plus, 1), ROW(EsrType, enRedPayinSlip, 4),
    ROW(EsrType, enEsrQR, 5), ROW(EsrType, enEsrQRplus, 6), ROW(EsrType, enRedPayinSlipQR, 7),
    ROW(AddressType, enAddressUndefined, 0), ROW(AddressType, enAddressPerson, 1),
    ROW(AddressType, enAddressCompany, 2),
    ROW(SexType, enMale, 0), ROW(SexType, enFemale, 1),
    ROW(CantonType, enCantonUndefined, 0), ROW(CantonType, enAG, 1), ROW(CantonType, enAI, 2),
    ROW(CantonType, enAR, 3), ROW(CantonType, enBE, 4), ROW(CantonType, enBL, 5), ROW(CantonType, enBS, 6),
    ROW(CantonType, enFR, 7), ROW(CantonType, enGE, 8), ROW(CantonType, enGL, 9), ROW(CantonType, enGR, 10),
    ROW(CantonType, enJU, 11), ROW(CantonType, enLU, 12), ROW(CantonType, enNE, 13), ROW(CantonType, enNW, 14),
    ROW(CantonType, enOW, 15), ROW(CantonType, enSG, 16), ROW(CantonType, enSH, 17), ROW(CantonType, enSO, 18),
    ROW(CantonType, enSZ, 19), ROW(CantonType, enTG, 20), ROW(CantonType, enTI, 21), ROW(CantonType, enUR, 22),
    ROW(CantonType, enVD, 23), ROW(CantonType, enVS, 24), ROW(CantonType, enZG, 25), ROW(CantonType, enZH, 26),
    ROW(CantonType, enLiechtenstein, 27), ROW(CantonType, enAustria, 28), ROW(CantonType, enGermany, 29),
    ROW(CantonType, enFrance, 31), ROW(CantonType, enItaly, 30),  // declared in this order
    ROW(TreatmentType, enAmbulatory, 0), ROW(TreatmentType, enStationary, 1),
    ROW(TreatmentReasonType, enDisease, 0), ROW(TreatmentReasonType, enAccident, 1),
    ROW(TreatmentReasonType, enMaternity, 2), ROW(TreatmentReasonType, enPrevention, 3),
    ROW(TreatmentReasonType, enBirthdefect, 4), ROW(TreatmentReasonType, enUnknown, 5),
    ROW(HospitalizationType, enRegular, 0), ROW(HospitalizationType, enEmergency, 1),
    ROW(HospitalizationMode, enCantonal, 0), ROW(HospitalizationMode, enIndicated, 1),
    ROW(HospitalizationMode, enNonIndicated, 2),
    ROW(HospitalizationClass, enGeneral, 0), ROW(HospitalizationClass, enSemiPrivate, 1),
    ROW(HospitalizationClass, enPrivate, 2), ROW(HospitalizationClass, enComfort, 3),
    ROW(HospitalizationClass, enFreeMDChoice, 4),
    ROW(LawType, enKVG, 0), ROW(LawType, enUVG, 1), ROW(LawType, enMVG, 2), ROW(LawType, enIVG, 3),
    ROW(LawType, enVVG, 4), ROW(LawType, enORG, 5),
    ROW(GrouperRecordType, enGrouperAdmissionType, 1), ROW(GrouperRecordType, enGrouperDischargeType, 2),
    ROW(GrouperRecordType, enGrouperProviderType, 3),
    ROW(BfSRecordType, enBfSResidenceBeforeAdmission, 1), ROW(BfSRecordType, enBfSAdmissionType, 2),
    ROW(BfSRecordType, enBfSDecisionForDischarge, 3), ROW(BfSRecordType, enBfSResidenceAfterDischarge, 4),
    ROW(DiagnosisType, enDiagnosisICD, 0), ROW(DiagnosisType, enDiagnosisCantonal, 1),
    ROW(DiagnosisType, enDiagnosisByContract, 2), ROW(DiagnosisType, enDiagnosisFreeText, 3),
    ROW(DiagnosisType, enDiagnosisBirthdefect, 4), ROW(DiagnosisType, enDiagnosisICPC, 5),
    ROW(DiagnosisType, enDiagnosisDRG, 6),
    ROW(SideType, enSideNone, 0), ROW(SideType, enSideLeft, 1), ROW(SideType, enSideRight, 2),
    ROW(BillingRoleType, enBillingRoleBoth, 0), ROW(BillingRoleType, enBillingRoleMT, 1),
    ROW(BillingRoleType, enBillingRoleTT, 2), ROW(BillingRoleType, enBillingRoleNone, 3),
    ROW(MedicalRoleType, enMedicalRoleSelfEmployed, 0), ROW(MedicalRoleType, enMedicalRoleEmployee, 1),
    ROW(DeliveryType, enDeliveryFirst, 1), ROW(DeliveryType, enDeliveryRepeated, 2),
    ROW(DeliveryType, enDeliveryPermanent, 3),
    ROW(SettlementType, enSettlementElectronic, 0), ROW(SettlementType, enSettlementPaper, 1),
    ROW(ObligationType, enObligationAutomatic, 0), ROW(ObligationType, enObligationYes, 1),
    ROW(ObligationType, enObligationNo, 2),
    ROW(ModusType, enProduction, 0), ROW(ModusType, enTest, 1),
    ROW(generationAttributes, enExcludeESRInPrint, 1), ROW(generationAttributes, enExcludeCreditorInPrint, 2),
    ROW(generationAttributes, enExcludeCreditorNameInPrint, 4), ROW(generationAttributes, enExcludeBankInPrint, 8),
    ROW(generationAttributes, enExcludeBankNameInPrint, 16),
    ROW(generationAttributes, enExcludeDebitorInPrint, 32),
    ROW(generationAttributes, enExcludeDebitorNameInPrint, 64),
    ROW(generationAttributes, enExcludeAccountingInPrint, 128),
    ROW(generationAttributes, enExcludeCodinglinesInPrint, 256),
    ROW(generationAttributes, enExcludeAmountInPrint, 512),
    ROW(generationAttributes, enExcludeRemarksInPrint, 1024),
    ROW(generationAttributes, enIncludeInFavorOfInPrint, 4096),
    ROW(generationAttributes, enIncludeGeometryInPrint, 8192),
    ROW(generationAttributes, enExcludeQRPaymentMarkingInPrint, 16384),
    ROW(generationAttributes, enGenerateXMLWithoutDocuments, 65536),
    ROW(generationAttributes, enGenerateXMLWithoutSignature, 131072),
    ROW(generationAttributes, enGenerateXMLWithoutEncryption, 262144),
    ROW(generationAttributes, enGenerateDowngradeToV440, 1048576),
};
#undef ROW

// Compares the header with the table while compiling. It does not look at the type information,
// which is only compared at run time by the enumeration test.
constexpr bool GeneratedEnumeratorsMatch() {
    // Equal values alone would not reveal a changed underlying type, so the size is held to 4
    // bytes as well. One differing row is enough to give false.
    for (const EnumRow& row : kEnumRows)
        if (row.value != row.generated || row.size != 4) return false;
    return true;
}
// The function returns only a bool, so the message cannot name the row. To find it, compare the
// value and generated columns of the enumeration that was changed last.
static_assert(GeneratedEnumeratorsMatch(), "an enumerator of the header differs from its described value");

// Values outside the declared ones stay representable: put_Modus stores 5, and
// clients pass 524288 (version 4.30) as a generation attribute.
static_assert(std::is_same_v<std::underlying_type_t<ModusType>, LONG>);
// ModusType declares only 0 and 1. Because its underlying type is fixed, it can hold any LONG, and
// the cast of 5 is well defined. Without the fixed type 5 would lie outside the enumeration's
// range, and the cast would not be allowed in a constant expression.
static_assert(static_cast<LONG>(static_cast<ModusType>(5)) == 5);

// One enumeration of the library with its help text. The position in the table counts too, since
// the test reads the library's enumerations by the same index.
struct EnumHelp {
    const char* type;
    const char* help;
};
// Must list the enumerations in the library's order, which is also the order of the groups in
// kEnumRows. The texts are compared character for character, so the wording must match the library
// exactly, down to the missing full stop in some rows.
constexpr EnumHelp kEnumHelp[] = {
    {"YesNoType", "The YesNoType enumeration is a boolean type with values corresponding to yes and no."},
    {"LanguageType", "The LanguageType enumeration lists the supported languages."},
    {"RoleType", "The RoleType enumeration lists the possible roles."},
    {"PlaceType", "The PlaceType enumeration lists the possible places."},
    {"TiersModeType", "The PaymentModeType enumeration lists the supported payment modes."},
    {"EsrType", "The EsrType enumeration lists the supported esr types."},
    {"AddressType", "The AddressType enumeration lists the supported address types."},
    {"SexType", "The SexType enumeration lists the supported genders."},
    {"CantonType", "The CantonType enumeration lists the supported canton or countries close to the border."},
    {"TreatmentType", "The TreatmentType enumeration lists the supported treatment types."},
    {"TreatmentReasonType", "The TreatmentReasonType enumeration lists the supported treatment reasons."},
    {"HospitalizationType", "The HospitalizationType enumeration lists the supported hospitalization types."},
    {"HospitalizationMode", "The HospitalizationMode enumeration lists the supported hospitalization modes."},
    {"HospitalizationClass",
     "The HospitalizationClass enumeration lists the supported classes of the hospitalization."},
    {"LawType", "The LawType enumeration lists the supported laws."},
    {"GrouperRecordType",
     "The GrouperRecordType enumeration lists the supported grouper record types used in the AddGrouperRecord "
     "method"},
    {"BfSRecordType",
     "The BfSRecordType enumeration lists the supported BfS record types used in the AddBfSRecord method"},
    {"DiagnosisType", "The DiagnosisType enumeration lists the supported diagnosis coding systems."},
    {"SideType", "The SideType enumeration lists the possible sides."},
    {"BillingRoleType", "The BillingRoleType enumeration lists the possible billing roles."},
    {"MedicalRoleType", "The MedicalRoleType enumeration lists the possible medical roles."},
    {"DeliveryType", "The DeliveryType enumeration lists the supported delivery modes of drugs."},
    {"SettlementType", "The SettlementType enumeration lists the possible billing modes."},
    {"ObligationType", "Sets the obligation attribute of a service record."},
    {"ModusType", "The ModusType enumeration lists the possible invoice modus modes."},
    {"generationAttributes", "List of generation attributes for the XML/Print process"},
};

// Walks the library's enumerations beside kEnumHelp and, across all of them, the values beside
// kEnumRows. This finds missing, added, renamed and reordered entries alike.
TEST(TypeLibEnums, EveryEnumerationHasItsHelpStringAndValuesInDeclaredOrder) {
    // Has to stop the test on a difference, because the loop reads the library's enumerations up
    // to the size of kEnumHelp.
    ASSERT_EQ(lib::library.enums.size(), std::size(kEnumHelp));
    // Runs on across the enumerations and is not reset for each one. YesNoType uses rows 0 and 1,
    // LanguageType rows 2 to 4, and RoleType begins at row 5.
    std::size_t row = 0;
    for (std::size_t i = 0; i < std::size(kEnumHelp); ++i) {
        const ti::Enum& e = lib::library.enums[i];
        SCOPED_TRACE(kEnumHelp[i].type);
        EXPECT_EQ(e.name, kEnumHelp[i].type);
        EXPECT_EQ(e.help, kEnumHelp[i].help);
        for (const ti::EnumValue& v : e.values) {
            // If the library has more values than the table, this ends the test before the table
            // is read past its end.
            ASSERT_LT(row, std::size(kEnumRows));
            // Comparing the type as well shows where the two lists drift apart. If one enumeration
            // has a value too many or too few, the next one starts on a row of the wrong type.
            EXPECT_EQ(kEnumRows[row].type, e.name);
            EXPECT_EQ(kEnumRows[row].name, v.name);
            EXPECT_EQ(kEnumRows[row].value, v.value) << v.name;
            ++row;
        }
    }
    // Rows left over mean that the library ended early. The loop itself cannot notice values
    // missing at the end of the last enumeration.
    EXPECT_EQ(row, std::size(kEnumRows));
}

// Checks gaps in the bit mask. The comparison with kEnumRows would accept a new bit as soon as a
// row for it was added, whereas this test still fails when one of the three gaps is filled.
TEST(TypeLibEnums, GenerationAttributesLeaveTheVersion430BitUndeclared) {
    const ti::Enum* e = ti::FindEnum(lib::library, "generationAttributes");
    ASSERT_NE(e, nullptr);
    // Collects the declared bits with OR. The values of kEnumRows give 1536975, in which the three
    // bits tested below are zero.
    LONG all = 0;
    for (const ti::EnumValue& v : e->values) all |= v.value;
    // 524288 is bit 19, between enGenerateXMLWithoutEncryption (262144, bit 18) and
    // enGenerateDowngradeToV440 (1048576, bit 20).
    EXPECT_EQ(all & 524288, 0);
    // Bit 11, the gap between enExcludeRemarksInPrint (1024) and enIncludeInFavorOfInPrint (4096).
    EXPECT_EQ(all & 2048, 0);
    // Bit 15, the gap between enExcludeQRPaymentMarkingInPrint (16384) and
    // enGenerateXMLWithoutDocuments (65536).
    EXPECT_EQ(all & 32768, 0);
}

// ------------------------------------------------------------------ library, classes, identifiers

TEST(TypeLib, LibraryIdentity) {
    EXPECT_EQ(lib::library.name, "RECHNOVA450Lib");
    EXPECT_EQ(lib::library.major, 1);
    EXPECT_EQ(lib::library.minor, 0);
    EXPECT_EQ(lib::library.help, "Rechnova450 1.0 Type Library");
    // The identifier exists in the header and in the type information. The two must agree, or a
    // client using one would not find the library described by the other.
    EXPECT_TRUE(lib::library.libid == LIBID_RECHNOVA450Lib);
}

// Expected data of one interface. The rows are looked up by name, so unlike the enumeration tables
// their order is free.
struct InterfaceRow {
    const char* name;
    const char* help;
    // Counts accessors and not members, so a property that can be read and written takes two
    // slots. IRechnova has 16 slots but only 14 DISPIDs, because Modus and ModuleLanguage have
    // both accessors.
    std::size_t slots;
    // Points to the constant that the header declares, which the test compares with the copy in
    // the type information.
    const IID* iid;
};
// The identifier test also reads this table, so an interface added here is checked there for a
// distinct identifier without further work.
const InterfaceRow kInterfaces[] = {
    {"IRechnova", "IRechnova Interface", 16, &IID_IRechnova},
    {"IGeneralInvoiceRequest", "IGeneralInvoiceRequest Interface", 40, &IID_IGeneralInvoiceRequest},
    {"IGeneralInvoiceResult", "IGeneralInvoiceResult Interface", 48, &IID_IGeneralInvoiceResult},
    {"IAddress", "IAddress Interface", 16, &IID_IAddress},
    {"IServiceExInput", "IServiceExInput Interface", 24, &IID_IServiceExInput},
};

TEST(TypeLib, InterfacesHaveTheirSlotCountsHelpStringsAndIdentifiers) {
    // The loop visits only the interfaces named in the table. The count is what reveals an
    // interface that the library has and the table does not.
    EXPECT_EQ(lib::library.interfaces.size(), std::size(kInterfaces));
    for (const InterfaceRow& row : kInterfaces) {
        SCOPED_TRACE(row.name);
        const ti::Interface* itf = ti::FindInterface(lib::library, row.name);
        // Must end the test when the lookup fails, since the lines after it dereference the
        // pointer.
        ASSERT_NE(itf, nullptr);
        EXPECT_EQ(itf->slots.size(), row.slots);
        EXPECT_EQ(itf->help, row.help);
        EXPECT_TRUE(itf->iid == *row.iid);
    }
}

// Expected data of one class. The default interface is given by name, as the type information
// stores it.
struct CoclassRow {
    const char* name;
    const char* help;
    const char* default_interface;
    // Whether the type information marks the class as one that a client may create directly.
    bool creatable;
    const CLSID* clsid;
};
// Only the manager is creatable. The other objects are reached through interfaces: the request is
// a property of the manager, addresses and service inputs come from properties of the request, and
// a result is handed out by calls such as GetXML.
const CoclassRow kCoclasses[] = {
    {"Rechnova", "Rechnova Class", "IRechnova", true, &CLSID_Rechnova},
    {"GeneralInvoiceRequest", "GeneralInvoiceRequest Class", "IGeneralInvoiceRequest", false,
     &CLSID_GeneralInvoiceRequest},
    {"Address", "Address Class", "IAddress", false, &CLSID_Address},
    {"ServiceExInput", "ServiceExInput Class", "IServiceExInput", false, &CLSID_ServiceExInput},
    {"GeneralInvoiceResult", "GeneralInvoiceResult Class", "IGeneralInvoiceResult", false,
     &CLSID_GeneralInvoiceResult},
};

TEST(TypeLib, OnlyTheManagerClassIsCreatable) {
    // As with the interfaces, the loop alone would overlook a class that has no row here.
    EXPECT_EQ(lib::library.coclasses.size(), std::size(kCoclasses));
    for (const CoclassRow& row : kCoclasses) {
        SCOPED_TRACE(row.name);
        const ti::Coclass* co = ti::FindCoclass(lib::library, row.name);
        ASSERT_NE(co, nullptr);
        EXPECT_EQ(co->help, row.help);
        EXPECT_EQ(co->default_interface, row.default_interface);
        // Compared in both directions, so a class that becomes creatable by mistake fails just as
        // a manager that stops being so.
        EXPECT_EQ(co->creatable, row.creatable);
        EXPECT_TRUE(co->clsid == *row.clsid);
    }
}

// Compares each identifier with each later one: the library, five interfaces, five classes and the
// two base interfaces make 13 identifiers and 78 pairs. A block copied in the interface
// description with its old identifier would be found here.
TEST(TypeLib, IdentifiersAreDistinctAndNotNull) {
    std::vector<GUID> ids{LIBID_RECHNOVA450Lib};
    for (const InterfaceRow& row : kInterfaces) ids.push_back(*row.iid);
    for (const CoclassRow& row : kCoclasses) ids.push_back(*row.clsid);
    // The system's base interfaces take part because QueryInterface tells interfaces apart by
    // identifier alone. An interface sharing one of these could not be asked for separately.
    ids.push_back(IID_IUnknown);
    ids.push_back(IID_IDispatch);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // GUID{} is all zeros, the value of an identifier that was left unset.
        EXPECT_FALSE(ids[i] == GUID{}) << i;
        // Starting at i + 1 avoids comparing an identifier with itself and visits each pair once.
        for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_FALSE(ids[i] == ids[j]) << i << " " << j;
    }
}

// ------------------------------------------------------------------ slots and DISPIDs

TEST(TypeLibSlots, DispidIsThePositionOfTheMemberAndAPropertySharesOneId) {
    // Derives the expected number from the position alone, so the rule covers the slots of every
    // interface in the library. It cannot notice a member inserted in the middle with consistent
    // renumbering; the fixed numbers in kDispids are there for that.
    for (const ti::Interface& itf : lib::library.interfaces) {
        SCOPED_TRACE(std::string(itf.name));
        // Raised before the first comparison, so numbering begins at 1. In COM the DISPID 0 is
        // reserved for an object's default member.
        DISPID expected = 0;
        const ti::Slot* previous = nullptr;
        for (const ti::Slot& s : itf.slots) {
            // Only a put directly after the get of the same name shares its number. In IRechnova
            // the get and the put of Modus are both 11, and the get of ModuleLanguage goes on with
            // 12.
            bool second_accessor = previous && previous->name == s.name &&
                                   previous->kind == ti::SlotKind::PropGet && s.kind == ti::SlotKind::PropPut;
            if (!second_accessor) ++expected;
            EXPECT_EQ(s.dispid, expected) << s.name;
            previous = &s;
        }
    }
}

// Holds the calling convention of the library: a method returns its success in a final pbStatus,
// while a property returns or takes its value and has no status parameter.
TEST(TypeLibSlots, MethodsEndWithStatusAndPropertiesDoNot) {
    for (const ti::Interface& itf : lib::library.interfaces) {
        for (const ti::Slot& s : itf.slots) {
            SCOPED_TRACE(std::string(itf.name) + "::" + std::string(s.name));
            // back() on an empty list is undefined, so the test must stop here. Each accessor has
            // at least its value and each method its pbStatus.
            ASSERT_FALSE(s.params.empty());
            const ti::Param& last = s.params.back();
            bool has_status = false;
            // Searches all parameters and not just the last, so that a pbStatus in any position of
            // a property is found.
            for (const ti::Param& p : s.params) has_status |= p.name == "pbStatus";
            switch (s.kind) {
                case ti::SlotKind::Method:
                    EXPECT_EQ(last.name, "pbStatus");
                    EXPECT_EQ(last.type, "VARIANT_BOOL*");
                    EXPECT_EQ(last.direction, ti::Direction::OutRetval);
                    break;
                case ti::SlotKind::PropGet:
                    // The number of parameters is left open, because a property may take arguments
                    // before its value, as CreateServiceExInput does with bstrTariffType.
                    EXPECT_FALSE(has_status);
                    EXPECT_EQ(last.direction, ti::Direction::OutRetval);
                    break;
                case ti::SlotKind::PropPut:
                    EXPECT_FALSE(has_status);
                    // A put takes the new value and nothing else, so the last parameter is also
                    // the first.
                    EXPECT_EQ(s.params.size(), 1u);
                    EXPECT_EQ(last.direction, ti::Direction::In);
                    break;
            }
        }
    }
}

// A caller holding any object of the library can ask it for the text of a refusal in the same way,
// which is why the signature must be alike on all interfaces.
TEST(TypeLibSlots, EveryInterfaceHasGetAbortInfo) {
    for (const ti::Interface& itf : lib::library.interfaces) {
        SCOPED_TRACE(std::string(itf.name));
        const ti::Slot* s = ti::FindSlot(itf, "GetAbortInfo");
        ASSERT_NE(s, nullptr);
        // The lines below read the parameters at positions 0 and 1.
        ASSERT_EQ(s->params.size(), 2u);
        EXPECT_EQ(s->params[0].name, "pbstrAbort");
        EXPECT_EQ(s->params[0].type, "BSTR*");
        EXPECT_EQ(s->params[0].direction, ti::Direction::Out);
        // Type and direction of pbStatus are left to the test of the method endings, which covers
        // this slot too.
        EXPECT_EQ(s->params[1].name, "pbStatus");
    }
}

// A member is identified by name and kind together, since the two accessors of a property have the
// same name.
struct SlotOrder {
    const char* name;
    ti::SlotKind kind;
};
// Short forms that keep the tables readable. kDispids and kSignatures below use them too.
constexpr ti::SlotKind M = ti::SlotKind::Method, G = ti::SlotKind::PropGet, P = ti::SlotKind::PropPut;

// Fixes the complete order of the manager's slots. The order decides both the DISPIDs and the
// vtable positions that compiled clients have built in, so a new member belongs at the end.
TEST(TypeLibSlots, ManagerSlotsInOrder) {
    const SlotOrder expected[] = {
        {"SetLogSettings", M}, {"GetLogSettings", M}, {"SetLogo", M},       {"Print", M},
        {"PrintAdjust", M},    {"PrintSetup", M},     {"LoadXML", M},       {"GetXML", M},
        {"GetAbortInfo", M},   {"GeneralInvoiceRequest", G},                {"Modus", G},
        {"Modus", P},          {"ModuleLanguage", G}, {"ModuleLanguage", P}, {"ModuleVersion", G},
        {"ModuleVersionText", G},
    };
    const ti::Interface* itf = ti::FindInterface(lib::library, "IRechnova");
    ASSERT_NE(itf, nullptr);
    // Equal sizes are required before the loop indexes both lists with one counter.
    ASSERT_EQ(itf->slots.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(itf->slots[i].name, expected[i].name) << i;
        EXPECT_EQ(itf->slots[i].kind, expected[i].kind) << i;
    }
}

// The kind selects the accessor to look up; the DISPID is the same for both accessors of a
// property.
struct DispidRow {
    const char* itf;
    const char* member;
    ti::SlotKind kind;
    DISPID dispid;
};
// Fixed numbers, several of them at or near the end of an interface, where an insertion further up
// shows. The put of ModuleLanguage is the 14th slot of IRechnova but has DISPID 12, because the
// pair for Modus and its own get each save one number.
const DispidRow kDispids[] = {
    {"IRechnova", "GetXML", M, 8},
    {"IRechnova", "ModuleLanguage", P, 12},
    {"IGeneralInvoiceRequest", "Initialize", M, 1},
    {"IGeneralInvoiceRequest", "SetBiller", M, 14},
    {"IGeneralInvoiceRequest", "SetEmployer", M, 22},
    {"IGeneralInvoiceRequest", "GetAbortInfo", M, 27},
    {"IGeneralInvoiceRequest", "AddServiceEx", M, 34},
    {"IGeneralInvoiceRequest", "AddService", M, 35},
    {"IGeneralInvoiceRequest", "SetXtraDRG", M, 37},
    {"IGeneralInvoiceRequest", "Finalize", M, 38},
    {"IGeneralInvoiceRequest", "CreateServiceExInput", G, 39},
    {"IGeneralInvoiceRequest", "CreateAddress", G, 40},
    {"IGeneralInvoiceResult", "GetFirstVat", M, 10},
    {"IGeneralInvoiceResult", "GetEsrType", M, 12},
    {"IGeneralInvoiceResult", "GetCard", M, 29},
    {"IGeneralInvoiceResult", "GetFirstServiceEx", M, 42},
    {"IGeneralInvoiceResult", "GetXtraDRG", M, 47},
    {"IGeneralInvoiceResult", "GetAbortInfo", M, 48},
    {"IAddress", "GetAbortInfo", M, 15},
    {"IAddress", "Type", G, 16},
    {"IServiceExInput", "GetAbortInfo", M, 20},
    {"IServiceExInput", "ExternalFactor_MT", P, 21},
    {"IServiceExInput", "ExternalFactor_TT", G, 22},
};

// Complements the position rule. After an insertion that rule still holds with all later numbers
// shifted, while these constants fail.
TEST(TypeLibSlots, SpotCheckedDispids) {
    for (const DispidRow& row : kDispids) {
        SCOPED_TRACE(std::string(row.itf) + "::" + row.member);
        const ti::Interface* itf = ti::FindInterface(lib::library, row.itf);
        ASSERT_NE(itf, nullptr);
        const ti::Slot* s = ti::FindSlot(*itf, row.member, row.kind);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->dispid, row.dispid);
    }
}

// ------------------------------------------------------------------ parameters

struct ParamRow {
    const char* name;
    // Spelt as in the interface description, with its pointer stars: "long" here is LONG in the
    // C++ signatures further down.
    const char* type;
    ti::Direction direction;
};
// Ret is the parameter that a scripting client sees as the return value of the call. InOut is used
// below only for plTimestamp, whose value is both read and written.
constexpr ti::Direction In = ti::Direction::In, Out = ti::Direction::Out, InOut = ti::Direction::InOut,
                        Ret = ti::Direction::OutRetval;

struct SignatureRow {
    const char* itf;
    const char* member;
    ti::SlotKind kind;
    // Parameters in call order. The lists have different lengths, from one for Type to seven for
    // GetXML, hence a vector.
    std::vector<ParamRow> params;
};

// A selection that covers methods, both kinds of property accessor, and input, output and in/out
// parameters. Names are part of the contract too, because clients that read the type information
// can pass arguments by name.
const SignatureRow kSignatures[] = {
    {"IRechnova", "GetXML", M,
     {{"lGenerationAttributes", "long", In},
      {"pbstrOutputFile", "BSTR*", Out},
      {"plValidationError", "long*", Out},
      {"plTimestamp", "long*", InOut},
      {"pbstrUsedSchema", "BSTR*", Out},
      {"ppIGeneralInvoiceResult", "IGeneralInvoiceResult**", Out},
      {"pbStatus", "VARIANT_BOOL*", Ret}}},
    {"IRechnova", "SetLogo", M,
     {{"bstrBMPLogoFile", "BSTR", In}, {"lMMWidth", "long", In}, {"lMMHeigth", "long", In},
      {"pbStatus", "VARIANT_BOOL*", Ret}}},
    {"IRechnova", "Modus", P, {{"newVal", "ModusType", In}}},
    {"IGeneralInvoiceRequest", "CreateServiceExInput", G,
     {{"bstrTariffType", "BSTR", In}, {"ppIServiceExInput", "IServiceExInput**", Ret}}},
    {"IGeneralInvoiceRequest", "SetEsrRedQR", M,
     {{"bstrIBAN", "BSTR", In},
      {"bstrRemarks", "BSTR", In},
      {"bstrCustomerNote", "BSTR", In},
      {"pIBankAddress", "IAddress*", In},
      {"pICreditorAddress", "IAddress*", In},
      {"lPaymentPeriod", "long", In},
      {"pbStatus", "VARIANT_BOOL*", Ret}}},
    {"IGeneralInvoiceRequest", "Finalize", M,
     {{"pdRoundDifference", "double*", Out}, {"pbStatus", "VARIANT_BOOL*", Ret}}},
    // The names without the leading "p" are the interface's own.
    {"IGeneralInvoiceResult", "GetProcessing", M,
     {{"pePrintAtIntermediate", "YesNoType*", Out},
      {"ePrintGuarantorCopy", "YesNoType*", Out},
      {"pbstrTCToken", "BSTR*", Out},
      {"pbStatus", "VARIANT_BOOL*", Ret}}},
    {"IGeneralInvoiceResult", "GetXtraDRG", M,
     {{"lID", "long", In},
      {"pdSplitFactor1", "double*", Out},
      {"pdSplitFactor2", "double*", Out},
      {"pbStatus", "VARIANT_BOOL*", Ret}}},
    {"IAddress", "Type", G, {{"pVal", "AddressType*", Ret}}},
    {"IServiceExInput", "GetFirstDignity", M,
     {{"bstrEanNumber", "BSTR", In},
      {"bstrQLCode", "BSTR", In},
      {"pbstrEanNumber", "BSTR*", Out},
      {"pbstrQLCode", "BSTR*", Out},
      {"pbStatus", "VARIANT_BOOL*", Ret}}},
};

TEST(TypeLibParams, SpotCheckedSignatures) {
    for (const SignatureRow& row : kSignatures) {
        SCOPED_TRACE(std::string(row.itf) + "::" + row.member);
        const ti::Interface* itf = ti::FindInterface(lib::library, row.itf);
        ASSERT_NE(itf, nullptr);
        const ti::Slot* s = ti::FindSlot(*itf, row.member, row.kind);
        ASSERT_NE(s, nullptr);
        // Ends the test on a different count, so that the loop does not read past the shorter
        // list.
        ASSERT_EQ(s->params.size(), row.params.size());
        for (std::size_t i = 0; i < row.params.size(); ++i) {
            EXPECT_EQ(s->params[i].name, row.params[i].name) << i;
            EXPECT_EQ(s->params[i].type, row.params[i].type) << i;
            EXPECT_EQ(s->params[i].direction, row.params[i].direction) << i;
        }
    }
}

// Guards the longest parameter lists by their length only. A value dropped or added there would be
// hard to see in the interface description.
TEST(TypeLibParams, ServiceListsHaveTheirValueCounts) {
    const ti::Interface* result = ti::FindInterface(lib::library, "IGeneralInvoiceResult");
    const ti::Interface* request = ti::FindInterface(lib::library, "IGeneralInvoiceRequest");
    ASSERT_TRUE(result && request);
    // Without pbStatus: 33 and 21 values out; 26 and 20 arguments plus plID in.
    EXPECT_EQ(ti::FindSlot(*result, "GetFirstServiceEx")->params.size(), 34u);
    EXPECT_EQ(ti::FindSlot(*result, "GetNextService")->params.size(), 22u);
    EXPECT_EQ(ti::FindSlot(*request, "AddServiceEx")->params.size(), 28u);
    EXPECT_EQ(ti::FindSlot(*request, "AddService")->params.size(), 22u);
}

// Checks the parsed form of a parameter type, which is split into a kind, a name without stars and
// a number of stars, beside the full text compared in the signature test.
TEST(TypeLibParams, BaseTypesAndIndirection) {
    const ti::Interface* mgr = ti::FindInterface(lib::library, "IRechnova");
    ASSERT_NE(mgr, nullptr);
    const ti::Slot* print = ti::FindSlot(*mgr, "Print");
    ASSERT_NE(print, nullptr);
    // Positions count from 0. In Print, 2 is the first of the three YesNoType arguments, 7 the
    // result object and 8 the status.
    const ti::Param& preview = print->params[2];
    EXPECT_EQ(preview.base, ti::BaseType::Enum);
    EXPECT_EQ(preview.base_name, "YesNoType");
    // The number of pointer stars: 0 for an enumeration passed by value, 2 for
    // IGeneralInvoiceResult** below.
    EXPECT_EQ(preview.indirection, 0);
    const ti::Param& result = print->params[7];
    EXPECT_EQ(result.base, ti::BaseType::Interface);
    EXPECT_EQ(result.base_name, "IGeneralInvoiceResult");
    EXPECT_EQ(result.indirection, 2);
}

// ------------------------------------------------------------------ the C++ interfaces

static_assert(std::is_base_of_v<IDispatch, IRechnova> && std::is_abstract_v<IRechnova>);
// Deriving from IDispatch puts its slots first in the vtable, which the offset of 7 in the header
// tests relies on.
static_assert(std::is_base_of_v<IDispatch, IGeneralInvoiceRequest>);
static_assert(std::is_base_of_v<IDispatch, IGeneralInvoiceResult>);
static_assert(std::is_base_of_v<IDispatch, IAddress>);
static_assert(std::is_base_of_v<IDispatch, IServiceExInput>);
// Comparing the type of the member pointer fixes return type, parameter types and their order at
// once. Any change to the signature stops the build instead of breaking clients at run time.
static_assert(std::is_same_v<decltype(&IRechnova::GetXML),
                             HRESULT (IRechnova::*)(LONG, BSTR*, LONG*, LONG*, BSTR*, IGeneralInvoiceResult**,
                                                    VARIANT_BOOL*)>);
// The parameter is the enumeration itself and not LONG, so C++ callers need a cast to pass an
// undeclared value such as 5.
static_assert(std::is_same_v<decltype(&IRechnova::put_Modus), HRESULT (IRechnova::*)(ModusType)>);
static_assert(std::is_same_v<decltype(&IRechnova::get_GeneralInvoiceRequest),
                             HRESULT (IRechnova::*)(IGeneralInvoiceRequest**)>);
// A property with an argument: the tariff type goes in before the pointer that receives the
// object.
static_assert(std::is_same_v<decltype(&IGeneralInvoiceRequest::get_CreateServiceExInput),
                             HRESULT (IGeneralInvoiceRequest::*)(BSTR, IServiceExInput**)>);
static_assert(std::is_same_v<decltype(&IGeneralInvoiceRequest::SetPatient),
                             HRESULT (IGeneralInvoiceRequest::*)(SexType, DATE, BSTR, IAddress*, VARIANT_BOOL*)>);
static_assert(std::is_same_v<decltype(&IAddress::get_Type), HRESULT (IAddress::*)(AddressType*)>);
static_assert(std::is_same_v<decltype(&IServiceExInput::put_ExternalFactor_TT),
                             HRESULT (IServiceExInput::*)(double)>);

// The vtable slot of a virtual member function (Itanium C++ ABI, as GCC lays it
// out: the member pointer holds 1 + the slot's byte offset in the vtable).
template <typename F>
std::ptrdiff_t VtableSlot(F member) {
    // Such a member pointer consists of two words, the function part and an adjustment of the
    // object pointer. If the size differs, the layout assumed below does not apply, and the build
    // stops.
    static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t raw[2];
    // A member pointer cannot be cast to an integer, so its bytes are copied. Only the first word
    // is used afterwards.
    std::memcpy(raw, &member, sizeof raw);
    // With pointers of 8 bytes, the seventh slot has offset 48 and is held as 49, and (49 - 1) / 8
    // gives 6. This is valid for virtual members only; for any other the word is the address of
    // the function.
    return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// The header's vtable order is the type information's slot order, after the
// three slots of IUnknown and the four of IDispatch.
TEST(TypeLibHeader, ManagerVtableFollowsTheTypeInformation) {
    struct Member {
        // The C++ name, with get_ or put_ in front for a property. The type information stores the
        // bare name and the kind separately.
        const char* cxx_name;
        std::ptrdiff_t slot;
    };
    // Lists all 16 slots of the manager. The slot is computed from the member pointer, so the
    // order of these rows has no influence on the result.
    const Member members[] = {
        {"SetLogSettings", VtableSlot(&IRechnova::SetLogSettings)},
        {"GetLogSettings", VtableSlot(&IRechnova::GetLogSettings)},
        {"SetLogo", VtableSlot(&IRechnova::SetLogo)},
        {"Print", VtableSlot(&IRechnova::Print)},
        {"PrintAdjust", VtableSlot(&IRechnova::PrintAdjust)},
        {"PrintSetup", VtableSlot(&IRechnova::PrintSetup)},
        {"LoadXML", VtableSlot(&IRechnova::LoadXML)},
        {"GetXML", VtableSlot(&IRechnova::GetXML)},
        {"GetAbortInfo", VtableSlot(&IRechnova::GetAbortInfo)},
        {"get_GeneralInvoiceRequest", VtableSlot(&IRechnova::get_GeneralInvoiceRequest)},
        {"get_Modus", VtableSlot(&IRechnova::get_Modus)},
        {"put_Modus", VtableSlot(&IRechnova::put_Modus)},
        {"get_ModuleLanguage", VtableSlot(&IRechnova::get_ModuleLanguage)},
        {"put_ModuleLanguage", VtableSlot(&IRechnova::put_ModuleLanguage)},
        {"get_ModuleVersion", VtableSlot(&IRechnova::get_ModuleVersion)},
        {"get_ModuleVersionText", VtableSlot(&IRechnova::get_ModuleVersionText)},
    };
    // Tests the decoding on a known case first. Invoke is the last of the seven inherited
    // functions, after three of IUnknown and three of IDispatch, so the interface's own slots
    // begin at 7.
    EXPECT_EQ(VtableSlot(&IDispatch::Invoke), 6);
    const ti::Interface* itf = ti::FindInterface(lib::library, "IRechnova");
    ASSERT_NE(itf, nullptr);
    for (const Member& m : members) {
        SCOPED_TRACE(m.cxx_name);
        // A smaller slot would make m.slot - 7 negative, and the cast in the next line would turn
        // it into a huge number.
        ASSERT_GE(m.slot, 7);
        ASSERT_LT(static_cast<std::size_t>(m.slot - 7), itf->slots.size());
        // Print is at vtable slot 10 and therefore at position 3 of the type information;
        // get_Modus is at 17 and position 10.
        const ti::Slot& s = itf->slots[m.slot - 7];
        // Builds the C++ name from kind and name, so that a swapped get and put of the same
        // property is noticed.
        std::string expected = s.kind == ti::SlotKind::PropGet   ? "get_" + std::string(s.name)
                               : s.kind == ti::SlotKind::PropPut ? "put_" + std::string(s.name)
                                                                 : std::string(s.name);
        EXPECT_EQ(expected, m.cxx_name);
    }
}

// Checking the last slot is enough to find a member added or removed before it in only one of the
// two descriptions. Two members that merely changed places are not noticed.
TEST(TypeLibHeader, LastSlotsOfTheLargeInterfacesAreWhereTheTypeInformationPutsThem) {
    // 40 slots, so the last is at position 39, after the 7 inherited ones.
    EXPECT_EQ(VtableSlot(&IGeneralInvoiceRequest::get_CreateAddress), 7 + 39);
    EXPECT_EQ(VtableSlot(&IGeneralInvoiceResult::GetAbortInfo), 7 + 47);
    EXPECT_EQ(VtableSlot(&IAddress::get_Type), 7 + 15);
    // The 24 slots end with the accessors of the two factors: MT get and put at 20 and 21, TT get
    // and put at 22 and 23.
    EXPECT_EQ(VtableSlot(&IServiceExInput::put_ExternalFactor_TT), 7 + 23);
    // The first of these four accessors. Together with the line above it shows that nothing was
    // inserted between them.
    EXPECT_EQ(VtableSlot(&IServiceExInput::get_ExternalFactor_MT), 7 + 20);
}

}  // namespace
