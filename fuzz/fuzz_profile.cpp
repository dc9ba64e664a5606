// Printer profiles (.vpd) of any content, read as the host reads them before a
// print: the workstation's printer setup (printers from a fixed list, never
// the scheduler), the display switches and the object adjustments. A profile
// is outside input: the reads and the write-back of the adjustments answer
// and never crash, and the adjustments written back read again as they were written.
#include "fuzzcheck.h"
#include "fuzzenv.h"

#include "print/printprofile.h"
#include "print/viewprobase.h"

#include <rechnova/sysutil.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>


namespace {

using namespace rechnova::print;

class FixedPrinters : public PrinterDirectory {
public:
    std::vector<PrinterData> printers = {
        {"Office", "printhost", "ipp://printhost:631/printers/Office", "Office", "Laser 5000"},
        {"Front Desk", "localhost", "usb://Maker/Model?serial=1", "Front Desk", "Inkjet 20"},
    };
    std::vector<PrinterData> Printers() override { return printers; }
    bool Find(const std::wstring& name, PrinterData* data) override {
        for (const PrinterData& p : printers)
            if (strcasecmp(p.name.c_str(), rechnova::sys::ToUtf8(name).c_str()) == 0) {
                if (data) *data = p;
                return true;
            }
        return false;
    }
    std::wstring DefaultPrinter() override { return L"Office"; }
};

class ProfileHost : public CViewProBase {
public:
    int TraceHook(const std::string&) override { return 0; }
    void LogHook(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rechnova::fuzz::FuzzFolders folders;
    static bool installed = (SetPrinterDirectory(std::make_unique<FixedPrinters>()), true);
    (void)installed;
    const std::string file = folders.root() + "/in/form.vpd";
    rechnova::fuzz::WriteFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
    const std::wstring profile = rechnova::sys::FromUtf8(file);

    ProfileHost host;
    PrinterSetup setup;
    host.ReadWritePrinterSetup(&setup, profile, true);
    host.ReadWriteMiscellaneous(profile, true);
    std::vector<AdjustmentRecord> records;
    if (host.ReadWriteAdjustments(&records, profile, true)) {
        // Written back as the adjustment dialog does, and read again: what a write reported
        // as done reads back, the same objects in the same order with the same shifts.
        const bool written = host.ReadWriteAdjustments(&records, profile, false);
        std::vector<AdjustmentRecord> again;
        const bool read = written && host.ReadWriteAdjustments(&again, profile, true);
        bool same = !written || (read && again.size() == records.size());
        if (!written) again = records;
        for (size_t i = 0; same && i < records.size(); ++i)
            same = again[i].name == records[i].name && again[i].horizontal == records[i].horizontal &&
                   again[i].vertical == records[i].vertical;
        if (!same) {
            for (size_t i = 0; i < std::max(records.size(), again.size()); ++i) {
                auto show = [](const std::vector<AdjustmentRecord>& list, size_t at) {
                    return at < list.size() ? rechnova::sys::ToUtf8(list[at].name) + "=" +
                                                  std::to_string(list[at].horizontal) + "," +
                                                  std::to_string(list[at].vertical)
                                            : std::string("-");
                };
                std::fprintf(stderr, "[%s] | [%s]\n", show(records, i).c_str(), show(again, i).c_str());
            }
            rechnova::fuzz::Check(false, "the adjustments written back read as others");
        }
    }
    return 0;
}
