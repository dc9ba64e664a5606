// The table of the report host's status codes.
#include "print/reporterror.h"

#include <rechnova/errortable.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace rechnova::print {

namespace {

// Ties each status code of the report host to the step that failed and to a system error number,
// turns such a number into a message, and keeps the first error of a run. The table is constant
// and must stay in ascending order of code, because the lookup is a binary search. Subcodes link
// the parts: the table suggests one for a code, the record stores the one it is given, and the
// message is chosen by it. The record does not consult the table, so the caller passes both
// numbers itself.
const ReportErrorCode kCodes[] = {
    {1001, "LoadDocument: form path does not fit the file dialog", kSubBufferOverflow},
    {1002, "LoadDocument: file filter does not fit", kSubBufferOverflow},
    {1003, "LoadDocument: file dialog error", kSubOpenFailed},
    {1004, "LoadDocument: no form path", kSubInvalidParameter},
    {1005, "LoadDocument: form extension equals data extension", kSubInvalidParameter},
    {1006, "LoadDocument: exception", kSubException},
    {1007, "LoadDocument: exception", kSubException},
    {1010, "PageSetup: no data path", kSubInvalidName},
    {1011, "RunDialog: dialog open already", kSubInvalidFunction},
    {1012, "RunDialog: window not created", kSubInvalidHandle},
    {1013, "RunDialog: no control", kSubInvalidHandle},
    {1014, "RunDialog: control error event", kSubPrintCancelled},
    {1015, "RunDialog: window not destroyed", kSubInvalidHandle},
    {1016, "RunDialog: exception", kSubException},
    {1017, "MSPrint: window not created", kSubInvalidHandle},
    {1018, "MSPrint: no control", kSubInvalidHandle},
    {1019, "MSPrint: control error event", kSubPrintCancelled},
    {1020, "Preview: dialog open already", kSubInvalidFunction},
    {1021, "Preview: failed run", kSubWindowClassMissing},
    {1022, "setup dialog: inconsistent presets", kSubInvalidParameter},
    {1023, "setup dialog: dialog error", kSubInvalidData},
    {1024, "setup dialog: conversion failed", kSubInvalidPrinterName},
    {1025, "setup dialog: inconsistent presets", kSubInvalidParameter},
    {1026, "setup dialog: dialog error", kSubInvalidData},
    {1027, "setup dialog: conversion failed", kSubInvalidPrinterName},
    {1028, "adjustment run: no control", kSubInvalidHandle},
    {1029, "adjustment run: no form path", kSubInvalidName},
    {1030, "adjustment run: object list full", kSubOutOfMemory},
    {1031, "adjustment run: dialog or saving failed", 0},
    {1032, "adjustment run: exception", 0},
    {1033, "PreparePrint: no control", kSubInvalidHandle},
    {1034, "PreparePrint: failure or exception", kSubException},
    {1035, "BuildDocument: no control", kSubInvalidHandle},
    {1036, "BuildDocument: no form path", kSubInvalidName},
    {1037, "BuildDocument: no printer setup", kSubInvalidPrinterName},
    {1038, "BuildDocument: document not rendered", kSubInvalidData},
    {1039, "BuildDocument: exception", kSubException},
    {1040, "PrintDocument: no control", kSubInvalidHandle},
    {1041, "PrintDocument: exception", kSubException},
    {1042, "ShowPage: no control", kSubInvalidHandle},
    {1043, "ShowPage: exception", kSubException},
    {1044, "ReleaseScript: no control", kSubInvalidHandle},
    {1045, "ReleaseScript: exception", kSubException},
    {1046, "Miscellaneous: no profile", kSubInvalidName},
    {1047, "Miscellaneous: \"ShowProgress\" not written", 0},
    {1048, "Miscellaneous: \"PrintFromPreview\" not written", 0},
    {1049, "PrinterSetup: no profile", kSubInvalidName},
    {1050, "PrinterSetup: printer of the workstation not found", kSubBadLength},
    {1051, "PrinterSetup: \"DeviceName\" not written", 0},
    {1052, "PrinterSetup: \"Copies\" not written", 0},
    {1053, "PrinterSetup: \"Collate\" not written", 0},
    {1054, "PrinterSetup: \"DefaultSource\" not written", 0},
    {1055, "PrinterSetup: \"Duplex\" not written", 0},
    {1056, "PrinterSetup: \"PrintQuality\" not written", 0},
    {1057, "PrinterSetup: \"PrintScale\" not written", 0},
    {1058, "PrinterSetup: \"Orientation\" not written", 0},
    {1059, "PrinterSetup: \"PageSize\" not written", 0},
    {1060, "PrinterSetup: \"PageHeight\" not written", 0},
    {1061, "PrinterSetup: \"PageWidth\" not written", 0},
    {1062, "PrinterSetup: \"MarginLeft\" not written", 0},
    {1063, "PrinterSetup: \"MarginRight\" not written", 0},
    {1064, "PrinterSetup: \"MarginTop\" not written", 0},
    {1065, "PrinterSetup: \"MarginBottom\" not written", 0},
    {1066, "adjustments: no profile", kSubInvalidName},
    {1067, "adjustments: section too large", kSubBadLength},
    {1068, "adjustments: record not added", kSubOutOfMemory},
    {1069, "adjustments: section not deleted", 0},
    {1070, "adjustments: key not written", 0},
    {1071, "adjustments: exception", kSubException},
    {1072, "ApplyAdjustments: exception", kSubException},
    {1073, "RedefineObjects: exception", kSubException},
    {1074, "\"DeviceName\" too long (workstation section)", kSubBadLength},
    {1075, "\"DeviceName\" too long (\"PrinterSetup\")", kSubBadLength},
    {1076, "LoadScript failed", kSubInvalidData},
    {1077, "ApplyPrinterSetup: printer not reachable", kSubInvalidPrinterName},
    {1078, "ApplyPrinterSetup: exception", kSubException},
};

template <class... Args>
std::string Format(const char* format, Args... args) {
    // The longest text made here fits: "***NOTSET ERR: " has 15 characters, five numbers take at
    // most 11 each, and brackets and separators add 14, which gives 84 and the terminator. A
    // longer format would be cut by snprintf, not overflow. The arguments pass through C varargs,
    // so they must be plain values that match the format.
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

}  // namespace

// Takes a subcode, not a status code, and the two ranges overlap: 1003 is the subcode
// kSubException here but a file dialog error in the table. Each enumerator of ReportSubcode has
// its case, including kSubCancelled, which no table entry uses. A new subcode needs a case here,
// or its message stays empty.
std::wstring SubcodeMessage(int32_t subcode, int32_t language) {
    ErrorId id;
    switch (subcode) {
        case kSubInvalidFunction: id = ErrorId::SubcodeInvalidFunction; break;
        case kSubInvalidHandle: id = ErrorId::SubcodeInvalidHandle; break;
        case kSubInvalidData: id = ErrorId::SubcodeInvalidData; break;
        case kSubOutOfMemory: id = ErrorId::SubcodeOutOfMemory; break;
        case kSubPrintCancelled: id = ErrorId::SubcodePrintCancelled; break;
        case kSubInvalidParameter: id = ErrorId::SubcodeInvalidParameter; break;
        case kSubOpenFailed: id = ErrorId::SubcodeOpenFailed; break;
        case kSubBufferOverflow: id = ErrorId::SubcodeBufferOverflow; break;
        case kSubBadLength: id = ErrorId::SubcodeBadLength; break;
        case kSubInvalidName: id = ErrorId::SubcodeInvalidName; break;
        case kSubException: id = ErrorId::SubcodeException; break;
        case kSubCancelled: id = ErrorId::SubcodeCancelled; break;
        case kSubWindowClassMissing: id = ErrorId::SubcodeWindowClassMissing; break;
        case kSubInvalidPrinterName: id = ErrorId::SubcodeInvalidPrinterName; break;
        // Returning at once keeps the line end off an unknown number, 0 included, and means that
        // id is set whenever the text is loaded below.
        default: return L"";
    }
    return LoadErrorText(language, ErrorNumber(id), nullptr) + L"\r\n";
}

const ReportErrorCode* FindReportErrorCode(int32_t code) {
    // Finds the first entry whose code is not below the one sought, so a gap or a number out of
    // range still has to be ruled out afterwards. 1008 lands on the entry of 1010 and fails the
    // comparison; 1079 reaches the end, which must be tested before the entry is read.
    auto it = std::lower_bound(std::begin(kCodes), std::end(kCodes), code,
                               [](const ReportErrorCode& entry, int32_t c) { return entry.code < c; });
    return it != std::end(kCodes) && it->code == code ? it : nullptr;
}

// The caller gets a pointer to the static table itself, valid for the whole program and not to be
// freed. The count is the only bound, and it is written without a test, so it must not be null.
const ReportErrorCode* ReportErrorCodes(size_t* count) {
    *count = std::size(kCodes);
    return kCodes;
}

void ReportErrorRecord::ReportError(int32_t code, int32_t subcode, int32_t line, const Trace& trace) {
    // A nonzero subcode is what marks the record as taken. A call with subcode 0 stores its values
    // but leaves the record open, so the next call replaces them; for table entries with 0, the
    // failure's own system error has to be passed.
    if (m_subcode == 0) {
        m_code = code;
        m_subcode = subcode;
        m_line = line;
        if (trace) trace(Format("***SET ERR: [%d]/[%d]/[%d]", subcode, line, code));
        return;
    }
    // The recorded error stays as it is and is shown first, without its code. After
    // ReportError(1004, 87, 210), a call with (1036, 123, 400) traces "[87]/[210]
    // [123]/[400]/[1036]" behind the prefix.
    if (trace)
        trace(Format("***NOTSET ERR: [%d]/[%d] [%d]/[%d]/[%d]", m_subcode, m_line, subcode, line, code));
}

}  // namespace rechnova::print
