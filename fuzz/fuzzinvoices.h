// The invoice files that the REST and socket targets load: fuzz_seeds writes them into
// <corpus>/invoices (the complete test invoices of kWrittenInvoices as GetXML writes them
// in 4.50, 4.40 and 4.30, and the public 4.50 and 4.40 samples when the sample folder
// holds them); fuzz_dispatch and fuzz_rpc put them into the server's working folder
// before each input, under these names, which their seeds and dictionary name; the
// seeds of fuzz_endpoint upload them.
#pragma once

namespace rechnova::fuzz {

// The test invoices (rechnova/test/invoices.h, by name) written in each version, and the
// stem of their files' names ("<stem>_<version>.xml"). Together they take every road on
// which the writers of the versions differ: tiers garant with an ESR slip, tiers payant (a
// hospital's) with a QR-bill in 4.50 and an ESR slip in the older versions, which have no
// QR-bill, a red slip, and a stationary stay with its case details.
inline constexpr const char* kWrittenInvoices[][2] = {
    {"written", "physician, tiers garant, ESR slip, KVG"},
    {"payant", "hospital, tiers payant, QR-bill, UVG"},  // with an ESR slip in 4.40 and 4.30
    {"red_slip", "VVG with red slip"},
    {"stationary", "hospital stay of ten case details, ORG"},
};
inline constexpr const char* kWrittenVersions[] = {"450", "440", "430"};

inline constexpr const char* kLoadedInvoices[] = {
    "written_450.xml",    "written_440.xml",    "written_430.xml",    "payant_450.xml",     "payant_440.xml",
    "payant_430.xml",  "red_slip_450.xml",   "red_slip_440.xml",   "red_slip_430.xml",   "stationary_450.xml",
    "stationary_440.xml", "stationary_430.xml", "sample_450.xml",     "sample_440.xml"};
// The public samples behind the last two names (the 4.50 one as its QR-IBAN twin, a payable
// invoice: rechnova::test::PayableQrText).
inline constexpr const char* kSampleInvoices[][2] = {{"sample_450.xml", "elexis_450_tg_mvg_qr.xml"},
                                                     {"sample_440.xml", "elexis_440_tg_mvg_esr9.xml"}};

}  // namespace rechnova::fuzz
