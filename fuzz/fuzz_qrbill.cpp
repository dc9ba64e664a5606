// The QR-bill payload of any slip data: the payload has its 31 lines joined by
// CR LF and no other control character, is valid UTF-8 of characters of the
// QR-bill's set (Basic Latin, Latin-1 Supplement, Latin Extended-A, Ș ș Ț ț, €),
// and its symbol is made or refused (above the highest version), never anything
// else. The amount texts of any amount.
//
// Input: lines (LF) of slip type, IBAN, reference, note, remarks, amount, then
// creditor and debtor each as company flag, company, department, first name,
// last name, street, post box, zip, city, country code. Missing lines are empty.
#include "print/symbols/qrbill.h"
#include "print/symbols/qrsymbol.h"

#include <rechnova/sysutil.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace rechnova::print;

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool ValidUtf8(const std::string& text) {
    return rechnova::sys::ToUtf8(rechnova::sys::FromUtf8(text)) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::wstring> lines;
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        lines.push_back(rechnova::sys::FromUtf8(input.substr(start, end - start)));
        start = end + 1;
    }
    size_t next = 0;
    auto line = [&]() { return next < lines.size() ? lines[next++] : std::wstring(); };
    auto number = [&]() { return std::strtod(rechnova::sys::ToUtf8(line()).c_str(), nullptr); };

    QrBillData bill;
    const double type = number();
    bill.esrType = type >= -1000 && type <= 1000 ? int32_t(type) : 0;
    bill.iban = line();
    bill.referenceNumber = line();
    bill.customerNote = line();
    bill.remarks = line();
    bill.amountDue = number();
    for (QrAddress* a : {&bill.creditor, &bill.debtor}) {
        a->isCompany = number() != 0;
        for (std::wstring* field : {&a->companyName, &a->department, &a->firstName, &a->lastName, &a->street,
                                    &a->poBox, &a->zip, &a->city, &a->countryCode})
            *field = line();
    }

    const std::string payload = BuildQrBillPayload(bill);
    Check(ValidUtf8(payload), "the payload is no valid UTF-8");
    size_t breaks = 0;
    for (size_t i = 0; i < payload.size(); ++i) {
        const unsigned char c = payload[i];
        if (c == '\r') {
            Check(i + 1 < payload.size() && payload[i + 1] == '\n', "a CR without LF");
            ++breaks;
            ++i;
            continue;
        }
        Check(c >= 0x20 && c != 0x7F, "a control character in the payload");
    }
    Check(breaks == 30, "the payload has not 31 lines");
    for (const wchar_t c : rechnova::sys::FromUtf8(payload)) {
        const auto code = static_cast<uint32_t>(c);
        Check(code == L'\r' || code == L'\n' || (code >= 0x20 && code <= 0x7E) || (code >= 0xA0 && code <= 0x17F) ||
                  (code >= 0x218 && code <= 0x21B) || code == 0x20AC,
              "a character outside the QR-bill's set");
    }

    QrSymbol symbol;
    std::string error;
    if (MakeQrSymbol(payload, true, symbol, &error)) {
        Check(symbol.version >= 1 && symbol.version <= kQrMaxVersionM, "a symbol above the highest version");
        Check(symbol.modules.width == 17 + 4 * symbol.version && symbol.modules.height == symbol.modules.width &&
                  symbol.modules.dark.size() == size_t(symbol.modules.width) * size_t(symbol.modules.height),
              "a symbol of the wrong size");
    } else {
        Check(!error.empty(), "a refused symbol without a reason");
    }

    if (const auto cents = QrAmountCents(bill.esrType, bill.amountDue)) {
        Check(*cents > 0, "an amount not above zero");
        Check(ValidUtf8(QrPayloadAmountText(*cents)), "the amount text is no valid UTF-8");
        QrPrintedAmountText(*cents);
    }
    std::wstring house;
    SplitHouseNumber(bill.creditor.street, house);
    return 0;
}
