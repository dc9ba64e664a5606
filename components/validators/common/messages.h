// The message table of the validator components: every text a component gives, in the module
// language (1 German, 2 French, 3 Italian, 4 English), with inserts %1 to %9.
#pragma once

#include <rechnova/com.h>

#include <string>
#include <vector>

namespace rechnova::validators {

enum class Message {
    NotOpen,            // %1 component
    UnknownCode,        // %1 component, %2 code
    UnknownCodeTariff,  // %1 component, %2 code, %3 tariff
    CodeNotValid,       // %1 component, %2 code, %3 date
    TariffNotServed,    // %1 component, %2 tariff
    LimitExceeded,      // %1 component, %2 code, %3 limit, %4 quantity billed
    TableUnreadable,    // %1 component, %2 file, %3 reason (one of the Table… reasons below)
    TableInvalid,       // %1 component, %2 file, %3 where and what (TableLine and a Table… fault below)
    BadLanguage,        // %1 component, %2 language
    NoData,             // %1 component, %2 the setter not called
    NoInput,            // %1 component

    // Why a table file cannot be read.
    TableFileMissing,        // -
    TableNotAFile,           // -
    TableNoAccess,           // -
    TableReadFailed,         // %1 the system's error number
    // What is wrong with a table's text; a fault of one line is put in TableLine.
    TableLine,               // %1 line number, %2 the fault
    TableDataBeforeColumns,  // -
    TableNoColumns,          // -
    TableVersionFields,      // -
    TableTariffFields,       // -
    TableTariffWithoutType,  // -
    TableSecondColumns,      // -
    TableUnknownColumn,      // %1 column
    TableColumnTwice,        // %1 column
    TableColumnMissing,      // %1 column
    TableUnknownDirective,   // %1 directive
    TableTariffDate,         // %1 field number of the @tariff line, %2 text
    TableColumnDate,         // %1 column, %2 text
    TableNoNumber,           // %1 column, %2 text
    TableNoWholeNumber,      // %1 column, %2 text
    TableFieldCount,         // %1 fields on the line, %2 columns
    TableEmptyTariffOrCode,  // -
    TableNegativeLimit,      // %1 column

    Count
};

// A message with its inserts, formatted in the language of the moment it is read.
struct MessageText {
    Message id = Message::Count;
    std::vector<std::wstring> inserts;
};

std::wstring FormatMessage(Message id, LONG language, const std::vector<std::wstring>& inserts);
inline std::wstring FormatMessage(const MessageText& text, LONG language) {
    return FormatMessage(text.id, language, text.inserts);
}

}  // namespace rechnova::validators
