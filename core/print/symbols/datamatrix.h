// The DataMatrix message of a detail form (coding line, biller and provider,
// treatment begin, patient, amount due and, in 4.50, check digits of the
// service amounts) and its symbol, encoded with libdmtx.
#pragma once

#include "print/symbols/symbolmatrix.h"

#include <rechnova/com.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rechnova::print {

// Fixed message lengths of the two versions.
inline constexpr size_t kDataMatrixLength440 = 127;
inline constexpr size_t kDataMatrixLength450 = 169;

// What the message is built from.
struct DataMatrixData {
    std::wstring codingLine;  // the red slip's first coding line when it has one, else the ESR coding line
    std::wstring billerGln;
    std::wstring providerGln;
    DATE treatmentBegin = 0;  // 0 = none
    std::wstring patientSsn;
    DATE patientBirthdate = 0;
    double amountDue = 0;
    // Amounts of the services in list order: the extended services' total
    // amounts, then the therapy, laboratory, device, drug, DRG and other lists.
    std::vector<double> serviceAmounts;
};

// The Luhn check digit (ISO/IEC 7812-1) of a number that is not negative.
int LuhnCheckDigit(uint64_t number);

// The message in the single-byte code page: the seven fields
// "coding#biller#provider#begin#ssn#birth#amount#", for 4.50 one "d#" check
// digit per service amount (from the amount's cents, rounded, made positive)
// while half the room left to 169 characters lasts, then "0" up to the fixed
// length (127 for 440, 169 for 450), cut to it. Empty for another version.
std::string BuildDataMatrixMessage(int targetVersion, const DataMatrixData& data);

// Encodes the message with the ASCII scheme into the smallest square symbol
// that holds it. False when libdmtx refuses it.
[[nodiscard]] bool MakeDataMatrixSymbol(const std::string& message, SymbolMatrix& out);

// Writes the symbol as a BMP file with modules of 0.06 cm (440) or 0.07 cm
// (450), black on white, without quiet zone.
[[nodiscard]] bool WriteDataMatrixBitmap(const SymbolMatrix& symbol, int targetVersion, const std::string& path);

}  // namespace rechnova::print
