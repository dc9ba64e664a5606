// The dialogs object handed to the host, GTK's start and the form chooser.
#include "gtkdialogs.h"

#include <gtkmm.h>

#include <clocale>
#include <string>

namespace rechnova::print::dialogs {

// Converts between the host's wide strings and GTK's UTF-8, and gives the host one object through
// which it opens the dialogs. The exported factory starts GTK on its first call and then hands out
// the same object, or null when GTK did not start. The form chooser and the progress window are
// built here; preview, adjustment and setup are passed on to their own functions. Only the
// progress window is kept between calls.
std::string Utf8(const std::wstring& text) {
    static_assert(sizeof(wchar_t) == sizeof(gunichar), "wide characters are UCS-4");
    // GLib answers null when it cannot convert the text; the result is then an empty string, and
    // g_free accepts the null.
    gchar* utf8 = g_ucs4_to_utf8(reinterpret_cast<const gunichar*>(text.data()), glong(text.size()), nullptr, nullptr,
                                 nullptr);
    std::string out = utf8 ? utf8 : "";
    g_free(utf8);
    return out;
}

// The text must be valid UTF-8, as the fast conversion does not check it. The count is in
// characters: "é" has two bytes and gives one wide character.
std::wstring Wide(const Glib::ustring& text) {
    glong count = 0;
    gunichar* ucs4 = g_utf8_to_ucs4_fast(text.c_str(), -1, &count);
    std::wstring out(ucs4, ucs4 + count);
    g_free(ucs4);
    return out;
}

namespace {

class GtkReportDialogs : public ReportDialogs {
public:
    // *chosen is written only on a choice and *cancelled only without one, so the caller must set
    // *cancelled to false beforehand.
    bool ChooseForm(CViewProBase&, const std::wstring& startPath, const std::wstring& extension, std::wstring* chosen,
                    bool* cancelled) override {
        Gtk::FileChooserDialog dialog("", Gtk::FILE_CHOOSER_ACTION_OPEN);
        dialog.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
        dialog.add_button("_Open", Gtk::RESPONSE_OK);
        auto filter = Gtk::FileFilter::create();
        filter->set_name("ViewPro Document");
        // The extension is expected without its dot: "abc" becomes "*.abc".
        filter->add_pattern("*." + Utf8(extension));
        dialog.add_filter(filter);
        if (!startPath.empty()) dialog.set_filename(Utf8(startPath));
        if (dialog.run() != Gtk::RESPONSE_OK) {
            *cancelled = true;
            return true;
        }
        *chosen = Wide(dialog.get_filename());
        return true;
    }
    // The user's decision reaches the host through SetPreviewResult; the 1 returned does not
    // depend on it.
    int RunPreview(CViewProBase& host) override {
        host.SetPreviewResult(RunPreviewDialog(host));
        return 1;
    }
    bool EditAdjustments(CViewProBase&, const std::vector<std::wstring>& names, std::vector<AdjustmentRecord>* records,
                         bool* cancelled) override {
        return RunAdjustmentDialog(names, records, cancelled);
    }
    bool RunSetup(CViewProBase& host, PrinterSetup* setup, bool, bool* cancelled) override {
        return RunSetupDialogs(host, setup, cancelled);
    }
    void AppendProgress(const std::wstring& text) override {
        if (!m_progress) {
            // One window for the process, kept until it ends.
            m_progress = new Gtk::Window();
            m_progress->set_name("progress");
            m_progress->set_title("Printing Document");
            m_progress->set_default_size(360, 140);
            m_progressText = Gtk::manage(new Gtk::TextView());
            m_progressText->set_name("progress.text");
            m_progressText->set_editable(false);
            m_progress->add(*m_progressText);
            m_progress->show_all_children();
        }
        auto buffer = m_progressText->get_buffer();
        // The old lines stay in the buffer after CloseProgress and are dropped only here, when the
        // next text opens a new run.
        if (m_progressClosed) buffer->set_text("");
        m_progressClosed = false;
        buffer->insert(buffer->end(), Utf8(text) + "\r\n");
        m_progress->present();
        // Drawn now: the step that follows keeps the loop busy.
        while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    }
    void CloseProgress() override {
        if (!m_progress) return;
        // Hidden rather than destroyed, so that AppendProgress can show it again. The pending
        // events are handled at once so that it disappears without waiting for a main loop.
        m_progress->hide();
        m_progressClosed = true;
        while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    }

private:
    Gtk::Window* m_progress = nullptr;
    Gtk::TextView* m_progressText = nullptr;
    bool m_progressClosed = false;
};

}  // namespace

}  // namespace rechnova::print::dialogs

extern "C" __attribute__((visibility("default"))) rechnova::print::ReportDialogs* RechnovaCreateReportDialogs() {
    // Gtk would put the environment's locale in force for the whole process as it starts; the
    // client's global locale is its own (the core neither reads nor changes it).
    static bool started = [] {
        gtk_disable_setlocale();
        // Unlike gtk_init, this answers false instead of ending the process when there is no
        // display. The static keeps the answer, so a failed start is not tried again.
        return bool(gtk_init_check(nullptr, nullptr));
    }();
    if (!started) return nullptr;
    // GTK was started through its C function, so gtkmm's wrapper types must be set up separately
    // before the first gtkmm call below.
    Gtk::Main::init_gtkmm_internals();
    // Only the system's print queues: no print-to-file in the print setup.
    Gtk::Settings::get_default()->property_gtk_print_backends() = "cups";
    static rechnova::print::dialogs::GtkReportDialogs dialogs;
    return &dialogs;
}
