// The report host's printer profiles: the workstation's printer setup with
// its inheritance from "PrinterSetup" and the search for a moved printer,
// the "Miscellaneous" switches, the object adjustments with the logo shifts,
// the setup dialogs and how a setup reaches the renderer.
#include "print/viewprobase.h"

#include "print/controlcalls.h"
#include "print/printprofile.h"

#include <rechnova/asciicase.h>
#include <rechnova/ini.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

namespace rechnova::print {

namespace {

// The common section that a workstation without a usable printer inherits from. It is also
// compared with the workstation's section name, to tell whether the workstation has a section of
// its own.
const wchar_t* const kPrinterSetup = L"PrinterSetup";
// The adjustments section used when no driver name is known or, on reading, when the driver has no
// section.
const wchar_t* const kDefaultAdjustments = L"ObjectAdjustment";
// Stands for a missing "ShareName" or "PortName". With an empty default instead, a section without
// a port would match a printer whose port is empty.
const wchar_t* const kNothingFound = L"@nothing_found@";
// On reading, a name of 999 characters or more is refused; after the setup dialog, one of 1000 or
// more.
constexpr size_t kDeviceNameChars = 1000;

std::string Utf8(const std::wstring& text) { return sys::ToUtf8(text); }

// The setup keys after "DeviceName", in the order written (failures 1052 to 1065).
struct SetupKey {
    const wchar_t* name;
    // A member pointer, so that one table drives both the writing and the reading of the setup.
    int32_t PrinterSetup::*field;
    // The value taken on reading when the section lacks the key.
    int def;
};
// The position gives the failure code: "Copies" is 1052, "PageSize" 1059, "MarginBottom" 1065. A
// key put in between shifts the codes after it, and a fifteenth would reach 1066, which
// ReadWriteAdjustments reports for an empty path.
const SetupKey kSetupKeys[] = {
    {L"Copies", &PrinterSetup::copies, 1},           {L"Collate", &PrinterSetup::collate, 0},
    {L"DefaultSource", &PrinterSetup::defaultSource, 0}, {L"Duplex", &PrinterSetup::duplex, 1},
    {L"PrintQuality", &PrinterSetup::printQuality, 0}, {L"PrintScale", &PrinterSetup::printScale, 100},
    {L"Orientation", &PrinterSetup::orientation, 0}, {L"PageSize", &PrinterSetup::pageSize, 9},
    {L"PageHeight", &PrinterSetup::pageHeight, 16837}, {L"PageWidth", &PrinterSetup::pageWidth, 11905},
    {L"MarginLeft", &PrinterSetup::marginLeft, 0},   {L"MarginRight", &PrinterSetup::marginRight, 0},
    {L"MarginTop", &PrinterSetup::marginTop, 0},     {L"MarginBottom", &PrinterSetup::marginBottom, 0},
};

// Copies every key of one section into another, which loses what it held.
void CopySection(const std::string& profile, const std::wstring& from, const std::wstring& to) {
    // The pairs are collected before the target is emptied, so even a section copied onto itself
    // gets its keys back.
    std::vector<std::pair<std::wstring, std::wstring>> keys;
    for (const std::wstring& key : ini::KeyNames(profile, from))
        keys.emplace_back(key, ini::GetString(profile, from, key, L""));
    ini::DeleteSection(profile, to);
    for (const auto& [key, value] : keys) ini::WriteString(profile, to, key, value);
}

// "ServerName", "PortName", "ShareName" and "DriverName" of the printer.
bool WritePrinterData(const std::string& profile, const std::wstring& section, const PrinterData& data) {
    // The chain stops at the first refused key; those after it are not written.
    return ini::WriteString(profile, section, L"ServerName", sys::FromUtf8(data.server)) &&
           ini::WriteString(profile, section, L"PortName", sys::FromUtf8(data.port)) &&
           ini::WriteString(profile, section, L"ShareName", sys::FromUtf8(data.share)) &&
           ini::WriteString(profile, section, L"DriverName", sys::FromUtf8(data.driver));
}

// A port names a share when it holds a separator and the share after it ('\' as on the
// spooler, '/' as in device URIs).
bool PortHoldsShare(const std::string& port, const std::string& share) {
    // An empty share would match any port that holds a separator, so the caller tests for that
    // first.
    return port.find("\\" + share) != std::string::npos || port.find("/" + share) != std::string::npos;
}

// An adjustment "h,v" as written ("%d,%d"): a part that is no number leaves it and the rest at
// 0; values beyond 32 bits saturate (the profile is outside input).
void ParseShift(const std::string& text, int32_t* horizontal, int32_t* vertical) {
    // Writes the value only when digits were found, but sets the end in either case, so the caller
    // can look at the character where parsing stopped.
    auto number = [](const char* from, const char** end, int32_t* value) {
        char* stop = nullptr;
        // Beyond 64 bits strtoll itself returns the nearest limit, so the clamp to 32 bits holds
        // for any length of digits: "3000000000" gives 2147483647.
        const long long n = std::strtoll(from, &stop, 10);
        *end = stop;
        if (stop == from) return false;
        *value = int32_t(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
        return true;
    };
    const char* end = nullptr;
    // The second number is read only directly after a comma: "12,-5" gives 12 and -5, "12;5" gives
    // 12 and 0, and "x,5" leaves both as they were.
    if (number(text.c_str(), &end, horizontal) && *end == ',') number(end + 1, &end, vertical);
}

}  // namespace

// ---------------------------------------------------------------- printer setup

bool CViewProBase::PrinterExists(const std::wstring& name) {
    return !name.empty() && CurrentPrinterDirectory().Find(name, nullptr);
}

// Reading may also write: a printer found through the common section or another one is stored in
// the workstation's section before the settings are read from there. True does not mean that a
// printer was found; without one the setup just holds its defaults.
bool CViewProBase::ReadWritePrinterSetup(PrinterSetup* setup, const std::wstring& profilePath, bool read) {
    if (profilePath.empty()) {
        ReportError(1049, kSubInvalidName, __LINE__);
        return false;
    }
    const std::string profile = Utf8(profilePath);
    // Held until the method returns, so that the search, the copying and the reading of the keys
    // happen under one lock.
    auto lock = LockProfiles();
    const std::wstring section = WorkstationSectionName(profile);
    PrinterDirectory& printers = CurrentPrinterDirectory();

    if (!read) {
        PrinterData data;
        // A printer that the directory does not know is still written by name and settings; only
        // its server, port, share and driver are left as the section has them.
        bool known = printers.Find(setup->printerName, &data);
        if (!ini::WriteString(profile, section, L"DeviceName", setup->printerName) ||
            (known && !WritePrinterData(profile, section, data))) {
            ReportError(1051, errno ? errno : kSubInvalidData, __LINE__);
            return false;
        }
        // Counts along with the table, so the code reported names the key that was refused; the
        // keys before it stay written.
        int32_t code = 1052;
        for (const SetupKey& key : kSetupKeys) {
            if (!ini::WriteInt(profile, section, key.name, (*setup).*key.field)) {
                ReportError(code, errno ? errno : kSubInvalidData, __LINE__);
                return false;
            }
            ++code;
        }
        return true;
    }

    *setup = PrinterSetup();
    // The printer of the workstation: its own, else the common one (copied into the workstation's
    // section), else a printer of this machine that a section of the profile describes.
    std::wstring device = ini::GetString(profile, section, L"DeviceName", L"");
    // Two codes are reported: 1074 for the workstation's name, or 1075 for the common one, and
    // then 1050 for the reading as a whole.
    if (device.size() >= kDeviceNameChars - 1) {
        ReportError(1074, kSubBadLength, __LINE__);
        ReportError(1050, kSubBadLength, __LINE__);
        return false;
    }
    // False when the workstation uses the common section itself; there is then nothing to copy
    // from it.
    const bool own = section != kPrinterSetup;
    // A name that this machine has no printer for counts like a missing one and starts the search.
    if (device.empty() || !printers.Find(device, nullptr)) {
        std::wstring common = ini::GetString(profile, kPrinterSetup, L"DeviceName", L"");
        if (common.size() >= kDeviceNameChars - 1) {
            ReportError(1075, kSubBadLength, __LINE__);
            ReportError(1050, kSubBadLength, __LINE__);
            return false;
        }
        // From here on an empty device means "not found yet"; the loops and the final test rely on
        // it.
        device.clear();
        PrinterData data;
        if (!common.empty() && printers.Find(common, &data)) {
            device = common;
            if (own) {
                // The copy replaces the workstation's former settings as a whole. The printer data
                // comes after it, because the copy brings the common section's values for the same
                // keys.
                CopySection(profile, kPrinterSetup, section);
                WritePrinterData(profile, section, data);
            }
        } else if (!common.empty()) {
            // This search runs only when a common printer is named but not present; with no common
            // name the device stays empty.
            std::vector<std::wstring> sections = ini::SectionNames(profile);
            // At most the first 49 sections of the profile are searched.
            if (sections.size() > 49) sections.resize(49);
            // Printers are the outer loop, so the first printer in the directory's order that some
            // section describes wins, not the first section.
            for (const PrinterData& printer : printers.Printers()) {
                for (const std::wstring& candidate : sections) {
                    std::string share = Utf8(ini::GetString(profile, candidate, L"ShareName", kNothingFound));
                    std::string port = Utf8(ini::GetString(profile, candidate, L"PortName", kNothingFound));
                    // Either the section's share occurs in the printer's port, as "HP1" does in
                    // "\\srv\HP1", or the two ports are equal and hold no colon. Equal ports such
                    // as "LPT1:" are therefore no match by themselves.
                    bool match = (!share.empty() && PortHoldsShare(printer.port, share)) ||
                                 (port == printer.port && printer.port.find(':') == std::string::npos);
                    if (!match) continue;
                    device = sys::FromUtf8(printer.name);
                    // The match may be the workstation's own section, whose settings then stay in
                    // place.
                    if (!AsciiEqualNoCase(candidate, section)) CopySection(profile, candidate, section);
                    // The section still names the printer that was not found, so the name is
                    // replaced after the copy.
                    ini::WriteString(profile, section, L"DeviceName", device);
                    WritePrinterData(profile, section, printer);
                    break;
                }
                // The inner break leaves only the sections; this one ends the search over the
                // printers.
                if (!device.empty()) break;
            }
            // With the driver blanked, ReadWriteAdjustments falls back to "ObjectAdjustment" for
            // this workstation.
            if (device.empty() && own) ini::WriteString(profile, section, L"DriverName", L"");
        }
    }
    // No printer is no failure here: the setup keeps its defaults and m_forceMSPrint its former
    // value.
    if (device.empty()) return true;

    setup->printerName = device;
    // Kept in the object and not in the setup; ApplyPrinterSetup looks at it later.
    m_forceMSPrint = ini::GetInt(profile, section, L"FORCE_MSPRINT", 0) != 0;
    // Read only now, so that settings just copied into the section count.
    for (const SetupKey& key : kSetupKeys) (*setup).*key.field = ini::GetInt(profile, section, key.name, key.def);
    setup->printScale = int32_t(int16_t(EffectiveScale(setup->printScale)));
    // Only the low 16 bits are kept, with their sign: 70000 becomes 4464.
    setup->copies = int32_t(int16_t(setup->copies));
    return true;
}

bool CViewProBase::SetupFromDefaultPrinter(PrinterSetup* setup) {
    std::wstring name = CurrentPrinterDirectory().DefaultPrinter();
    // The caller's setup is untouched on failure. On success everything but the name is a default,
    // and no profile is read.
    if (name.empty()) return false;
    *setup = PrinterSetup();
    setup->printerName = name;
    return true;
}

// ---------------------------------------------------------------- miscellaneous

bool CViewProBase::ReadWriteMiscellaneous(const std::wstring& profilePath, bool read) {
    if (profilePath.empty()) {
        ReportError(1046, kSubInvalidName, __LINE__);
        return false;
    }
    const std::string profile = Utf8(profilePath);
    auto lock = LockProfiles();
    if (read) {
        // A missing or empty value leaves the member as it is. Otherwise "TRUE" in any case sets
        // it and any other text, such as "1", clears it.
        auto flag = [&](const wchar_t* key, bool* target) {
            std::wstring value = ini::GetString(profile, L"Miscellaneous", key, L"");
            if (!value.empty()) *target = AsciiEqualNoCase(value, L"TRUE");
        };
        flag(L"ShowProgress", &m_progress);
        flag(L"PrintFromPreview", &m_printAllowed);
        return true;
    }
    // If this write is refused, "PrintFromPreview" is not written either.
    if (!ini::WriteString(profile, L"Miscellaneous", L"ShowProgress", m_progress ? L"TRUE" : L"FALSE")) {
        ReportError(1047, errno ? errno : kSubInvalidData, __LINE__);
        return false;
    }
    if (!ini::WriteString(profile, L"Miscellaneous", L"PrintFromPreview", m_printAllowed ? L"TRUE" : L"FALSE")) {
        ReportError(1048, errno ? errno : kSubInvalidData, __LINE__);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- object adjustments

bool CViewProBase::ReadWriteAdjustments(std::vector<AdjustmentRecord>* records, const std::wstring& profilePath,
                                        bool read) {
    if (profilePath.empty()) {
        ReportError(1066, kSubInvalidName, __LINE__);
        return false;
    }
    try {
        const std::string profile = Utf8(profilePath);
        auto lock = LockProfiles();
        const std::wstring workstation = WorkstationSectionName(profile);
        // The section of the workstation's printer driver.
        std::wstring section = kDefaultAdjustments;
        if (!workstation.empty()) {
            std::wstring driver = ini::GetString(profile, workstation, L"DriverName", L"");
            if (read) {
                // On reading, the driver's section must exist, else the default one is read. On
                // writing, a driver name is enough, and its section comes into being with the
                // first record.
                bool exists = false;
                for (const std::wstring& name : ini::SectionNames(profile)) exists = exists || AsciiEqualNoCase(name, driver);
                if (!driver.empty() && exists) section = driver;
            } else if (!driver.empty()) {
                section = driver;
            }
        }
        if (!read) {
            // Emptied first, so that records no longer in the list disappear from the profile.
            if (!ini::DeleteSection(profile, section)) {
                ReportError(1069, errno ? errno : kSubInvalidData, __LINE__);
                return false;
            }
            // Every record that the file can hold is written, also after one it refuses (a name
            // with a NUL or a line break, read from a damaged profile), so that the section just
            // emptied keeps every valid record; the first refusal is reported once all are done.
            int refused = 0;
            for (const AdjustmentRecord& record : *records) {
                // The longest text, "-2147483648,-2147483648", has 23 characters and fits with its
                // terminator.
                wchar_t value[32];
                std::swprintf(value, 32, L"%d,%d", record.horizontal, record.vertical);
                // Cleared for each record, so that a refusal is not reported with the error of an
                // earlier call.
                errno = 0;
                if (!ini::WriteString(profile, section, record.name, value) && !refused)
                    refused = errno ? errno : kSubInvalidData;
            }
            if (refused) {
                ReportError(1070, refused, __LINE__);
                return false;
            }
            return true;
        }

        records->clear();
        std::vector<std::wstring> keys = ini::KeyNames(profile, section);
        size_t bytes = 0;
        // Counts the names in UTF-8 with one byte more for each, not the values: "LOGO" and
        // "DOCUMENT_YOURCOPY" make 5 + 18 = 23. A total of 20000 still passes; above it the
        // records stay empty.
        for (const std::wstring& key : keys) bytes += Utf8(key).size() + 1;
        if (bytes > 20000) {
            ReportError(1067, kSubBadLength, __LINE__);
            return false;
        }
        for (const std::wstring& key : keys) {
            AdjustmentRecord record{key, 0, 0};
            ParseShift(Utf8(ini::GetString(profile, section, key, L"0,0")), &record.horizontal, &record.vertical);
            records->push_back(record);
        }
        // A form with a LOGO object gives the logo a box of its own, which its other objects keep
        // free; the logo is scaled into it (RenderDocument), so nothing moves out of its way.
        LONG left = 0, top = 0;
        // Without a control there is no form to ask, and the shifts are added too.
        if (!m_control || !FindImageObject(m_control, L"LOGO", &left, &top)) AddLogoShifts(records);
        return true;
    } catch (...) {
        ReportError(1071, kSubException, __LINE__);
        return false;
    }
}

// With a logo and no shift of one's own, the objects that the logo covers move out of its way.
void CViewProBase::AddLogoShifts(std::vector<AdjustmentRecord>* records) const {
    const ImageSlot& logo = m_slots[kSlotLogo];
    if (!logo.ready) return;
    auto has = [&](const wchar_t* name) {
        // The comparison is exact, so a record in other letter case does not count as a shift of
        // one's own.
        return std::any_of(records->begin(), records->end(), [&](const AdjustmentRecord& r) { return r.name == name; });
    };
    const std::wstring job = AsciiLower(m_jobName);
    // The search starts at the second character: "kv_feesummary" is found, while a job name that
    // begins with "feesummary" takes the general branch below.
    size_t fee = job.find(L"feesummary", 1);
    if (fee != std::wstring::npos && fee > 0) {
        // One existing record of these names is enough to drop the whole set, so given shifts are
        // not mixed with computed ones.
        if (has(L"LOGO") || has(L"BILLER_ADDRESS1") || has(L"BILLER_ADDRESS2")) return;
        int32_t down = logo.height > 510 ? 100 : 75;
        // Two thirds, cut to a whole number: 100 gives 66 and 75 gives 49.
        int32_t near = int32_t(down * 0.666);
        records->push_back({L"BILLER_ADDRESS1", 0, down});
        records->push_back({L"BILLER_ADDRESS2", 0, down});
        for (const wchar_t* name : {L"PROVIDER_ADDRESS_DESC", L"PROVIDER_ADDRESS", L"PATIENT_ADDRESS_DESC",
                                    L"PATIENT_ADDRESS"})
            records->push_back({name, 0, near});
        return;
    }
    if (has(L"LOGO") || has(L"DOCUMENT_TITLE_SUMMARY") || has(L"DOCUMENT_YOURCOPY")) return;
    // Up to a height of 1240 the titles move down by 1240. A logo of 1500 moves them down by 1500
    // if its side flag is set; otherwise they move 6050 across and stay at 1240.
    int32_t horizontal = 0, vertical = 1240;
    if (logo.height > 1240) {
        if (logo.side)
            vertical = logo.height;
        else
            horizontal = 6050;
    }
    records->push_back({L"DOCUMENT_TITLE_SUMMARY", horizontal, vertical});
    records->push_back({L"DOCUMENT_YOURCOPY", horizontal, vertical});
    // Reached without the side flag only, so the vertical shift here is 1240 whatever the logo's
    // height.
    if (!logo.side) records->push_back({L"RECEIVER_ADDRESS_DESC", -5000, vertical});
}

// ---------------------------------------------------------------- setup dialogs

bool CViewProBase::RunSetupDialog(PrinterSetup* setup, bool* cancelled, bool useDefaultPrinter, int32_t kind) {
    *cancelled = false;
    const int32_t failed = kind == 0 ? 1023 : 1026, converted = kind == 0 ? 1024 : 1027;
    // With useDefaultPrinter the pointer is left null on purpose, which leads into the branch
    // without a dialog.
    ReportDialogs* dialogs = useDefaultPrinter ? nullptr : Dialogs();
    if (!dialogs) {
        // The default printer's settings, without a dialog; the only choice without a display.
        if (useDefaultPrinter && SetupFromDefaultPrinter(setup)) return true;
        if (useDefaultPrinter) {
            ReportError(converted, kSubInvalidPrinterName, __LINE__);
            return false;
        }
        std::string why;
        // Called again only to obtain the reason for the trace; the failure code does not carry
        // it.
        InteractiveDialogs(&why);
        Trace("setup dialog: " + why);
        ReportError(failed, kSubInvalidData, __LINE__);
        return false;
    }
    int32_t saved = m_setupKind;
    // The kind is set just for the dialog's run, which receives this object, and the former one is
    // put back before the result is looked at.
    m_setupKind = kind;
    bool ok = dialogs->RunSetup(*this, setup, false, cancelled);
    m_setupKind = saved;
    if (!ok) {
        ReportError(failed, kSubInvalidData, __LINE__);
        return false;
    }
    // A cancelled dialog is a success with the flag set, and its printer name is not checked.
    if (!*cancelled && setup->printerName.size() >= kDeviceNameChars) {
        ReportError(converted, kSubInvalidPrinterName, __LINE__);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the setup on the renderer

bool CViewProBase::SetVPPrinter(IReportView* control, const std::wstring& name) {
    if (name.size() > 64) Trace("SetVPPrinter: printer name exceeds 64 of [" + Utf8(name) + "]");
    LONG count = 0;
    Check(control->get_PrinterCount(&count));
    VARIANT_BOOL selected = VARIANT_FALSE;
    // The renderer counts its printers from 1.
    for (LONG i = 1; i <= count; ++i) {
        BSTR printer = nullptr;
        Check(control->PrinterName(i, &printer));
        std::wstring spelled = printer ? std::wstring(printer, SysStringLen(printer)) : L"";
        SysFreeString(printer);
        // The name is matched without regard to case and then selected in the renderer's own
        // spelling.
        if (AsciiEqualNoCase(spelled, name)) {
            Check(control->SelectPrinter(InText(spelled), &selected));
            if (selected) return true;
            // If the listed spelling is refused, the search ends and the caller's spelling gets a
            // last try below, as does a name that the list lacks.
            break;
        }
    }
    Check(control->SelectPrinter(InText(name), &selected));
    return selected != VARIANT_FALSE;
}

bool CViewProBase::ApplyPrinterSetup(IReportView* control, const PrinterSetup& setup) {
    try {
        // Every job names its printer and carries its settings; the system's default printer
        // and paper source are never changed, "FORCE_MSPRINT" or not.
        if (m_forceMSPrint) Trace("ApplyPrinterSetup: FORCE_MSPRINT set, printing on [" + Utf8(setup.printerName) + "]");
        // The printer is selected first; if that fails, none of the settings below is put.
        if (!SetVPPrinter(control, setup.printerName)) {
            VARIANT_BOOL cleared = VARIANT_FALSE;
            Check(control->SelectPrinter(InText(L""), &cleared));
            ReportError(1077, kSubInvalidPrinterName, __LINE__);
            return false;
        }
        // Sources 14 and 15 are passed on as 12 and 13, the others unchanged.
        int32_t source = setup.defaultSource == 14 ? 12 : setup.defaultSource == 15 ? 13 : setup.defaultSource;
        Check(control->put_PaperBin(source));
        Check(control->put_Orientation(setup.orientation));
        Check(control->put_PaperSize(setup.pageSize));
        // Tests the setup's own value, since the mapped one is already 12. Height and width are
        // put for this source only; otherwise the paper size alone decides.
        if (setup.defaultSource == 14) {
            Check(control->put_PageHeight(setup.pageHeight));
            Check(control->put_PageWidth(setup.pageWidth));
        }
        Check(control->SetPrintMargins(setup.marginLeft, setup.marginRight, setup.marginTop, setup.marginBottom));
        Check(control->put_Copies(setup.copies));
        // Only the value 1 collates; any other number counts as off.
        Check(control->put_CollateCopies(setup.collate == 1 ? VARIANT_TRUE : VARIANT_FALSE));
        Check(control->put_Duplex(setup.duplex));
        Check(control->put_PrintQuality(setup.printQuality));
        // Scaled here as well, because a setup need not come from ReadWritePrinterSetup, which
        // does it on reading.
        Check(control->put_PrintScale(EffectiveScale(setup.printScale)));
        return true;
    } catch (...) {
        ReportError(1078, kSubException, __LINE__);
        return false;
    }
}

// ---------------------------------------------------------------- the dialogs library

ReportDialogs* CViewProBase::Dialogs() { return m_dialogs ? m_dialogs : InteractiveDialogs(); }

// Loads the dialogs at most once per process and hands every caller the same object, which is kept
// in a static and is not the caller's to delete.
ReportDialogs* InteractiveDialogs(std::string* why) {
    // Asked on each call, before the kept result, so dialogs already loaded are not returned once
    // the session is unavailable.
    if (!InteractiveSessionAvailable()) {
        if (why) *why = "no display (DISPLAY, WAYLAND_DISPLAY) or a server process: no dialog can be shown";
        return nullptr;
    }
    static std::mutex mutex;
    static ReportDialogs* dialogs = nullptr;
    static std::string failure;
    std::lock_guard<std::mutex> lock(mutex);
    // A failure text marks an attempt that failed; it is kept and repeated, and loading is not
    // tried again.
    if (!dialogs && failure.empty()) {
        // Beside the core, else beside the programs' lib folder (test programs in bin/).
        const std::string folder = sys::ModuleFolder(reinterpret_cast<const void*>(&InteractiveDialogs));
        // The handle is not closed after success, since the code of the dialogs object lives in
        // the library.
        void* library = nullptr;
        for (const std::string& path : {folder + "/libRechnovaDialogs.so", folder + "/../lib/libRechnovaDialogs.so"})
            if ((library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))) break;
        using Factory = ReportDialogs* (*)();
        auto factory = library ? reinterpret_cast<Factory>(dlsym(library, "RechnovaCreateReportDialogs")) : nullptr;
        if (factory) dialogs = factory();
        // "no factory" covers both a missing symbol and a factory that returned null; dlerror
        // speaks of the last path tried.
        if (!dialogs) failure = std::string("the dialogs library cannot be loaded: ") + (library ? "no factory" : dlerror());
    }
    // On success the caller's text is left as it was.
    if (!dialogs && why) *why = failure;
    return dialogs;
}

}  // namespace rechnova::print
