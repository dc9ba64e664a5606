// The part every tariff validator component shares: its tariff table and
// where it comes from, the session (open, languages, case data), refusals with
// their texts, the values of the last checked service and the quantities
// counted for the check of the whole invoice.
#pragma once

#include "messages.h"
#include "tarifftable.h"

#include <rechnova/com.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rechnova::validators {

// The fixed data of one component.
struct ComponentInfo {
    const wchar_t* name;     // "assayChecker": also the table's file name and the setting's section
    const wchar_t* version;  // "1.00.001"
    DATE buildDate;
};


// Numbers and dates for texts, independent of the locale: the shortest form, "31.12.2024".
std::wstring NumberText(double value);
std::wstring DateText(DATE date);

// Rounded to the cent, halves away from zero.
double RoundCents(double value);

// True for a code that is a message to the component, not a service:
// one holding "setparameter(" once lower-cased and freed of blanks.
bool IsParameterCode(const std::wstring& code);

// The table file of a component: the value "Table" of the section named after the
// component in validators.ini of the data folder ($RECHNOVA_DATA_DIR, else the
// engine's library folder), a relative path counting from that folder; without the
// setting, "<name>.csv" in the component's folder.
std::string TablePath(const std::wstring& component);

// The values of the last checked service.
struct CheckedService {
    bool present = false;
    std::wstring text;
    double quantity = 0.0;
    double unit = 0.0;
    double unitFactor = 0.0;
    double unitTT = 0.0;
    double scalingMT = 1.0;
    double scalingTT = 1.0;
    double unitFactorMT = 0.0;
    double unitFactorTT = 0.0;
    double amountMT = 0.0;
    double amountTT = 0.0;
    LONG obligation = 1;
};

// What the services of one code add up to since the last reset.
struct CodeTotal {
    const TariffRow* row = nullptr;
    double quantity = 0.0;
    double amount = 0.0;
    double amountMT = 0.0;
    double amountTT = 0.0;
    LONG count = 0;
};

class CheckerEngine {
public:
    explicit CheckerEngine(const ComponentInfo& info);
    CheckerEngine(const CheckerEngine&) = delete;
    CheckerEngine& operator=(const CheckerEngine&) = delete;

    const ComponentInfo& Info() const { return m_info; }

    // ------------------------------------------------ session
    // Loads the table on the first open; 1 to 3, else enCheckerBadArgument.
    HRESULT Open(LONG dataLanguage);
    void Close() { m_open = false; }
    LONG DataLanguage() const { return m_dataLanguage; }
    HRESULT RequireOpen();

    // The module language, shared with objects that the component hands out.
    LONG Language() const { return *m_language; }
    const std::shared_ptr<LONG>& LanguageCell() const { return m_language; }
    HRESULT SetLanguage(LONG language);

    // Case data as the caller gives it; kept for the session, not used by the checks.
    void SetCaseData(LONG canton, LONG law) {
        m_canton = canton;
        m_law = law;
    }
    void SetPatient(LONG sex, DATE birthdate) {
        m_sex = sex;
        m_birthdate = birthdate;
    }
    void SetRole(LONG role) { m_role = role; }
    void SetPlace(LONG place) { m_place = place; }
    void SetOption(LONG option) { m_option = option; }

    // ------------------------------------------------ identification
    std::wstring NameText() const;     // "<name> Copyright © by Rechnova"
    std::wstring VersionText() const { return m_info.version; }
    std::wstring FurtherText() const;  // the table's @version; empty before the first open
    DATE BuildDate() const { return m_info.buildDate; }

    // ------------------------------------------------ code list (the table's @tariff lines)
    // S_OK with the entry; S_FALSE after the last; enCheckerNotOpen before Open.
    HRESULT FirstCode(TariffInfo* entry);
    HRESULT NextCode(TariffInfo* entry);

    // ------------------------------------------------ checks
    // The row of a service; tariff empty: any tariff. Refuses an unknown code,
    // one not valid on the date and (requireListed) a tariff not in the list.
    HRESULT Find(const std::wstring& tariff, const std::wstring& code, DATE date, bool requireListed,
                 const TariffRow** row);
    // Counts a checked service for the whole-invoice check.
    void Count(const TariffRow& row, double quantity, double amount, double amountMT = 0.0, double amountTT = 0.0);
    // Refuses the first code (of the tariff, unless empty) billed beyond its limit; else sums up.
    HRESULT CheckInvoice(const std::wstring& tariff, CodeTotal* sum);
    // Forgets the counted services and the last checked service.
    void ResetSession();

    CheckedService& Last() { return m_last; }

    // ------------------------------------------------ failures
    // Records a refusal and answers its code.
    HRESULT Fail(HRESULT code, Message id, std::initializer_list<std::wstring> inserts);
    // The last refusal's text in the module language of the moment it is asked for: a caller
    // that sets the language after a refusal reads it in that language.
    std::wstring ErrorText() const;
    HRESULT ErrorCode() const { return m_errorCode; }

private:
    HRESULT LoadTable();

    ComponentInfo m_info;
    std::unique_ptr<TariffTable> m_table;
    bool m_open = false;
    LONG m_dataLanguage = 1;
    std::shared_ptr<LONG> m_language = std::make_shared<LONG>(1);
    LONG m_canton = 0, m_law = 0, m_sex = 0, m_role = 0, m_place = 0, m_option = 0;
    DATE m_birthdate = 0.0;
    size_t m_nextCode = 0;
    std::map<const TariffRow*, CodeTotal> m_totals;
    CheckedService m_last;
    std::optional<Message> m_error;
    std::vector<std::wstring> m_errorInserts;
    std::optional<TableError> m_tableError;  // the last insert of a table's refusal
    HRESULT m_errorCode = S_OK;
};

}  // namespace rechnova::validators
