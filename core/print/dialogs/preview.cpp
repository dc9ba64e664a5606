// The preview: the host's document page by page with a zoom, printing a page
// range, and the end by accept (1), postpone (0) or quit (-1).
#include "gtkdialogs.h"

#include <gtkmm.h>

#include <cstdlib>
#include <unistd.h>

namespace rechnova::print::dialogs {

namespace {

// Captions by language (1 German and any other, 2 French, 3 Italian).
struct Captions {
    const char *page, *refresh, *print, *quit, *postpone, *close, *accept;
};
const Captions& CaptionsFor(int32_t language) {
    static const Captions kGerman{"Seite", "Aktualisieren", "Drucken", "Abbrechen", "Übergehen", "Schliessen", "Akzeptieren"};
    static const Captions kFrench{"Page", "Actualiser", "Imprimer", "Annuler", "Négliger", "Fermer", "Accepter"};
    static const Captions kItalian{"Pagina", "Attualizza", "Stampa", "Annulla", "Trascurare", "Chiudi", "Accettare"};
    return language == 2 ? kFrench : language == 3 ? kItalian : kGerman;
}

// A whole number in the text within [low, high]; false otherwise.
bool ReadNumber(const Glib::ustring& text, int low, int high, int* value) {
    const std::string s = text.raw();
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol skips leading blanks and stops at the first character that is no digit, so " 12" is
    // taken while "12a" and "12 " are refused. A number too large for long comes back as its limit
    // and fails the range test. *value is written only on success.
    long number = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || number < low || number > high) return false;
    *value = int(number);
    return true;
}

// Keeps no page state of its own: page, zoom and print range live in the host, and the edits are
// refilled from it by ShowEdits. A user action checks its input, passes it to the host, and then
// ShowImage has the page written to a temporary PNG and loads it. The buttons only set m_result,
// which Run answers once the dialog has ended.
class PreviewDialog : public Gtk::Dialog {
public:
    explicit PreviewDialog(CViewProBase& host) : Gtk::Dialog("Preview V450"), m_host(host) {
        set_name("preview");
        set_default_size(980, 760);
        const Captions& captions = CaptionsFor(host.Language());
        const int32_t mode = host.PreviewMode();

        Name(m_prev, "preview.prev");
        Name(m_next, "preview.next");
        Name(m_page, "preview.page");
        Name(m_count, "preview.count");
        Name(m_zoom, "preview.zoom");
        Name(m_refresh, "preview.refresh");
        Name(m_print, "preview.print");
        Name(m_from, "preview.from");
        Name(m_to, "preview.to");
        Name(m_quit, "preview.quit");
        Name(m_postpone, "preview.postpone");
        Name(m_close, "preview.accept");
        Name(m_image, "preview.image");
        Name(m_status, "preview.status");

        m_pageLabel.set_text(captions.page);
        m_refresh.set_label(captions.refresh);
        m_print.set_label(captions.print);
        m_quit.set_label(captions.quit);
        m_postpone.set_label(captions.postpone);
        // The same button accepts in modes 1 and 2 and merely closes in the others, hence the two
        // captions.
        m_close.set_label(mode == 1 || mode == 2 ? captions.accept : captions.close);
        m_page.set_width_chars(4);
        m_from.set_width_chars(4);
        m_to.set_width_chars(4);
        for (const char* zoom : {"100", "75", "50", "25"}) m_zoom.append(zoom);
        m_zoom.get_entry()->set_width_chars(5);

        for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&m_prev, &m_next, &m_pageLabel, &m_page, &m_slash,
                                                                  &m_count, &m_zoomLabel, &m_zoom, &m_refresh, &m_print,
                                                                  &m_from, &m_dash, &m_to})
            m_bar.pack_start(*w, Gtk::PACK_SHRINK);
        for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&m_close, &m_postpone, &m_quit})
            m_bar.pack_end(*w, Gtk::PACK_SHRINK);
        m_bar.set_spacing(6);
        m_bar.set_border_width(6);
        m_scroll.add(m_image);
        m_scroll.set_vexpand(true);
        m_status.set_xalign(0);
        m_status.set_selectable(true);
        get_content_area()->pack_start(m_bar, Gtk::PACK_SHRINK);
        get_content_area()->pack_start(m_scroll, Gtk::PACK_EXPAND_WIDGET);
        get_content_area()->pack_start(m_status, Gtk::PACK_SHRINK);
        // Must come before the visibility is set below, as it would show the hidden buttons again.
        show_all_children();

        // Mode 1 adds "Postpone", mode 2 "Postpone" and "Quit"; in mode 0 the result is postpone
        // unless the user prints.
        m_postpone.set_visible(mode == 1 || mode == 2);
        m_quit.set_visible(mode == 2);
        m_result = mode == 1 || mode == 2 ? 1 : 0;
        // Comes after the mode's settings, so Quit is hidden even in mode 2 when printing is not
        // allowed.
        if (!host.PrintAllowed()) {
            for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&m_print, &m_quit, &m_from, &m_dash, &m_to})
                w->hide();
        }

        m_prev.signal_clicked().connect([this] { Step(-1); });
        m_next.signal_clicked().connect([this] { Step(1); });
        m_refresh.signal_clicked().connect([this] { Update(true); });
        // Typing into the entry also signals a change, but with no active row (-1). Only a pick
        // from the list redraws here; a typed zoom waits for Enter. The same test keeps the
        // set_text in ShowEdits from starting another update.
        m_zoom.signal_changed().connect([this] {
            if (m_zoom.get_active_row_number() >= 0) Update(true);
        });
        m_page.signal_activate().connect([this] { Update(false); });
        // The false answer lets the entry finish its own focus handling.
        m_page.signal_focus_out_event().connect([this](GdkEventFocus*) { Update(false); return false; });
        m_zoom.get_entry()->signal_activate().connect([this] { Update(false); });
        m_print.signal_clicked().connect([this] { OnPrint(); });
        m_postpone.signal_clicked().connect([this] { m_result = 0; response(Gtk::RESPONSE_OK); });
        m_quit.signal_clicked().connect([this] { m_result = -1; response(Gtk::RESPONSE_OK); });
        // Leaves m_result alone: 1 in modes 1 and 2, otherwise 0, or 1 once the user has printed.
        // Closing the window itself ends with the same value, since Run ignores the response code.
        m_close.signal_clicked().connect([this] { response(Gtk::RESPONSE_OK); });
        // Connected ahead of the default handling, so Page Up and Page Down turn pages instead of
        // scrolling the image. They are consumed even on the first and last page, where Step does
        // nothing.
        signal_key_press_event().connect(
            [this](GdkEventKey* key) {
                if (key->keyval == GDK_KEY_Page_Down) Step(1);
                else if (key->keyval == GDK_KEY_Page_Up) Step(-1);
                else return false;
                return true;
            },
            false);

        // The temporary folder as it is now (GLib keeps the first one it saw).
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/rechnova-preview-XXXXXX.png";
        // Creates the file under a unique name, replacing the six X; the 4 is the length of
        // ".png", which stays in place. Only the name is needed, so the descriptor is closed. On
        // failure m_pngFile stays empty and no page image is shown.
        int fd = mkstemps(tmpl.data(), 4);
        if (fd >= 0) {
            ::close(fd);
            m_pngFile = tmpl;
        }
    }
    ~PreviewDialog() override {
        if (!m_pngFile.empty()) unlink(m_pngFile.c_str());
    }

    // The host must build the preview first, because the edits and the image are read from it. A
    // negative page count means there are no pages to show; the host's status text then appears
    // below and the page fields show "?".
    int Run() {
        m_host.BuildPreview();
        if (m_host.PageCount() < 0) m_status.set_text(Utf8(m_host.PreviewStatusText()));
        ShowEdits();
        ShowImage();
        maximize();
        run();
        return m_result;
    }

private:
    static void Name(Gtk::Widget& widget, const char* name) { widget.set_name(name); }

    void ShowEdits() {
        const int count = m_host.PageCount();
        m_page.set_text(count < 0 ? "?" : std::to_string(m_host.ShownPage()));
        m_count.set_text(count < 0 ? "?" : std::to_string(count));
        m_zoom.get_entry()->set_text(std::to_string(m_host.ZoomPercent()));
        m_from.set_text(std::to_string(m_host.RangeFrom()));
        m_to.set_text(std::to_string(m_host.RangeTo()));
    }

    void ShowImage() {
        if (m_host.PageCount() <= 0 || m_pngFile.empty()) {
            m_image.clear();
            return;
        }
        // Multiplied before dividing to keep the whole-number result: 75 percent gives 7200 / 100
        // = 72 dpi. Very small zooms are raised to 8, as 5 percent would give 4.
        const int dpi = std::max(8, 96 * m_host.ZoomPercent() / 100);
        if (!m_host.SavePagePng(Wide(m_pngFile), m_host.ShownPage(), dpi)) {
            // The failure paths clear the image, so that the previous page does not stay under a
            // new page number.
            m_image.clear();
            return;
        }
        try {
            m_image.set(Gdk::Pixbuf::create_from_file(m_pngFile));
        } catch (const Glib::Error&) {
            m_image.clear();
        }
    }

    // A step past either end is ignored: from page 1 a delta of -1 gives 0, below the first page.
    void Step(int delta) {
        const int count = m_host.PageCount(), page = m_host.ShownPage() + delta;
        if (count <= 0 || page < 1 || page > count) return;
        m_host.ShowPage(page, m_host.ZoomPercent());
        ShowEdits();
        ShowImage();
    }

    // Page and zoom from the edits; shown when valid and changed (or always when forced).
    void Update(bool force) {
        const int count = m_host.PageCount();
        int page = m_host.ShownPage(), zoom = m_host.ZoomPercent();
        bool pageOk = count > 0 && ReadNumber(m_page.get_text(), 1, count, &page);
        bool zoomOk = ReadNumber(m_zoom.get_entry()->get_text(), 1, 32767, &zoom);
        if (!pageOk) page = m_host.ShownPage();
        if (!zoomOk) zoom = m_host.ZoomPercent();
        // With page 3 of 5 shown, a typed 9 is refused and the page stays 3, so an unforced call
        // does not render again.
        if (count > 0 && (force || page != m_host.ShownPage() || zoom != m_host.ZoomPercent())) {
            m_host.ShowPage(page, zoom);
            ShowImage();
        }
        // Runs even when nothing was shown anew, so refused text is replaced by the host's current
        // values.
        ShowEdits();
    }

    void OnPrint() {
        const int count = m_host.PageCount();
        int from = 0, to = 0;
        // Both ends must lie within 1 and the page count; otherwise nothing is printed and the
        // typed text stays.
        if (count <= 0 || !ReadNumber(m_from.get_text(), 1, count, &from) || !ReadNumber(m_to.get_text(), 1, count, &to))
            return;
        m_host.PrintDocument(L"DlgPrinter", from, to, 1, true);
        // Printing counts as accepting, also in mode 0, where the result started as 0. A later
        // click on Postpone or Quit still replaces it.
        m_result = 1;
        m_host.SetRange(int16_t(from), int16_t(to));
        ShowEdits();
    }

    CViewProBase& m_host;
    int m_result = 1;
    // One file, overwritten for each page shown and deleted by the destructor; empty when it could
    // not be created.
    std::string m_pngFile;
    Gtk::Box m_bar{Gtk::ORIENTATION_HORIZONTAL};
    Gtk::Button m_prev{"<"}, m_next{">"}, m_refresh, m_print, m_quit, m_postpone, m_close;
    Gtk::Label m_pageLabel, m_slash{"/"}, m_count, m_zoomLabel{"Zoom %"}, m_dash{"-"}, m_status;
    Gtk::Entry m_page, m_from, m_to;
    // The true gives the box an entry for free zoom values; get_entry, used throughout the class,
    // depends on it.
    Gtk::ComboBoxText m_zoom{true};
    Gtk::ScrolledWindow m_scroll;
    Gtk::Image m_image;
};

}  // namespace

// Returns when the user ends the dialog; the temporary file goes with the local object.
int RunPreviewDialog(CViewProBase& host) {
    PreviewDialog dialog(host);
    return dialog.Run();
}

}  // namespace rechnova::print::dialogs
