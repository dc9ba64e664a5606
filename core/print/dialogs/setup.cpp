// Page setup (GtkPageSetupUnixDialog) and print setup (GtkPrintUnixDialog)
// on the host's printer setup record: preset from the record, read back after
// OK. Lengths of the record are twips.
#include "gtkdialogs.h"

#include "print/printprofile.h"

#include <gtkmm.h>
#include <gtkmm/pagesetupunixdialog.h>
#include <gtkmm/printunixdialog.h>

#include <cmath>

namespace rechnova::print::dialogs {

namespace {

// RunSetupDialogs turns the record into GTK objects with SettingsOf and PageOf, runs one of two
// modal dialogs and, on OK, writes the choice back into the same record through ReadPage and, for
// the print setup, ReadSettings. GTK takes the margins in millimetres, so twips are divided by
// 1440 / 25.4: 1440 twips give 25.4 mm. Any other response leaves the record as it was.
double Millimetres(int32_t twips) { return twips / 56.69291338582677; }

// Values outside the record's known codes fall back to a plain default: copies below 1 become 1, a
// collate other than 1 is off, a duplex other than 2 or 3 is one-sided.
Glib::RefPtr<Gtk::PrintSettings> SettingsOf(const PrinterSetup& setup) {
    auto settings = Gtk::PrintSettings::create();
    // With no name stored, no printer is asked for and the preselection is left to GTK.
    if (!setup.printerName.empty()) settings->set_printer(Utf8(setup.printerName));
    settings->set_n_copies(std::max(1, setup.copies));
    settings->set_collate(setup.collate == 1);
    settings->set_duplex(setup.duplex == 2   ? Gtk::PRINT_DUPLEX_HORIZONTAL
                         : setup.duplex == 3 ? Gtk::PRINT_DUPLEX_VERTICAL
                                             : Gtk::PRINT_DUPLEX_SIMPLEX);
    settings->set_scale(EffectiveScale(setup.printScale));
    settings->set_orientation(setup.orientation == 1 ? Gtk::PAGE_ORIENTATION_LANDSCAPE : Gtk::PAGE_ORIENTATION_PORTRAIT);
    return settings;
}

Glib::RefPtr<Gtk::PageSetup> PageOf(const PrinterSetup& setup) {
    auto page = Gtk::PageSetup::create();
    page->set_orientation(setup.orientation == 1 ? Gtk::PAGE_ORIENTATION_LANDSCAPE : Gtk::PAGE_ORIENTATION_PORTRAIT);
    page->set_paper_size(Gtk::PaperSize(MediaName(setup.pageSize)));
    page->set_left_margin(Millimetres(setup.marginLeft), Gtk::UNIT_MM);
    page->set_right_margin(Millimetres(setup.marginRight), Gtk::UNIT_MM);
    page->set_top_margin(Millimetres(setup.marginTop), Gtk::UNIT_MM);
    page->set_bottom_margin(Millimetres(setup.marginBottom), Gtk::UNIT_MM);
    return page;
}

// Orientation is taken from here alone; ReadSettings does not read it, though SettingsOf presets
// it too.
void ReadPage(const Glib::RefPtr<Gtk::PageSetup>& page, PrinterSetup* setup) {
    setup->orientation = page->get_orientation() == Gtk::PAGE_ORIENTATION_LANDSCAPE ? 1 : 0;
    Gtk::PaperSize paper = page->get_paper_size();
    int32_t code = PaperCodeOfMedia(paper.get_name().raw());
    // A paper without a code keeps the old pageSize, while the height and width below still take
    // the new paper's lengths.
    if (code) setup->pageSize = code;
    // Paper lengths come as tenths and margins as hundredths of a millimetre, as printers report them.
    auto tenths = [](double mm) { return TenthMmToTwips(ClampTo32(std::lround(mm * 10))); };
    // Rounds to whole hundredths first, then cuts to whole twips: 10 mm gives 1000, then 566.93,
    // stored as 566.
    auto hundredths = [](double mm) { return ClampTo32(std::trunc(std::lround(mm * 100) * 0.5669291338582677)); };
    // A Gtk::PaperSize knows no orientation, so landscape A4 is still stored with 297 mm as its
    // height and 210 mm as its width.
    setup->pageHeight = tenths(paper.get_height(Gtk::UNIT_MM));
    setup->pageWidth = tenths(paper.get_width(Gtk::UNIT_MM));
    setup->marginLeft = hundredths(page->get_left_margin(Gtk::UNIT_MM));
    setup->marginRight = hundredths(page->get_right_margin(Gtk::UNIT_MM));
    setup->marginTop = hundredths(page->get_top_margin(Gtk::UNIT_MM));
    setup->marginBottom = hundredths(page->get_bottom_margin(Gtk::UNIT_MM));
}

void ReadSettings(const Glib::RefPtr<Gtk::PrintSettings>& settings, PrinterSetup* setup) {
    // A setting the printer does not offer stays as it was.
    using Keys = Gtk::PrintSettings::Keys;
    // The key is tested first because the getter answers with a default for a missing key, which
    // would overwrite the stored value.
    if (settings->has_key(Keys::NUM_COPIES)) setup->copies = std::clamp(settings->get_n_copies(), 1, 32767);
    if (settings->has_key(Keys::COLLATE)) setup->collate = settings->get_collate() ? 1 : 2;
    if (settings->has_key(Keys::DUPLEX)) {
        switch (settings->get_duplex()) {
            case Gtk::PRINT_DUPLEX_HORIZONTAL: setup->duplex = 2; break;
            case Gtk::PRINT_DUPLEX_VERTICAL: setup->duplex = 3; break;
            default: setup->duplex = 1; break;
        }
    }
    if (settings->has_key(Keys::SCALE))
        setup->printScale = std::clamp(int(std::lround(settings->get_scale())), 1, 32767);
}

}  // namespace

// Returns true on every path; whether the user confirmed is told only by *cancelled.
bool RunSetupDialogs(CViewProBase& host, PrinterSetup* setup, bool* cancelled) {
    *cancelled = false;
    if (host.SetupKind() == 0) {
        Gtk::PageSetupUnixDialog dialog("Page Setup");
        dialog.set_name("setup.page");
        dialog.set_page_setup(PageOf(*setup));
        dialog.set_print_settings(SettingsOf(*setup));
        if (dialog.run() != Gtk::RESPONSE_OK) {
            *cancelled = true;
            return true;
        }
        // Only the page is read back here, so printer, copies, collation, duplex and scale keep
        // their values.
        ReadPage(dialog.get_page_setup(), setup);
        return true;
    }
    Gtk::PrintUnixDialog dialog("Print Setup");
    dialog.set_name("setup.print");
    dialog.set_settings(SettingsOf(*setup));
    dialog.set_page_setup(PageOf(*setup));
    // Puts paper and orientation into this dialog, so that ReadPage gets what the user picked
    // there.
    dialog.set_embed_page_setup(true);
    // These are offered even if the printer cannot do them itself; duplex is not listed and
    // depends on the printer.
    dialog.set_manual_capabilities(Gtk::PRINT_CAPABILITY_COPIES | Gtk::PRINT_CAPABILITY_COLLATE |
                                   Gtk::PRINT_CAPABILITY_SCALE);
    // A setup, not a print: the choice is stored.
    if (auto* ok = dynamic_cast<Gtk::Button*>(dialog.get_widget_for_response(Gtk::RESPONSE_OK))) ok->set_label("_OK");
    if (dialog.run() != Gtk::RESPONSE_OK) {
        *cancelled = true;
        return true;
    }
    // Without a selected printer the stored name stays.
    if (Glib::RefPtr<Gtk::Printer> printer = dialog.get_selected_printer()) setup->printerName = Wide(printer->get_name());
    ReadSettings(dialog.get_settings(), setup);
    ReadPage(dialog.get_page_setup(), setup);
    return true;
}

}  // namespace rechnova::print::dialogs
