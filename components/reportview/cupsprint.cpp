// Printers and print jobs through CUPS. Each job names its destination and
// carries its own settings; nothing of the scheduler's defaults is changed.
#include "cupsprint.h"
#include "rendertext.h"

#include <cups/cups.h>
#include <rechnova/asciicase.h>
#include <rechnova/loadedlibrary.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace rechnova::reportview::cups {

namespace {

// libcups, loaded at the first call that talks to the scheduler (a printer list, a printer's
// data, a job) rather than with the library: a print to a file never needs it, and it brings
// some forty libraries (Kerberos, GnuTLS, Avahi, D-Bus) whose loading was a good part of a
// process's first print. A process that has libcups already (linked or loaded) shares it.
struct CupsLibrary {
    // Taking the type with decltype reads just the declaration in cups.h and makes no link-time
    // reference to libcups, so this code can be built and loaded without the library. The field
    // also follows the header if a prototype changes there.
    decltype(&::cupsGetOption) getOption = nullptr;
    decltype(&::cupsGetNamedDest) getNamedDest = nullptr;
    decltype(&::cupsGetDests2) getDests2 = nullptr;
    decltype(&::cupsCopyDest) copyDest = nullptr;
    decltype(&::cupsFreeDests) freeDests = nullptr;
    decltype(&::cupsLastErrorString) lastErrorString = nullptr;
    decltype(&::cupsAddOption) addOption = nullptr;
    decltype(&::cupsFreeOptions) freeOptions = nullptr;
    decltype(&::cupsCopyDestInfo) copyDestInfo = nullptr;
    decltype(&::cupsFreeDestInfo) freeDestInfo = nullptr;
    decltype(&::cupsCreateDestJob) createDestJob = nullptr;
    decltype(&::cupsStartDestDocument) startDestDocument = nullptr;
    decltype(&::cupsCancelDestJob) cancelDestJob = nullptr;
    decltype(&::cupsWriteRequestData) writeRequestData = nullptr;
    decltype(&::cupsFinishDestDocument) finishDestDocument = nullptr;
    // Library() tests this field before it hands the table out, and SubmitPdf quotes it when there
    // is no table to use.
    std::string error;  // why the library is not there; empty when it is
};

// The name carries the ABI version the declarations above rely on; a plain "libcups.so" is usually
// installed just with the development files.
constexpr const char* kCupsLibrary = "libcups.so.2";

// The local static is filled once, at the first call, and concurrent first calls wait for it. A
// failed load is kept as well: later calls see the same error and do not try again.
const CupsLibrary& Cups() {
    static const CupsLibrary library =
        sys::BoundTable<CupsLibrary>(kCupsLibrary, [](sys::LoadedLibrary& loaded, CupsLibrary& cups) {
            // The compiler checks the field's type but cannot check the symbol name, so each pair
            // must be matched by hand. A further libcups call needs both a field in CupsLibrary
            // and a line here.
            loaded.Bind(cups.getOption, "cupsGetOption");
            loaded.Bind(cups.getNamedDest, "cupsGetNamedDest");
            loaded.Bind(cups.getDests2, "cupsGetDests2");
            loaded.Bind(cups.copyDest, "cupsCopyDest");
            loaded.Bind(cups.freeDests, "cupsFreeDests");
            loaded.Bind(cups.lastErrorString, "cupsLastErrorString");
            loaded.Bind(cups.addOption, "cupsAddOption");
            loaded.Bind(cups.freeOptions, "cupsFreeOptions");
            loaded.Bind(cups.copyDestInfo, "cupsCopyDestInfo");
            loaded.Bind(cups.freeDestInfo, "cupsFreeDestInfo");
            loaded.Bind(cups.createDestJob, "cupsCreateDestJob");
            loaded.Bind(cups.startDestDocument, "cupsStartDestDocument");
            loaded.Bind(cups.cancelDestJob, "cupsCancelDestJob");
            loaded.Bind(cups.writeRequestData, "cupsWriteRequestData");
            loaded.Bind(cups.finishDestDocument, "cupsFinishDestDocument");
        });
    return library;
}

// The library when it is there and complete, else null.
const CupsLibrary* Library() {
    // Code that talks to the scheduler goes through this check first; Cups() by itself also
    // returns a table whose loading failed.
    const CupsLibrary& cups = Cups();
    return cups.error.empty() ? &cups : nullptr;
}

// Builds the "queue/instance" form that NamedDest takes apart again: queue "Laser" with instance
// "draft" gives "Laser/draft", and without an instance just "Laser".
std::string DestName(const cups_dest_t& dest) {
    return dest.instance ? std::string(dest.name) + "/" + dest.instance : std::string(dest.name);
}

std::string Option(const cups_dest_t& dest, const char* name) {
    // Calls through Cups() without a check, which holds because a cups_dest_t comes from a libcups
    // that is already bound. A missing option becomes an empty string, so callers cannot tell it
    // from an empty value.
    const char* value = Cups().getOption(name, dest.num_options, dest.options);
    return value ? value : "";
}

// The host of a URI ("scheme://[user@]host[:port]/..."); empty when it has none.
std::string UriHost(const std::string& uri) {
    size_t start = uri.find("://");
    if (start == std::string::npos) return "";
    start += 3;
    // The authority ends at the first slash or question mark, or at the end of the text.
    // "user@host:631" is then cut to "host" in two steps: the user part goes first, the port last.
    size_t end = uri.find_first_of("/?", start);
    std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last "@" is the one that counts, so a user part that itself holds an "@" is removed
    // whole.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    // A bracketed IPv6 host has colons of its own, so it must be taken up to its bracket before
    // the port cut below, which would stop at the first colon. The brackets stay in the result.
    if (!authority.empty() && authority[0] == '[') return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

// Copies what it needs into strings of its own, so the destination can be freed right after. The
// share is the bare queue name, while the name includes the instance.
PrinterData DataOf(const cups_dest_t& dest) {
    PrinterData data;
    data.name = DestName(dest);
    data.port = Option(dest, "device-uri");
    data.share = dest.name;
    data.driver = Option(dest, "printer-make-and-model");
    // The printer URI stands in just for finding the server when there is no device URI; data.port
    // stays empty in that case.
    std::string uri = data.port.empty() ? Option(dest, "printer-uri-supported") : data.port;
    data.server = UriHost(uri);
    if (data.server.empty()) data.server = "localhost";
    return data;
}

// A destination by name: the scheduler's spelling first, then any spelling of the name.
cups_dest_t* NamedDest(const CupsLibrary& cups, const std::string& name) {
    // An empty name finds nothing rather than the default destination, which DefaultPrinter looks
    // up. A destination returned from here belongs to the caller, who releases it with
    // freeDests(1, dest) whichever of the two lookups found it.
    if (name.empty()) return nullptr;
    std::string queue = name, instance;
    size_t slash = name.find('/');
    if (slash != std::string::npos) {
        queue = name.substr(0, slash);
        instance = name.substr(slash + 1);
    }
    // Without an instance a null pointer is passed, not an empty string, since libcups takes null
    // as the primary instance.
    if (cups_dest_t* dest = cups.getNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), instance.empty() ? nullptr : instance.c_str()))
        return dest;
    cups_dest_t* dests = nullptr;
    int count = cups.getDests2(CUPS_HTTP_DEFAULT, &dests);
    cups_dest_t* found = nullptr;
    for (int i = 0; i < count && !found; ++i)
        if (AsciiEqualNoCase(DestName(dests[i]), name)) {
            // The match lives inside the list that is freed below, so it is copied out first.
            // Starting from 0 destinations and a null array, copyDest allocates a new array of
            // one, which the caller can free like the result of getNamedDest.
            cups_dest_t* copy = nullptr;
            cups.copyDest(&dests[i], 0, &copy);
            found = copy;
        }
    cups.freeDests(count, dests);
    return found;
}

// Media names of the paper codes 1 to 41 of the profile's paper table (the sizes of the
// printer drivers' numbering, index 0 unused).
const char* const kMedia[] = {
    nullptr,
    "na_letter_8.5x11in", "na_letter_8.5x11in", "na_ledger_11x17in", "na_ledger_11x17in",
    "na_legal_8.5x14in", "na_invoice_5.5x8.5in", "na_executive_7.25x10.5in", "iso_a3_297x420mm",
    "iso_a4_210x297mm", "iso_a4_210x297mm", "iso_a5_148x210mm", "jis_b4_257x364mm",
    "jis_b5_182x257mm", "na_foolscap_8.5x13in", "na_quarto_8.5x10.83in", "na_10x14_10x14in",
    "na_ledger_11x17in", "na_letter_8.5x11in", "na_number-9_3.875x8.875in", "na_number-10_4.125x9.5in",
    "na_number-11_4.5x10.375in", "na_number-12_4.75x11in", "na_number-14_5x11.5in", "na_c_17x22in",
    "na_d_22x34in", "na_e_34x44in", "iso_dl_110x220mm", "iso_c5_162x229mm",
    "iso_c3_324x458mm", "iso_c4_229x324mm", "iso_c6_114x162mm", "iso_c6c5_114x229mm",
    "iso_b4_250x353mm", "iso_b5_176x250mm", "iso_b6_125x176mm", "om_italian_110x230mm",
    "na_monarch_3.875x7.5in", "na_personal_3.625x6.5in", "na_fanfold-us_11x14.875in", "na_fanfold-eur_8.5x12in",
    "na_foolscap_8.5x13in",
};

// Profile paper code -> driver paper size.
const int kPaperTable[][2] = {
    {1, 1},   {2, 5},   {3, 7},   {4, 3},   {5, 4},   {6, 6},   {7, 14},  {8, 8},   {9, 9},   {10, 11},
    {11, 12}, {12, 13}, {13, 15}, {14, 0},  {20, 24}, {21, 25}, {22, 26}, {23, 2},  {24, 10}, {25, 16},
    {26, 17}, {27, 18}, {28, 19}, {29, 20}, {30, 21}, {31, 22}, {32, 23}, {33, 27}, {34, 28}, {35, 29},
    {36, 30}, {37, 31}, {38, 32}, {39, 33}, {40, 34}, {41, 35}, {42, 36}, {43, 37}, {44, 38}, {45, 39},
    {46, 40}, {47, 41},
};

// Paper sources of the driver numbering -> IPP media-source; null: the printer chooses.
const char* MediaSource(int32_t source) {
    // Several codes share one keyword, for example 13 and 15 both give "alternate". For a code
    // without a case, such as 0 or 8, JobAttributes leaves media-source out of the job.
    switch (source) {
        case 1: return "top";
        case 2: return "bottom";
        case 3: return "middle";
        case 4: case 6: return "manual";
        case 5: return "envelope";
        case 7: return "auto";
        case 11: return "large-capacity";
        case 12: case 14: return "main";
        case 13: case 15: return "alternate";
        default: return nullptr;
    }
}

}  // namespace

std::vector<PrinterData> Printers() {
    const CupsLibrary* cups = Library();
    // A missing library gives an empty list, the same result as a scheduler without printers; no
    // reason is reported here.
    if (!cups) return {};
    cups_dest_t* dests = nullptr;
    int count = cups->getDests2(CUPS_HTTP_DEFAULT, &dests);
    std::vector<PrinterData> printers;
    for (int i = 0; i < count; ++i) printers.push_back(DataOf(dests[i]));
    cups->freeDests(count, dests);
    return printers;
}

bool FindPrinter(const std::string& name, PrinterData* data) {
    const CupsLibrary* cups = Library();
    cups_dest_t* dest = cups ? NamedDest(*cups, name) : nullptr;
    if (!dest) return false;
    // data may be null when the caller just asks whether the printer exists.
    if (data) {
        *data = DataOf(*dest);
        // The name as the scheduler spells it.
        if (!AsciiEqualNoCase(data->name, name)) data->name = name;
    }
    cups->freeDests(1, dest);
    return true;
}

std::string DefaultPrinter() {
    const CupsLibrary* cups = Library();
    // A null name with a null instance asks libcups for the default destination.
    cups_dest_t* dest = cups ? cups->getNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr) : nullptr;
    if (!dest) return "";
    std::string name = DestName(*dest);
    cups->freeDests(1, dest);
    return name;
}

int DriverPaperSize(int32_t paperCode) {
    // Code 2 gives size 5, the index of legal paper in kMedia. Code 14 has a row with size 0, so
    // it ends like a code without a row, such as 15.
    for (const auto& row : kPaperTable)
        if (row[0] == paperCode) return row[1];
    return 0;
}

int32_t PaperCodeOfDriverSize(int driverSize) {
    // Without this guard size 0 would match the row {14, 0} and come back as paper code 14.
    if (driverSize <= 0) return 0;
    for (const auto& row : kPaperTable)
        if (row[1] == driverSize) return row[0];
    return 0;
}

int32_t PaperCodeOfMedia(const std::string& pwgName) {
    // "iso_a4_210x297mm" and "iso_a4" name one paper: compare up to the size part.
    auto stem = [](const std::string& name) {
        // The stem ends before the second underscore: "iso_a4_210x297mm" gives "iso_a4". With no
        // underscore at all, npos + 1 wraps to 0, the second search finds nothing either and the
        // whole name is compared.
        size_t second = name.find('_', name.find('_') + 1);
        return second == std::string::npos ? name : name.substr(0, second);
    };
    // Starts at 1 because entry 0 is null. Where sizes share a stem the lowest wins: "na_ledger"
    // stands at 3, 4 and 17, so it gives size 3 and from there paper code 4.
    for (int size = 1; size < int(std::size(kMedia)); ++size)
        if (AsciiEqualNoCase(stem(kMedia[size]), stem(pwgName))) return PaperCodeOfDriverSize(size);
    return 0;
}

const char* MediaName(int32_t paperCode) {
    int size = DriverPaperSize(paperCode);
    // Entry 9 is A4. The lower bound matters because size 0 would otherwise return the null entry,
    // and JobAttributes turns this result into a string. Code 2 gives size 5 and so
    // "na_legal_8.5x14in".
    return size > 0 && size < int(std::size(kMedia)) ? kMedia[size] : kMedia[9];
}

std::vector<std::pair<std::string, std::string>> JobAttributes(const PrintOptions& options) {
    std::vector<std::pair<std::string, std::string>> attributes;
    // A count of zero or less is sent as one copy.
    attributes.emplace_back("copies", std::to_string(options.copies > 0 ? options.copies : 1));
    if (options.collate) attributes.emplace_back("multiple-document-handling", "separate-documents-collated-copies");
    else attributes.emplace_back("multiple-document-handling", "separate-documents-uncollated-copies");
    // A duplex value other than 2 or 3, including 0, prints on one side.
    attributes.emplace_back("sides", options.duplex == 2   ? "two-sided-short-edge"
                                     : options.duplex == 3 ? "two-sided-long-edge"
                                                           : "one-sided");
    // These are IPP's enum values: 4 is landscape, 3 is portrait.
    attributes.emplace_back("orientation-requested", options.orientation == 1 ? "4" : "3");
    attributes.emplace_back("media", MediaName(options.paperSize));
    if (const char* source = MediaSource(options.paperBin)) attributes.emplace_back("media-source", source);
    // Both 0 and 100 end without a scaling attribute; 80 is sent as "80".
    int scale = options.scale == 0 ? 100 : options.scale;
    if (scale != 100) attributes.emplace_back("scaling", std::to_string(scale));
    return attributes;
}

int SubmitPdf(const std::string& printer, const std::string& pdfFile, const PrintOptions& options,
              std::string* error, int32_t language) {
    const CupsLibrary* library = Library();
    if (!library) {
        *error = "CUPS: " + Cups().error;
        return 0;
    }
    const CupsLibrary& cups = *library;
    cups_dest_t* dest = NamedDest(cups, printer);
    if (!dest) {
        *error = RenderText(language, ErrorId::RenderCupsNoDestination, printer, cups.lastErrorString());
        return 0;
    }
    // Opened before a job is created, so an unreadable file leaves nothing behind in the queue.
    // The message is built before freeDests, which might change errno.
    int fd = open(pdfFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = RenderText(language, ErrorId::RenderCupsJobFileUnreadable, RenderSystemReason(language, errno));
        cups.freeDests(1, dest);
        return 0;
    }
    cups_option_t* cupsOptions = nullptr;
    // addOption may move the array and returns its new length, so the count and the pointer are
    // both carried from one call to the next. The same pair goes to createDestJob and to
    // freeOptions.
    int count = 0;
    for (const auto& [name, value] : JobAttributes(options))
        count = cups.addOption(name.c_str(), value.c_str(), count, &cupsOptions);

    // This is also the return value: each failing branch leaves it at 0 or sets it back to 0, so
    // an id comes out just when the document was sent and finished.
    int job = 0;
    std::string title = options.documentName.empty() ? "Rechnova" : options.documentName;
    // The scheduler that listed the destination takes the job (the connection of this thread).
    http_t* http = CUPS_HTTP_DEFAULT;
    // info stays null if this fails; the branches below then skip the job, and the cleanup at the
    // end tests for it. Statuses up to IPP_STATUS_OK_CONFLICTING count as success, so a job whose
    // attributes were partly ignored or substituted is still accepted.
    cups_dinfo_t* info = cups.copyDestInfo(http, dest);
    if (!info) {
        *error = RenderText(language, ErrorId::RenderCupsNotReachable, printer, cups.lastErrorString());
    } else if (cups.createDestJob(http, dest, info, &job, title.c_str(), count, cupsOptions) > IPP_STATUS_OK_CONFLICTING ||
               job <= 0) {
        *error = RenderText(language, ErrorId::RenderCupsJobNotCreated, printer, cups.lastErrorString());
        job = 0;
    } else if (cups.startDestDocument(http, dest, info, job, title.c_str(), CUPS_FORMAT_PDF, 0, nullptr, 1) !=
               HTTP_STATUS_CONTINUE) {
        *error = RenderText(language, ErrorId::RenderCupsDocumentRefused, std::to_string(job), cups.lastErrorString());
        // The job exists by now but has no document, so it is cancelled rather than left in the
        // queue. The error text is taken first because this call can replace libcups' last error.
        cups.cancelDestJob(http, dest, job);
        job = 0;
    } else {
        char buffer[32768];
        ssize_t n;
        // Turns false at the first chunk the scheduler does not accept, which ends the loop and
        // makes the job count as failed below.
        bool written = true;
        while (written && (n = read(fd, buffer, sizeof buffer)) > 0)
            written = cups.writeRequestData(http, buffer, size_t(n)) == HTTP_STATUS_CONTINUE;
        // finishDestDocument stands first in the condition so that it runs even after a failed
        // write; with the operands swapped, the short circuit would leave the request open on this
        // thread's connection.
        if (cups.finishDestDocument(http, dest, info) > IPP_STATUS_OK_CONFLICTING || !written) {
            *error = RenderText(language, ErrorId::RenderCupsJobFailed, std::to_string(job), cups.lastErrorString());
            job = 0;
        }
    }
    // The branches above all meet here, so what was acquired since the destination lookup is
    // released in one place.
    if (info) cups.freeDestInfo(info);
    cups.freeOptions(count, cupsOptions);
    cups.freeDests(1, dest);
    close(fd);
    return job;
}

std::vector<std::string> CupsPrintPath::Printers() {
    std::vector<std::string> names;
    // The cups:: qualifier is needed: inside the class, plain Printers would name this member and
    // not the free function.
    for (const PrinterData& printer : cups::Printers()) names.push_back(printer.name);
    return names;
}

int CupsPrintPath::Submit(const std::string& printer, const std::string& pdfFile, const PrintOptions& options,
                          std::string* error, int32_t language) {
    // Passes the language on explicitly, so the default of 1 that SubmitPdf declares does not
    // apply on this path.
    return SubmitPdf(printer, pdfFile, options, error, language);
}

}  // namespace rechnova::reportview::cups
