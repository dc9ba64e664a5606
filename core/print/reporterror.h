// The status codes of the report host (1001 to 1078): the step that reports
// each one, with the system error number that goes with it, and the record
// of the first error of a run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rechnova::print {

// Subcodes: system error numbers as the host reports them.
enum ReportSubcode : int32_t {
    kSubInvalidFunction = 1,
    kSubInvalidHandle = 6,
    kSubInvalidData = 13,
    kSubOutOfMemory = 14,
    kSubPrintCancelled = 63,
    kSubInvalidParameter = 87,
    kSubOpenFailed = 110,
    kSubBufferOverflow = 111,
    kSubBadLength = 122,
    kSubInvalidName = 123,
    kSubCancelled = 1223,
    kSubWindowClassMissing = 1411,
    kSubInvalidPrinterName = 1801,
    kSubException = 1003,
};

struct ReportErrorCode {
    int32_t code;
    const char* step;  // the step and what failed
    int32_t subcode;   // the subcode it is reported with; 0: the failure's own system error
};

// The system's message of a subcode in a module language (the host reports Windows system error
// numbers; these are their texts, from the message table), ending in CR LF; empty for a number
// that is no subcode. The abort texts and the preview's status line both show it.
std::wstring SubcodeMessage(int32_t subcode, int32_t language);

// The entry of a code; null for a number outside the table (1008, 1009 and anything
// outside 1001 to 1078 are no codes).
const ReportErrorCode* FindReportErrorCode(int32_t code);
// Every code in ascending order.
const ReportErrorCode* ReportErrorCodes(size_t* count);

// The first error of a run: ReportError records it unless one is recorded already;
// every call is traced.
class ReportErrorRecord {
public:
    using Trace = std::function<void(const std::string&)>;

    // "***SET ERR: [subcode]/[line]/[code]" for the first, "***NOTSET ERR: " with the
    // recorded and the new values for every later one.
    void ReportError(int32_t code, int32_t subcode, int32_t line, const Trace& trace);
    void Clear() { *this = ReportErrorRecord(); }

    bool IsSet() const { return m_subcode != 0; }
    int32_t Code() const { return m_code; }
    int32_t Subcode() const { return m_subcode; }
    int32_t Line() const { return m_line; }

private:
    int32_t m_code = 0;
    int32_t m_subcode = 0;
    int32_t m_line = -1;
};

}  // namespace rechnova::print
