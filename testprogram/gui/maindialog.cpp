// The GTK main window.
#include "gui/maindialog.h"

#include <rechnova/textconv.h>

namespace rechnova::testprog::gui {

namespace {

// The layout is kept in the dialog units of the original window: 283 x 325
// units, 1.7 pixels each way, with a 9-point font so that the captions fit
// as they did.
constexpr double kUnitX = 1.7;
constexpr double kUnitY = 1.7;

// Glib::ustring holds UTF-8, so each wide text from the model passes through here before a widget
// shows it.
Glib::ustring U(const std::wstring& text) { return Glib::ustring(Utf8FromWide(text)); }

}  // namespace

// The model gets this window as its DialogUi before the controls exist, because m_model is the
// first member declared. It must not call back into the window until the constructor body runs,
// and Initialize is called there only after the controls are placed and connected.
MainDialog::MainDialog() : m_model(*this) {
    set_title("GeneralInvoiceRequest test utility");
    set_resizable(false);
    // The products are cut to whole pixels: 283 units give 481 and 325 units give 552.
    set_default_size(int(283 * kUnitX), int(325 * kUnitY));

    // The About entry that the system menu held: the header bar's menu.
    m_header.set_show_close_button(true);
    m_header.set_title("GeneralInvoiceRequest test utility");
    m_menu.append(m_aboutItem);
    // The popup menu is not a child of the window, so the show_all further down does not reach it;
    // without this call the About entry would stay invisible.
    m_menu.show_all();
    m_menuButton.set_popup(m_menu);
    m_header.pack_end(m_menuButton);
    set_titlebar(m_header);
    m_aboutItem.signal_activate().connect([this] { ShowAbout(); });

    // The frames are siblings of the controls, not their containers. All coordinates therefore
    // count from the window's top left corner, and the frames go in first so that the controls are
    // drawn over them.
    Place(m_installGroup, 4, 0, 272, 36);
    Place(m_coreGroup, 4, 37, 272, 36);
    Place(m_dataGroup, 4, 74, 272, 108);
    Place(m_printGroup, 4, 183, 272, 118);
    Place(m_runTest, 12, 15, 58, 14);
    Place(m_status, 77, 15, 191, 14);
    Place(m_backend, 12, 52, 256, 14);
    Place(m_versionLabel, 17, 86, 189, 10);
    Place(m_version, 12, 97, 256, 14);
    Place(m_dataLabel, 17, 118, 189, 10);
    Place(m_data, 12, 130, 256, 14);
    Place(m_xml, 12, 158, 58, 14);
    Place(m_pdf, 86, 158, 58, 14);
    Place(m_signature, 204, 154, 60, 10);
    Place(m_encryption, 204, 166, 59, 10);
    Place(m_templatesLabel, 15, 198, 160, 10);
    Place(m_templates, 12, 210, 256, 14);
    Place(m_folder, 12, 229, 232, 14);
    Place(m_browse, 252, 229, 16, 14);
    Place(m_preview, 12, 251, 58, 14);
    Place(m_setup, 86, 251, 58, 14);
    Place(m_adjust, 165, 251, 58, 14);
    Place(m_printer, 12, 277, 58, 14);
    Place(m_language, 85, 278, 183, 14);
    Place(m_quit, 217, 306, 58, 14);
    // The provider applies to the whole screen, so the message boxes and choosers of this program
    // get the same font and padding. A size request is only a minimum: without the zero min-height
    // a theme could make the buttons taller than their 14 units.
    auto css = Gtk::CssProvider::create();
    css->load_from_data("* { font-size: 9pt; } button { padding: 0 4px; min-height: 0; }");
    Gtk::StyleContext::add_provider_for_screen(get_screen(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    for (Gtk::Label* label : {&m_versionLabel, &m_dataLabel, &m_templatesLabel}) label->set_xalign(0.0f);
    // The combo boxes follow the dialog's enabling alone, also while empty.
    for (Gtk::ComboBoxText* combo : {&m_backend, &m_version, &m_data, &m_templates, &m_language})
        combo->set_button_sensitivity(Gtk::SENSITIVITY_ON);
    m_status.set_sensitive(false);
    m_status.set_editable(false);
    m_folder.set_editable(false);
    // The position in this list is the index exchanged with the model, german being 0, so the
    // order must match the model's. The list is filled once; Refresh only moves its selection.
    for (const char* language : {"german", "french", "italian"}) m_language.append(language);
    add(m_fixed);

    m_runTest.signal_clicked().connect([this] { m_model.OnRunTest(); Refresh(); });
    m_xml.signal_clicked().connect([this] { m_model.OnXml(); Refresh(); });
    m_pdf.signal_clicked().connect([this] { m_model.OnPrintPdf(); Refresh(); });
    m_preview.signal_clicked().connect([this] { m_model.OnPrintPreview(); Refresh(); });
    m_printer.signal_clicked().connect([this] { m_model.OnPrintToPrinter(); Refresh(); });
    m_setup.signal_clicked().connect([this] { m_model.OnPrintSetup(); Refresh(); });
    m_adjust.signal_clicked().connect([this] { m_model.OnPrintAdjust(); Refresh(); });
    m_browse.signal_clicked().connect([this] { m_model.OnBrowseTemplateFolder(); Refresh(); });
    // The application's run call returns when the window is hidden, which ends the program.
    m_quit.signal_clicked().connect([this] { hide(); });
    // Refilling a combo box emits the same signal as a user's choice. The m_refreshing test keeps
    // those signals from reaching the model as selections, and the nested Refresh returns at once.
    m_backend.signal_changed().connect([this] {
        if (!m_refreshing) m_model.OnSelchangeBackend(m_backend.get_active_row_number());
        Refresh();
    });
    m_data.signal_changed().connect([this] {
        if (!m_refreshing) m_model.OnSelchangeData(m_data.get_active_row_number());
        Refresh();
    });
    // This choice, like the template and the language, is only passed on; the other controls are
    // not redrawn after it.
    m_version.signal_changed().connect([this] {
        if (!m_refreshing) m_model.SelectVersionHandling(m_version.get_active_row_number());
    });
    m_templates.signal_changed().connect([this] {
        if (!m_refreshing) m_model.SelectTemplate(m_templates.get_active_row_number());
    });
    m_language.signal_changed().connect([this] {
        if (!m_refreshing) m_model.SelectLanguage(m_language.get_active_row_number());
    });

    // Refresh has to follow show_all, which would otherwise bring back the controls that Refresh
    // hides.
    m_model.Initialize();
    show_all();
    Refresh();
}

MainDialog::~MainDialog() = default;

// Position and size are cut to whole pixels separately: Run Test at 12, 15 with 58 x 14 units
// lands at 20, 25 with 98 x 23 pixels.
void MainDialog::Place(Gtk::Widget& widget, int x, int y, int w, int h) {
    widget.set_size_request(int(w * kUnitX), int(h * kUnitY));
    m_fixed.put(widget, int(x * kUnitX), int(y * kUnitY));
}

// Call it only while m_refreshing is set, since clearing and selecting can emit the changed
// signal. An index of -1 leaves the box without a selection.
void MainDialog::Fill(Gtk::ComboBoxText& combo, const std::vector<std::wstring>& entries, int index) {
    combo.remove_all();
    for (const std::wstring& e : entries) combo.append(U(e));
    combo.set_active(index);
}

void MainDialog::Refresh() {
    if (m_refreshing) return;
    m_refreshing = true;
    Fill(m_backend, m_model.BackendLabels(), m_model.BackendIndex());
    Fill(m_version, m_model.VersionHandlingEntries(), m_model.VersionHandlingIndex());
    Fill(m_data, m_model.DataEntries(), m_model.DataIndex());
    Fill(m_templates, m_model.TemplateEntries(), m_model.TemplateIndex());
    m_language.set_active(m_model.LanguageIndex());
    m_status.set_text(U(m_model.StatusText()));
    m_folder.set_text(m_model.TemplateFolder());

    const ControlState& c = m_model.Controls();
    // Both check boxes stay hidden and disabled whatever the model's state is.
    m_signature.hide();
    m_encryption.hide();
    m_signature.set_sensitive(false);
    m_encryption.set_sensitive(false);
    m_pdf.set_visible(c.pdfShown);
    // The PDF button follows pdfShown alone and is left out of the workingEnabled list below.
    m_pdf.set_sensitive(c.pdfShown);
    m_versionLabel.set_visible(c.versionHandlingShown);
    m_version.set_visible(c.versionHandlingShown);
    // Run Test and Quit are not in the list, so they stay usable while the working controls are
    // disabled. The list type is spelled out because the pointers have different types and could
    // not be deduced.
    for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&m_backend, &m_version, &m_data, &m_language, &m_templates,
                                                              &m_xml, &m_browse, &m_preview, &m_setup, &m_adjust,
                                                              &m_printer})
        w->set_sensitive(c.workingEnabled);
    m_refreshing = false;
}

void MainDialog::MessageBox(const std::wstring& text, const std::wstring& caption) {
    // A scripted run gets only the text, without the caption, and no nested event loop starts. The
    // list belongs to the caller and must outlive its use here.
    if (m_collected) {
        m_collected->push_back(text);
        return;
    }
    // Markup is off, so characters such as < and & in the text appear literally. The call to run
    // blocks until the box is closed.
    Gtk::MessageDialog box(*this, U(text), false, Gtk::MESSAGE_OTHER, Gtk::BUTTONS_OK, true);
    box.set_title(caption.empty() ? "RechnovaTest" : U(caption));
    box.run();
}

void MainDialog::Beep() {
    // There is no GDK window before the widget is realized, so an early beep does nothing.
    if (auto w = get_window()) w->beep();
}

// Pending events are processed before returning so that the new cursor appears before long work
// blocks the loop. Handlers of waiting events can therefore run inside this call.
void MainDialog::WaitCursor(bool on) {
    auto w = get_window();
    if (!w) return;
    w->set_cursor(on ? Gdk::Cursor::create(get_display(), "wait") : Glib::RefPtr<Gdk::Cursor>());
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

std::optional<std::string> MainDialog::ChooseFile(const std::string& title,
                                                  const std::vector<std::pair<std::string, std::string>>& filters,
                                                  const std::string& startFolder) {
    Gtk::FileChooserDialog chooser(*this, title, Gtk::FILE_CHOOSER_ACTION_OPEN);
    chooser.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
    chooser.add_button("_Open", Gtk::RESPONSE_OK);
    // Each filter takes one glob pattern, shown under its name.
    for (const auto& [name, pattern] : filters) {
        auto filter = Gtk::FileFilter::create();
        filter->set_name(name);
        filter->add_pattern(pattern);
        chooser.add_filter(filter);
    }
    if (!startFolder.empty()) chooser.set_current_folder(startFolder);
    // Closing the chooser by any way other than Open counts as cancelled.
    if (chooser.run() != Gtk::RESPONSE_OK) return std::nullopt;
    return chooser.get_filename();
}

void MainDialog::ShowAbout() {
    Gtk::Dialog about("Info über RechnovaTest", *this, true);
    Gtk::Box* area = about.get_content_area();
    Gtk::Image icon;
    icon.set_from_icon_name("document-properties", Gtk::ICON_SIZE_DIALOG);
    Gtk::Label first("RechnovaTest Version 1.0", Gtk::ALIGN_START);
    first.set_use_underline(false);
    Gtk::Label second("Test program of the Rechnova 4.50 engine", Gtk::ALIGN_START);
    Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 12);
    Gtk::Box texts(Gtk::ORIENTATION_VERTICAL, 6);
    texts.pack_start(first);
    texts.pack_start(second);
    row.pack_start(icon, Gtk::PACK_SHRINK);
    row.pack_start(texts);
    row.set_border_width(12);
    area->pack_start(row);
    about.add_button("OK", Gtk::RESPONSE_OK)->grab_default();
    // The labels and the icon are not visible until shown, and run would not show the contents by
    // itself.
    about.show_all();
    about.run();
}

}  // namespace rechnova::testprog::gui
