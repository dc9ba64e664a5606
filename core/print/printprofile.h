// Printer profiles (.vpd beside each form): the conversions between profile
// values and printer settings, the printers of the machine as the profiles
// see them, and the lock that makes a profile's read-and-write-back steps
// atomic among the threads of a process. CViewProBase reads and writes the
// profile sections with these (viewprobase_profile.cpp).
#pragma once

#include <cupsprint.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rechnova::print {

// ------------------------------------------------ conversions

// Lengths: twips <-> tenths of a millimetre (truncated), millimetres -> twips (rounded half away
// from zero, clamped to 32 bits), twips -> millimetres as shown ("%.1f"). Inline: the dialogs
// library uses them too.
inline int32_t ClampTo32(double value) {
    if (value >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (value <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}
inline int32_t TwipsToTenthMm(int32_t twips) { return ClampTo32(std::trunc(twips * 0.1763888888888889)); }
inline int32_t TenthMmToTwips(int32_t tenths) { return ClampTo32(std::trunc(tenths * 5.669291338582677)); }
inline int32_t MillimetresToTwips(double millimetres) { return ClampTo32(std::round(millimetres * 56.69291338582677)); }
inline std::string TwipsToMillimetreText(int32_t twips) {
    char text[64];  // "%.1f" with a point, whatever locale a dialog toolkit has set
    const auto written = std::to_chars(text, text + sizeof text, twips / 56.69291338582677, std::chars_format::fixed, 1);
    return std::string(text, written.ec == std::errc() ? written.ptr : text);
}
// A millimetre text as typed: 1 to 998 characters, a number in full with '.' as decimal
// separator (a comma is refused, whatever the locale), in range; false otherwise.
inline bool ParseMillimetres(const std::string& text, int32_t* twips) {
    if (text.empty() || text.size() > 998) return false;
    const char* end = text.data() + text.size();
    const char* start = text.data() + (text[0] == '+' && text.size() > 1 && text[1] != '-' ? 1 : 0);
    double value = 0;
    auto [stop, ec] = std::from_chars(start, end, value);
    if (ec != std::errc() || stop != end || !std::isfinite(value)) return false;
    *twips = MillimetresToTwips(value);
    return true;
}

// Profile paper code <-> the printers' paper size numbering and PWG media names (cupsprint.h).
using reportview::cups::DriverPaperSize;
using reportview::cups::MediaName;
using reportview::cups::PaperCodeOfDriverSize;
using reportview::cups::PaperCodeOfMedia;

// "PrintScale": 0 counts as 100.
inline int32_t EffectiveScale(int32_t scale) { return scale == 0 ? 100 : scale; }

// ------------------------------------------------ printers

using reportview::cups::PrinterData;

// The printers of the machine (through CUPS unless a test installs its own).
class PrinterDirectory {
public:
    virtual ~PrinterDirectory() = default;
    virtual std::vector<PrinterData> Printers() = 0;
    // Whether the printer can be opened, with its data.
    virtual bool Find(const std::wstring& name, PrinterData* data) = 0;
    virtual std::wstring DefaultPrinter() = 0;
};

PrinterDirectory& CurrentPrinterDirectory();
// Installs a directory; null puts back the one through CUPS.
void SetPrinterDirectory(std::unique_ptr<PrinterDirectory> directory);

// ------------------------------------------------ workstation and lock

// The lock held while a profile is read and written back (process-wide; each single write
// of the ini layer is atomic across processes).
std::unique_lock<std::recursive_mutex> LockProfiles();

// The computer name as the profiles use it: at most 47 characters, without trailing blanks
// and backslashes.
std::wstring ComputerName();
// The workstation section: "HOSTEX_ENABLED" of "Globals" (written "0" when missing); the
// computer name, with "@user" (user name without spaces) in a remote session when enabled;
// "PrinterSetup" for an empty name.
std::wstring WorkstationSectionName(const std::string& profile);

// Whether a setup dialog or preview can be shown in this process: a display is there
// (DISPLAY or WAYLAND_DISPLAY) and the process is no server (RECHNOVA_SERVER_PROCESS unset or 0).
bool InteractiveSessionAvailable();
// Whether this process may show the preview, the object adjustment and the setup dialogs:
// InteractiveSessionAvailable, unless the settings make the core run as a service
// (forcedAsService). A controlling terminal or a login session (XDG_SESSION_ID) does not
// count: a program started from a desktop launcher has neither.
bool DialogsAllowed(bool forcedAsService);
// Marks this process as a server (sets RECHNOVA_SERVER_PROCESS=1, before threads start): no
// dialog is ever shown in it.
void SetServerProcess();

}  // namespace rechnova::print
