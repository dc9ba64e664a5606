// The dialogs under a virtual display (run through xvfb-run), driven by a
// script on GTK's loop: the preview shows page 1 of a document (screenshot and
// pixel checks), pages on, prints a range on a CUPS queue of the test's own and
// ends with accept (1) or quit (-1); the object adjustment writes its
// millimetre shifts into the profile after OK and nothing after a refused
// value; the print setup writes the chosen printer and copies into the
// profile. Screenshots go to the test's folder (RECHNOVA_SCREENSHOT_DIR keeps
// them elsewhere for review; the reviewed ones are data/*.png).
#include "coretest.h"
#include "cupsscheduler.h"

#include "print/printprofile.h"

#include <rechnova/ini.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/servicetable.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <cstring>
#include <functional>
#include <regex>
#include <tuple>

namespace {

using rechnova::test::CupsScheduler;
using rechnova::test::ReadFileText;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::TableFiller;
using rechnova::test::WriteFileText;

std::wstring W(const std::string& s) { return rechnova::sys::FromUtf8(s); }

GtkWidget* FindIn(GtkWidget* widget, const char* name) {
    if (std::strcmp(gtk_widget_get_name(widget), name) == 0) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    struct Search {
        const char* name;
        GtkWidget* found;
    } search{name, nullptr};
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            auto* s = static_cast<Search*>(data);
            if (!s->found) s->found = FindIn(child, s->name);
        },
        &search);
    return search.found;
}

// A widget of any window, shown or hidden, by its name.
GtkWidget* FindAny(const char* name) {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w && !found; w = w->next) found = FindIn(GTK_WIDGET(w->data), name);
    g_list_free(windows);
    return found;
}

// A widget of a shown window by its name.
GtkWidget* Find(const char* name) {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w && !found; w = w->next)
        if (gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = FindIn(GTK_WIDGET(w->data), name);
    g_list_free(windows);
    return found;
}

// Runs the step on GTK's loop every 100 ms until it answers true; after 30 s every dialog is
// closed, so that a dialog that never shows its widgets cannot hang the test.
class Script {
public:
    explicit Script(std::function<bool(int tick)> step) : m_step(std::move(step)) {
        g_timeout_add(100, &Script::Tick, this);
    }
    bool Done() const { return m_done; }

private:
    static gboolean Tick(gpointer data) {
        auto* self = static_cast<Script*>(data);
        ++self->m_tick;
        if (self->m_tick > 300) {
            ADD_FAILURE() << "the dialog did not reach the end of the script";
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w; w = w->next)
                if (GTK_IS_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_DELETE_EVENT);
            g_list_free(windows);
            return G_SOURCE_REMOVE;
        }
        if (!self->m_step(self->m_tick)) return G_SOURCE_CONTINUE;
        self->m_done = true;
        return G_SOURCE_REMOVE;
    }
    std::function<bool(int)> m_step;
    int m_tick = 0;
    bool m_done = false;
};

// The window of a widget as PNG; false when it cannot be taken.
bool Screenshot(GtkWidget* widget, const std::string& file) {
    GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
    if (!window) return false;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    if (!shot) return false;
    bool ok = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return ok;
}

// Share of dark and of white pixels of an image.
struct Pixels {
    double dark = 0, white = 0;
    int width = 0, height = 0;
};
Pixels CountPixels(GdkPixbuf* image) {
    Pixels p;
    if (!image) return p;
    p.width = gdk_pixbuf_get_width(image);
    p.height = gdk_pixbuf_get_height(image);
    const int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
    const guchar* data = gdk_pixbuf_get_pixels(image);
    long dark = 0, white = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const guchar* px = data + y * stride + x * channels;
            if (px[0] < 96 && px[1] < 96 && px[2] < 96) ++dark;
            if (px[0] > 240 && px[1] > 240 && px[2] > 240) ++white;
        }
    const double all = double(p.width) * p.height;
    p.dark = all ? dark / all : 0;
    p.white = all ? white / all : 0;
    return p;
}

void Click(const char* name) {
    GtkWidget* button = Find(name);
    ASSERT_TRUE(button && GTK_IS_BUTTON(button)) << name;
    gtk_button_clicked(GTK_BUTTON(button));
}

std::string EntryText(const char* name) {
    GtkWidget* widget = Find(name);
    if (widget && GTK_IS_ENTRY(widget)) return gtk_entry_get_text(GTK_ENTRY(widget));
    if (widget && GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
    return "(none)";
}

void SetEntry(const char* name, const char* text) {
    GtkWidget* widget = Find(name);
    ASSERT_TRUE(widget && GTK_IS_ENTRY(widget)) << name;
    gtk_entry_set_text(GTK_ENTRY(widget), text);
}

class DialogsGuiTest : public rechnova::test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
        std::string why;
        if (!m_cups.Start(&why)) GTEST_SKIP() << "no CUPS scheduler for the dialogs: " << why;
        cupsSetServer(m_cups.Server().c_str());
        std::string output;
        for (const char* queue : {"Rechnova_Office", "Rechnova_Desk"}) ASSERT_TRUE(m_cups.AddQueue(queue, &output)) << output;
        ASSERT_TRUE(m_cups.SetDefault("Rechnova_Desk"));
        auto registered = Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " +
                                ShellQuote(RECHNOVA_LIB_DIR "/libReportView.so"));
        ASSERT_EQ(registered.status, 0) << registered.output;
        m_form = Root() + "/servicetable.vps";
        WriteFileText(m_form, ReadFileText(RECHNOVA_TEST_DATA "/servicetable.vps"));
        m_profile = Root() + "/servicetable.vpd";
        const char* keep = std::getenv("RECHNOVA_SCREENSHOT_DIR");
        m_shots = keep && *keep ? keep : Root();
        ASSERT_NE(rechnova::print::InteractiveDialogs(), nullptr);
    }
    void TearDown() override {
        cupsSetServer(nullptr);
        m_cups.Stop();
        CoreTest::TearDown();
    }
    void Load(TableFiller* host) {
        ASSERT_TRUE(host->LoadDocument(W(m_form), false, 0, L"", L"", L"", L"1700000000", L"gui"));
    }
    std::wstring Profile(const std::wstring& section, const std::wstring& key) {
        return rechnova::ini::GetString(m_profile, section, key, L"(missing)");
    }

    CupsScheduler m_cups;
    std::string m_form, m_profile, m_shots;
};

// Print with the preview on: page 1 of the invoice shown, accepted by the script; the
// timestamp comes back as the request's (accepted), 0 (postponed) or -1 (quit).
TEST_F(DialogsGuiTest, PrintWithPreviewThroughTheManager) {
    ASSERT_TRUE(RegisterCore());
    // An interactive session: the manager shows no dialog in a service.
    setenv("XDG_SESSION_ID", "dialogs-test", 1);
    for (auto [button, accepted] : {std::pair{"preview.accept", true}, std::pair{"preview.quit", false}}) {
        rechnova::test::ComPtr<IRechnova> manager = CreateManager();
        ASSERT_TRUE(manager);
        rechnova::test::ComPtr<IGeneralInvoiceRequest> request = GetRequest(manager.get());
        ASSERT_EQ(rechnova::test::BuildInvoice(*request, rechnova::test::Basic()), "");
        Pixels page;
        Script script([&, button = button](int tick) {
            GtkWidget* image = Find("preview.image");
            if (!image || tick < 8) return false;
            page = CountPixels(gtk_image_get_pixbuf(GTK_IMAGE(image)));
            EXPECT_EQ(EntryText("preview.page"), "1");
            if (std::string(button) == "preview.accept") {
                EXPECT_TRUE(Screenshot(image, m_shots + "/preview_invoice.png"));
            }
            Click(button);
            return true;
        });
        LONG timestamp = -123456782;  // preview mode 2: postpone and quit offered
        VARIANT_BOOL status = VARIANT_FALSE;
        rechnova::test::ComPtr<IGeneralInvoiceResult> result;
        ASSERT_EQ(manager->Print(rechnova::test::Arg(L"summary4patient"), 0, enYes, enYes, enNo,
                                 rechnova::test::Arg(L""), &timestamp, result.put(), &status),
                  S_OK);
        EXPECT_EQ(status, VARIANT_TRUE) << rechnova::sys::ToUtf8(AbortText(manager.get()));
        EXPECT_TRUE(script.Done());
        if (accepted)
            EXPECT_GT(timestamp, 0);
        else
            EXPECT_EQ(timestamp, -1);
        EXPECT_GT(page.white, 0.7) << button;
        EXPECT_GT(page.dark, 0.005) << button;
    }
    unsetenv("XDG_SESSION_ID");
}

// Page 1 shown, the next page, a range printed on the profile's queue, then accept.
TEST_F(DialogsGuiTest, PreviewShowsPagesPrintsAndAccepts) {
    WriteFileText(m_profile, "[PrinterSetup]\nDeviceName=Rechnova_Office\n");
    TableFiller host(40);
    Load(&host);
    host.SetPreviewMode(1);
    Pixels page;
    std::string count, shownAfterNext;
    Script script([&](int tick) {
        GtkWidget* image = Find("preview.image");
        if (!image || tick < 8) return false;
        page = CountPixels(gtk_image_get_pixbuf(GTK_IMAGE(image)));
        count = EntryText("preview.count");
        EXPECT_TRUE(Screenshot(image, m_shots + "/preview.png"));
        Click("preview.next");
        shownAfterNext = EntryText("preview.page");
        SetEntry("preview.from", "1");
        SetEntry("preview.to", "1");
        Click("preview.print");
        Click("preview.accept");
        return true;
    });
    EXPECT_TRUE(host.Preview()) << host.m_trace;
    EXPECT_TRUE(script.Done());
    EXPECT_EQ(host.PreviewResult(), 1);
    EXPECT_EQ(count, std::to_string(host.PageCount()));
    EXPECT_GE(host.PageCount(), 2);
    EXPECT_EQ(shownAfterNext, "2");
    // An A4 page at 96 dpi: mostly white paper with dark text on it.
    EXPECT_NEAR(page.width, 794, 2) << host.m_trace;
    EXPECT_NEAR(page.height, 1123, 2);
    EXPECT_GT(page.white, 0.8);
    EXPECT_GT(page.dark, 0.002);
    EXPECT_LT(page.dark, 0.2);
    EXPECT_EQ(ReadFileText(m_shots + "/preview.png").substr(1, 3), "PNG");
    // The printed range reached the queue as one page.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(host.m_trace, match, std::regex(R"(print: status\[(\d+)\] name=\[[^\]]*\] page=\[1\]-\[1\])")))
        << host.m_trace;
    int job = std::stoi(match[1]);
    ASSERT_TRUE(m_cups.WaitCompleted("Rechnova_Office", job)) << m_cups.LogTail();
    auto info = Shell("pdfinfo " + ShellQuote(m_cups.OutFolder() + "/job-" + std::to_string(job) + ".pdf"));
    EXPECT_NE(info.output.find("Pages:           1\n"), std::string::npos) << info.output;
}

TEST_F(DialogsGuiTest, PreviewQuitAndPostpone) {
    for (auto [mode, button, result] : {std::tuple{2, "preview.quit", -1}, std::tuple{1, "preview.postpone", 0}}) {
        TableFiller host(3);
        Load(&host);
        host.SetPreviewMode(mode);
        Script script([&, button = button](int tick) {
            if (!Find("preview.image") || tick < 3) return false;
            Click(button);
            return true;
        });
        EXPECT_TRUE(host.Preview()) << host.m_trace;
        EXPECT_EQ(host.PreviewResult(), result) << button;
    }
}

// With "ShowProgress" the progress window shows the steps of a print and hides at its end.
TEST_F(DialogsGuiTest, ProgressWindowWhilePrinting) {
    WriteFileText(m_profile, "[Miscellaneous]\nShowProgress=TRUE\n");
    TableFiller host(3);
    Load(&host);
    ASSERT_TRUE(host.MSPrint(-1, -1, 1)) << host.m_trace;
    GtkWidget* text = FindAny("progress.text");
    ASSERT_TRUE(text && GTK_IS_TEXT_VIEW(text));
    EXPECT_FALSE(gtk_widget_get_mapped(text));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* shown = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    EXPECT_STREQ(shown, "Preparing...\r\nPrinting...\r\n");
    g_free(shown);
}

// Shifts in millimetres become twips in the profile after OK; a comma refuses the value and
// closes the dialog as cancelled, without writing.
TEST_F(DialogsGuiTest, AdjustmentWritesItsShiftsAfterOk) {
    TableFiller host(3);
    Load(&host);
    int edited = 0;
    Script script([&](int tick) {
        GtkWidget* all = Find("adjust.all");
        if (!all || tick < 5) return false;
        if (edited) {
            if (tick < edited + 5) return false;  // drawn with the new values
            EXPECT_TRUE(Screenshot(all, m_shots + "/adjustment.png"));
            Click("adjust.ok");
            return true;
        }
        edited = tick;
        GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(all));
        GtkTreeIter iter;
        bool found = false;
        for (bool more = gtk_tree_model_get_iter_first(model, &iter); more && !found;
             more = gtk_tree_model_iter_next(model, &iter)) {
            gchar* name = nullptr;
            gtk_tree_model_get(model, &iter, 0, &name, -1);
            found = name && std::strcmp(name, "PATIENT_ADDRESS") == 0;
            g_free(name);
            if (found) {
                GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
                gtk_tree_selection_select_iter(gtk_tree_view_get_selection(GTK_TREE_VIEW(all)), &iter);
                gtk_tree_view_row_activated(GTK_TREE_VIEW(all), path, gtk_tree_view_get_column(GTK_TREE_VIEW(all), 0));
                gtk_tree_path_free(path);
            }
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(EntryText("adjust.selected"), "PATIENT_ADDRESS");
        EXPECT_EQ(EntryText("adjust.horizontal"), "0.0");
        SetEntry("adjust.horizontal", "1.5");
        SetEntry("adjust.vertical", "-1.5");
        SetEntry("adjust.globalv", "2");
        return false;
    });
    EXPECT_TRUE(host.RunDialog()) << host.m_trace;
    EXPECT_TRUE(script.Done());
    EXPECT_FALSE(host.IsCancelled());
    EXPECT_EQ(Profile(L"ObjectAdjustment", L"PATIENT_ADDRESS"), L"85,-85");
    EXPECT_EQ(Profile(L"ObjectAdjustment", L"$DOCUMENT_GLOBAL_SHIFT"), L"0,113");

    const std::string before = ReadFileText(m_profile);
    TableFiller again(3);
    Load(&again);
    Script refused([&](int tick) {
        if (!Find("adjust.all") || tick < 3) return false;
        EXPECT_EQ(EntryText("adjust.selected"), "PATIENT_ADDRESS");
        EXPECT_EQ(EntryText("adjust.horizontal"), "1.5");
        SetEntry("adjust.horizontal", "1,5");
        Click("adjust.ok");
        return true;
    });
    EXPECT_TRUE(again.RunDialog()) << again.m_trace;
    EXPECT_TRUE(again.IsCancelled());
    EXPECT_EQ(ReadFileText(m_profile), before);
}

// The print setup, preset from the profile, writes the chosen printer and its settings back.
TEST_F(DialogsGuiTest, PrintSetupWritesTheChoiceIntoTheProfile) {
    WriteFileText(m_profile, "[PrinterSetup]\nDeviceName=Rechnova_Office\nCopies=3\nDuplex=2\n");
    TableFiller host(3);
    Load(&host);
    Script script([&](int tick) {
        GtkWidget* dialog = Find("setup.print");
        if (!dialog) return false;
        GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(dialog));
        if ((!printer || std::strcmp(gtk_printer_get_name(printer), "Rechnova_Office") != 0) && tick < 150) return false;
        if (tick < 20) return false;
        EXPECT_TRUE(Screenshot(dialog, m_shots + "/printsetup.png"));
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        return true;
    });
    EXPECT_TRUE(host.PageSetup(false)) << host.m_trace;
    EXPECT_FALSE(host.IsCancelled());
    const std::wstring section = rechnova::print::ComputerName();
    EXPECT_EQ(Profile(section, L"DeviceName"), L"Rechnova_Office");
    EXPECT_EQ(Profile(section, L"Copies"), L"3");
    EXPECT_EQ(Profile(section, L"Duplex"), L"2");
    EXPECT_EQ(Profile(section, L"PageSize"), L"9");
    EXPECT_EQ(Profile(section, L"PageHeight"), L"16837");
    EXPECT_EQ(Profile(section, L"PageWidth"), L"11905");
    EXPECT_EQ(Profile(section, L"ShareName"), L"Rechnova_Office");
}

}  // namespace
