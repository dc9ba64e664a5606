// Attributes read into records by table: each entry names an attribute and
// what its text sets in the record, so that an element reader lists its
// fields instead of comparing every attribute name with each of them.
//
//   constexpr AttributeField<CardRecord> kCardFields[] = {
//       {"card_id", field::Text<&CardRecord::bstrCardID>},
//       {"expiry_date", field::Date<&CardRecord::dExpiryDate>},
//   };
//   if (ReadAttributeFields(node, record, kCardFields) > 0) record.bPresent = true;
//
// ReadAttributeFieldsElse hands the attributes that no table names to a
// reader of its own (fields that depend on the file's version or set more
// than the record).
#pragma once

#include "xml/generalinvoiceresponsexml.h"
#include "xml/xmlvalueformats.h"

#include <rechnova/cbstr.h>
#include <rechnova/invoicebase.h>
#include <rechnova/xmlspace.h>
#include <rechnova/textconv.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace rechnova::xml {

// One entry: the attribute's qualified name as written and the setter that
// takes its value into the record.
template <class Record>
struct AttributeField {
    const char* name;
    void (*set)(Record& record, const std::wstring& value);
};

// An enumeration value by its name in upper case.
template <class E>
struct NamedValue {
    const wchar_t* name;
    E value;
};

// A value read from the file that names nothing the engine knows, once its
// white space is collapsed, or that the engine cannot hold (a date, a whole
// number or a duration beyond its target): the load is refused (error 113)
// with a text that names the attribute (filled in where the attribute is
// known) and the value as written, never read as some default or cut to fit.
// The reason is given by the rows of the error table in the module language
// of the manager that refuses the load (`reason`, filled when the text is made).
struct RefusedValue {
    std::wstring attribute;
    std::wstring value;
    std::function<std::wstring(const CInvoiceBase*)> reason;  // empty: names none of the known choices

    std::wstring Text(const CInvoiceBase* common) const {
        const std::wstring head =
            attribute.empty() ? CInvoiceBase::MessageText(common, rechnova::ErrorId::ValueAlone, value)
                              : CInvoiceBase::MessageText(common, rechnova::ErrorId::ValueOfAttribute, value, attribute);
        return head + L" " + (reason ? reason(common) : CInvoiceBase::MessageText(common, rechnova::ErrorId::ValueNoChoice));
    }
};

[[noreturn]] inline void RefuseValueFor(const std::wstring& value, std::string_view attribute,
                                        std::function<std::wstring(const CInvoiceBase*)> reason) {
    throw RefusedValue{rechnova::WideFromUtf8(attribute), value, std::move(reason)};
}

// The same with a reason of one row and its inserts.
[[noreturn]] inline void RefuseValue(const std::wstring& value, std::string_view attribute = {},
                                     rechnova::ErrorId reason = rechnova::ErrorId::ValueNoChoice,
                                     const std::wstring& insert1 = {}, const std::wstring& insert2 = {}) {
    RefuseValueFor(value, attribute, [=](const CInvoiceBase* common) {
        return CInvoiceBase::MessageText(common, reason, insert1, insert2);
    });
}

// Sets target to the value of the first name that equals the text, its
// white space collapsed, without regard to ASCII case; false, and target
// unchanged, when none does.
template <class E, size_t N>
bool ChooseByName(const NamedValue<E> (&names)[N], const std::wstring& text, E& target) {
    const std::wstring upper = rechnova::AsciiUpper(rechnova::CollapseXmlWhiteSpace(text));
    for (const NamedValue<E>& entry : names) {
        if (upper == entry.name) {
            target = entry.value;
            return true;
        }
    }
    return false;
}

namespace field {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;

using Reader = CGeneralInvoiceResponseXml;

// The setters by the conversions of the reader (see CGeneralInvoiceResponseXml).
template <auto M>
void Text(RecordOf<M>& record, const std::wstring& value) {
    record.*M = CBstr(value);
}
// A text of a token type (an enumeration kept as its text): white space collapsed.
template <auto M>
void Token(RecordOf<M>& record, const std::wstring& value) {
    record.*M = CBstr(rechnova::CollapseXmlWhiteSpace(value));
}
template <auto M>
void Long(RecordOf<M>& record, const std::wstring& value) {
    record.*M = Reader::ToLong(value);
}
template <auto M>
void Double(RecordOf<M>& record, const std::wstring& value) {
    record.*M = Reader::ToDouble(value);
}
template <auto M>
void Date(RecordOf<M>& record, const std::wstring& value) {
    record.*M = Reader::ToDate(value);
}
// A date that a writer writes under a threshold of its own (WrittenDates).
template <auto M, const auto& written>
void DateWritten(RecordOf<M>& record, const std::wstring& value) {
    record.*M = Reader::ToDate(value, {}, false, &written);
}
// The value of the first name in `names` that equals the text (ChooseByName);
// a text that names none is refused (RefusedValue).
template <auto M, const auto& names>
void Choice(RecordOf<M>& record, const std::wstring& value) {
    if (!ChooseByName(names, value, record.*M)) RefuseValue(value);
}

}  // namespace field

// The setter of the attribute `name` in the tables, looked up in order; null when none names it.
template <class Record, size_t... N>
auto FindAttributeField(std::string_view name, const AttributeField<Record> (&... tables)[N])
    -> void (*)(Record&, const std::wstring&) {
    void (*found)(Record&, const std::wstring&) = nullptr;
    auto look = [&](const auto& table) {
        for (const auto& entry : table) {
            if (found == nullptr && name == entry.name) found = entry.set;
        }
    };
    (look(tables), ...);
    return found;
}

// Reads the attributes of an element (its namespace declarations first, as
// VisitAttributes hands them out) into the record: an attribute that a table
// names goes through its setter, every other one to other(name, value).
// Answers the number of attributes seen. Throws com_error(E_POINTER) for a
// null node.
template <class Record, class Other, size_t... N>
size_t ReadAttributeFieldsElse(XmlElement* element, Record& record, Other&& other,
                               const AttributeField<Record> (&... tables)[N]) {
    size_t count = 0;
    CGeneralInvoiceResponseXml::VisitAttributes(element, [&](std::string_view name, const std::wstring& value) {
        ++count;
        try {
            if (auto set = FindAttributeField<Record>(name, tables...)) {
                set(record, value);
            } else {
                other(name, value);
            }
        } catch (RefusedValue& refused) {
            if (refused.attribute.empty()) refused.attribute = rechnova::WideFromUtf8(name);
            throw;
        }
    });
    return count;
}

// The same without a reader of the other attributes: they are ignored.
template <class Record, size_t... N>
size_t ReadAttributeFields(XmlElement* element, Record& record, const AttributeField<Record> (&... tables)[N]) {
    return ReadAttributeFieldsElse(element, record, [](std::string_view, const std::wstring&) {}, tables...);
}

}  // namespace rechnova::xml
