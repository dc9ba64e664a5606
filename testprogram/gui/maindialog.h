// The main window of RechnovaTest in GTK 3: "GeneralInvoiceRequest test
// utility" with its four groups (installation check, core choice, data,
// print configuration), Quit and the About box. It shows the state of a
// TestDialogModel, forwards the user's choices and clicks to it and serves
// it as its window (message boxes, file choosers, wait cursor).
#pragma once

#include "shell/testdialog.h"

#include <gtkmm.h>

#include <string>

namespace rechnova::testprog::gui {

class MainDialog : public Gtk::Window, public DialogUi {
public:
    MainDialog();
    ~MainDialog() override;

    TestDialogModel& Model() { return m_model; }
    // Shows the model's state in the controls.
    void Refresh();

    // DialogUi
    void MessageBox(const std::wstring& text, const std::wstring& caption) override;
    void Beep() override;
    void WaitCursor(bool on) override;
    std::optional<std::string> ChooseFile(const std::string& title,
                                          const std::vector<std::pair<std::string, std::string>>& filters,
                                          const std::string& startFolder) override;

    // The controls a scripted run reaches.
    Gtk::ComboBoxText& BackendCombo() { return m_backend; }
    Gtk::ComboBoxText& DataCombo() { return m_data; }
    Gtk::Button& PdfButton() { return m_pdf; }
    Gtk::Entry& StatusEntry() { return m_status; }
    // When set, message boxes are collected instead of shown (scripted runs).
    void CollectMessages(std::vector<std::wstring>* sink) { m_collected = sink; }

    void ShowAbout();

private:
    void Place(Gtk::Widget& widget, int x, int y, int w, int h);
    static void Fill(Gtk::ComboBoxText& combo, const std::vector<std::wstring>& entries, int index);

    TestDialogModel m_model;
    bool m_refreshing = false;
    std::vector<std::wstring>* m_collected = nullptr;

    Gtk::Box m_layout{Gtk::ORIENTATION_VERTICAL};
    Gtk::HeaderBar m_header;
    Gtk::MenuButton m_menuButton;
    Gtk::Menu m_menu;
    Gtk::MenuItem m_aboutItem{"Inf_o über RechnovaTest...", true};
    Gtk::Fixed m_fixed;

    Gtk::Frame m_installGroup{"Installation & Configuration Test"};
    Gtk::Frame m_coreGroup{"COM and/or  ATL usage"};
    Gtk::Frame m_dataGroup{"Data section"};
    Gtk::Frame m_printGroup{"Print config section"};
    Gtk::Button m_runTest{"Run Test"};
    Gtk::Entry m_status;
    Gtk::ComboBoxText m_backend;
    Gtk::Label m_versionLabel{"Version handling...", Gtk::ALIGN_START};
    Gtk::ComboBoxText m_version;
    Gtk::Label m_dataLabel{"Data handling...", Gtk::ALIGN_START};
    Gtk::ComboBoxText m_data;
    Gtk::Button m_xml{"XML"};
    Gtk::Button m_pdf{"PDF"};
    Gtk::CheckButton m_signature{"use signature"};
    Gtk::CheckButton m_encryption{"use encryption"};
    Gtk::Label m_templatesLabel{"Print templates in selected path", Gtk::ALIGN_START};
    Gtk::ComboBoxText m_templates;
    Gtk::Entry m_folder;
    Gtk::Button m_browse{"..."};
    Gtk::Button m_preview{"Print preview"};
    Gtk::Button m_setup{"Print setup"};
    Gtk::Button m_adjust{"Print adjust"};
    Gtk::Button m_printer{"  Print 2 printer  "};
    Gtk::ComboBoxText m_language;
    Gtk::Button m_quit{"Quit"};
};

}  // namespace rechnova::testprog::gui
