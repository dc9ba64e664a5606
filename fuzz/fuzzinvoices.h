// The invoice files that the REST targets load: fuzz_seeds writes them into
// <corpus>/invoices (the files that GetXML writes of the first complete test
// invoice in 4.50, 4.40 and 4.30, and the public 4.50 and 4.40 samples when the
// sample folder holds them); fuzz_dispatch puts them into the server's working
// folder before each input, under these names, which its seeds and dictionary
// name; the seeds of fuzz_endpoint upload them.
#pragma once

namespace rechnova::fuzz {

inline constexpr const char* kLoadedInvoices[] = {"written_450.xml", "written_440.xml", "written_430.xml",
                                                  "sample_450.xml", "sample_440.xml"};
// The public samples behind the last two names.
inline constexpr const char* kSampleInvoices[][2] = {{"sample_450.xml", "elexis_450_tg_mvg_qr.xml"},
                                                     {"sample_440.xml", "elexis_440_tg_mvg_esr9.xml"}};

}  // namespace rechnova::fuzz
