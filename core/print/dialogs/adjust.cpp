// The object adjustment: millimetre shifts per form object and for the whole
// document, edited on the host's records in place.
#include "gtkdialogs.h"

#include "print/printprofile.h"

#include <gtkmm.h>

#include <algorithm>
#include <set>

namespace rechnova::print::dialogs {

namespace {

// Lets the user set, in millimetres, how far single print objects and the whole document are
// shifted. The dialog works directly on the caller's record vector: the left list shows the object
// names, the right list those that have a record, and the edits hold the values of the entry named
// in m_selected. Choosing another entry first reads the edits back into the old entry's record; OK
// does the same for the last one. Insert and Remove change the vector at once, and Cancel does not
// undo them. The document's own shift is a record in the same vector under the name below.
const wchar_t* const kGlobalShift = L"$DOCUMENT_GLOBAL_SHIFT";

class NameColumns : public Gtk::TreeModel::ColumnRecord {
public:
    // The column must be registered before ListStore::create, which takes the lists' column types
    // from this record.
    NameColumns() { add(name); }
    Gtk::TreeModelColumn<Glib::ustring> name;
};

class AdjustDialog : public Gtk::Dialog {
public:
    AdjustDialog(const std::vector<std::wstring>& names, std::vector<AdjustmentRecord>* records)
        : m_records(records) {
        set_name("adjust");
        set_title("");
        set_default_size(620, 520);
        m_allModel = Gtk::ListStore::create(m_columns);
        m_adjustModel = Gtk::ListStore::create(m_columns);
        // Both lists sort by name, so an appended row moves to its sorted place. Row indexes are
        // positions in that order, not in m_records.
        m_allModel->set_sort_column(m_columns.name, Gtk::SORT_ASCENDING);
        m_adjustModel->set_sort_column(m_columns.name, Gtk::SORT_ASCENDING);
        m_all.set_model(m_allModel);
        m_adjustable.set_model(m_adjustModel);
        m_all.append_column("", m_columns.name);
        m_adjustable.append_column("", m_columns.name);
        m_all.set_headers_visible(false);
        m_adjustable.set_headers_visible(false);
        m_all.set_name("adjust.all");
        m_adjustable.set_name("adjust.adjustable");
        m_selected.set_name("adjust.selected");
        m_horizontal.set_name("adjust.horizontal");
        m_vertical.set_name("adjust.vertical");
        m_globalH.set_name("adjust.globalh");
        m_globalV.set_name("adjust.globalv");
        // Read-only because its text is the key by which ReadValues and ShowValues find the record
        // that the object edits belong to.
        m_selected.set_editable(false);

        auto scrolled = [](Gtk::ScrolledWindow& window, Gtk::TreeView& view) {
            window.add(view);
            window.set_vexpand(true);
            window.set_hexpand(true);
            window.set_shadow_type(Gtk::SHADOW_IN);
        };
        scrolled(m_allScroll, m_all);
        scrolled(m_adjustScroll, m_adjustable);
        m_allLabel.set_xalign(0);
        m_adjustLabel.set_xalign(0);
        m_grid.set_row_spacing(6);
        m_grid.set_column_spacing(12);
        m_grid.set_border_width(10);
        m_grid.attach(m_allLabel, 0, 0);
        m_grid.attach(m_adjustLabel, 1, 0);
        m_grid.attach(m_allScroll, 0, 1);
        m_grid.attach(m_adjustScroll, 1, 1);
        auto row = [this](int top, Gtk::Label& label, Gtk::Widget& first, Gtk::Widget* second) {
            label.set_xalign(0);
            m_grid.attach(label, 0, top);
            // Managed, so the box is deleted with the grid; the widgets packed into it are members
            // of the dialog.
            auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
            box->pack_start(first, Gtk::PACK_SHRINK);
            if (second) box->pack_start(*second, Gtk::PACK_SHRINK);
            m_grid.attach(*box, 1, top);
        };
        row(2, m_selectedLabel, m_selected, nullptr);
        row(3, m_objectLabel, m_horizontal, &m_vertical);
        row(4, m_globalLabel, m_globalH, &m_globalV);
        for (Gtk::Entry* e : {&m_horizontal, &m_vertical, &m_globalH, &m_globalV}) e->set_width_chars(8);
        m_selected.set_width_chars(28);
        get_content_area()->pack_start(m_grid);
        add_button("OK", Gtk::RESPONSE_OK)->set_name("adjust.ok");
        add_button("Cancel", Gtk::RESPONSE_CANCEL)->set_name("adjust.cancel");
        show_all_children();

        // All names (each once), the adjustable records, and the global shift, added when missing.
        for (const std::wstring& name : std::set<std::wstring>(names.begin(), names.end()))
            (*m_allModel->append())[m_columns.name] = Utf8(name);
        // ReadValues uses the global record without a null test, so it must exist before edits are
        // read back. A new one starts at 0/0, which is no shift.
        if (!Find(kGlobalShift)) m_records->push_back({kGlobalShift, 0, 0});
        for (const AdjustmentRecord& record : *m_records)
            if (record.name != kGlobalShift) (*m_adjustModel->append())[m_columns.name] = Utf8(record.name);

        m_all.signal_row_activated().connect([this](const Gtk::TreeModel::Path&, Gtk::TreeViewColumn*) { Insert(); });
        m_adjustable.signal_row_activated().connect(
            [this](const Gtk::TreeModel::Path&, Gtk::TreeViewColumn*) { Remove(); });
        // The closing false connects the handler ahead of the tree view's own. The comma
        // expression answers true after Insert, which ends the handling of that key; other keys
        // answer false and go on to the view.
        m_all.signal_key_press_event().connect(
            [this](GdkEventKey* key) { return key->keyval == GDK_KEY_Insert && (Insert(), true); }, false);
        m_adjustable.signal_key_press_event().connect(
            [this](GdkEventKey* key) { return key->keyval == GDK_KEY_Delete && (Remove(), true); }, false);
        m_changed = m_adjustable.get_selection()->signal_changed().connect([this] { SelectionChanged(); });

        // With m_selected still empty this fills the global pair only, which matters when there is
        // no adjustable object. Otherwise the selection made next runs SelectionChanged, which
        // shows the first object; the handler is therefore connected before.
        ShowValues();
        SelectIndex(0);
        set_position(Gtk::WIN_POS_CENTER);
    }

    // OK with values read back; an unreadable value ends as cancelled.
    bool Run(bool* cancelled) {
        int response = run();
        if (response == Gtk::RESPONSE_OK && !ReadValues()) {
            get_display()->beep();
            response = Gtk::RESPONSE_CANCEL;
        }
        *cancelled = response != Gtk::RESPONSE_OK;
        // The return value is the same for OK and Cancel; the outcome is in *cancelled alone.
        return true;
    }

private:
    // The first record of that name, or null. The pointer goes into the vector, so it must not be
    // kept across the push_back in Insert or the erase in Remove.
    AdjustmentRecord* Find(const std::wstring& name) {
        auto it = std::find_if(m_records->begin(), m_records->end(),
                               [&](const AdjustmentRecord& r) { return r.name == name; });
        return it == m_records->end() ? nullptr : &*it;
    }

    // The records hold twips, the edits millimetres: 1440 twips are 25.4 mm, so a shift of 567 is
    // about 10 mm.
    void ShowValues() {
        if (AdjustmentRecord* global = Find(kGlobalShift)) {
            m_globalH.set_text(TwipsToMillimetreText(global->horizontal));
            m_globalV.set_text(TwipsToMillimetreText(global->vertical));
        }
        if (m_selected.get_text().empty()) return;
        if (AdjustmentRecord* record = Find(Wide(m_selected.get_text()))) {
            m_horizontal.set_text(TwipsToMillimetreText(record->horizontal));
            m_vertical.set_text(TwipsToMillimetreText(record->vertical));
        }
    }

    // The shown values into the records: all texts must read as millimetres.
    bool ReadValues() {
        // Each pair is parsed completely into locals before its record is touched, so a record
        // never gets one new and one old value. The global pair is stored first and stays stored
        // when the object pair then fails.
        int32_t h = 0, v = 0;
        if (!ParseMillimetres(m_globalH.get_text().raw(), &h) || !ParseMillimetres(m_globalV.get_text().raw(), &v))
            return false;
        AdjustmentRecord* global = Find(kGlobalShift);
        global->horizontal = h;
        global->vertical = v;
        if (m_selected.get_text().empty()) return true;
        AdjustmentRecord* record = Find(Wide(m_selected.get_text()));
        if (!record || !ParseMillimetres(m_horizontal.get_text().raw(), &h) ||
            !ParseMillimetres(m_vertical.get_text().raw(), &v))
            return false;
        record->horizontal = h;
        record->vertical = v;
        return true;
    }

    std::vector<Glib::ustring> AdjustableNames() {
        std::vector<Glib::ustring> names;
        for (const auto& row : m_adjustModel->children()) names.push_back(row[m_columns.name]);
        return names;
    }

    // Selects the entry at the index, clamped to the list; an empty list clears the edits.
    void SelectIndex(int index) {
        const int count = int(m_adjustModel->children().size());
        if (count == 0) {
            m_selected.set_text("");
            m_horizontal.set_text("");
            m_vertical.set_text("");
            return;
        }
        // Remove passes the index before the erased row: erasing row 3 asks for row 2, erasing row
        // 0 asks for -1 and gets the new first row. The empty list is dealt with above, as clamp
        // needs an upper bound not below the lower one.
        index = std::clamp(index, 0, count - 1);
        m_adjustable.get_selection()->select(m_adjustModel->children()[index]);
    }

    // On entry m_selected still names the old object while the selection is already on the new
    // one. The order matters: the typed values are read back under the old name, then the name
    // changes, then ShowValues fills the edits with the new record.
    void SelectionChanged() {
        auto it = m_adjustable.get_selection()->get_selected();
        if (!it) return;
        Glib::ustring name = (*it)[m_columns.name];
        if (name == m_selected.get_text()) return;
        if (!m_selected.get_text().empty() && !ReadValues()) {
            // Back to the entry whose values cannot be read.
            get_display()->beep();
            const Glib::ustring previous = m_selected.get_text();
            // Blocked so that putting the selection back does not run this handler within itself.
            // The edits keep the unreadable text for the user to correct.
            m_changed.block();
            for (const auto& row : m_adjustModel->children())
                if (row[m_columns.name] == previous) m_adjustable.get_selection()->select(row);
            m_changed.unblock();
            return;
        }
        m_selected.set_text(name);
        ShowValues();
    }

    void Insert() {
        auto it = m_all.get_selection()->get_selected();
        if (!it) return;
        Glib::ustring name = (*it)[m_columns.name];
        // The size of a ustring counts characters, not UTF-8 bytes.
        if (name.size() >= 1000) return;
        for (const auto& row : m_adjustModel->children())
            if (row[m_columns.name] == name) return;
        auto added = m_adjustModel->append();
        (*added)[m_columns.name] = name;
        // The record must be there before the row is selected, because the selection makes
        // SelectionChanged look it up to show its values.
        m_records->push_back({Wide(name), 0, 0});
        for (const auto& row : m_adjustModel->children())
            if (row[m_columns.name] == name) m_adjustable.get_selection()->select(row);
    }

    void Remove() {
        auto it = m_adjustable.get_selection()->get_selected();
        if (!it) return;
        // Name and index are taken first, since erasing the row makes the iterator unusable.
        const std::wstring name = Wide((*it)[m_columns.name]);
        const int index = int(m_adjustModel->get_path(it)[0]);
        // Erasing the selected row changes the selection. The handler must not run at that point,
        // as m_selected still names the removed object.
        m_changed.block();
        m_adjustModel->erase(it);
        m_changed.unblock();
        m_records->erase(std::remove_if(m_records->begin(), m_records->end(),
                                        [&](const AdjustmentRecord& r) { return r.name == name; }),
                         m_records->end());
        // With the name cleared, the next SelectionChanged skips ReadValues, which would fail to
        // find the erased record and turn the selection back.
        m_selected.set_text("");
        SelectIndex(index - 1);
    }

    // Borrowed from the caller, and must outlive the dialog.
    std::vector<AdjustmentRecord>* m_records;
    NameColumns m_columns;
    Glib::RefPtr<Gtk::ListStore> m_allModel, m_adjustModel;
    Gtk::TreeView m_all, m_adjustable;
    Gtk::ScrolledWindow m_allScroll, m_adjustScroll;
    Gtk::Grid m_grid;
    Gtk::Label m_allLabel{"All print objects\nPress Insert or double click to add to the object to the adjustable section"};
    Gtk::Label m_adjustLabel{
        "Adjustable print objects\nPress Delete or double click to remove the object from the an adjustable section"};
    Gtk::Label m_selectedLabel{"Selected adjustable object:"};
    Gtk::Label m_objectLabel{"Adjustment horizontal /vertical (mm):"};
    Gtk::Label m_globalLabel{"Global document shift horizontal / vertical (mm):"};
    Gtk::Entry m_selected, m_horizontal, m_vertical, m_globalH, m_globalV;
    sigc::connection m_changed;
};

}  // namespace

// Both pointers must be valid: the records are read and changed while the dialog runs, and
// *cancelled is written when it ends.
bool RunAdjustmentDialog(const std::vector<std::wstring>& names, std::vector<AdjustmentRecord>* records,
                         bool* cancelled) {
    AdjustDialog dialog(names, records);
    return dialog.Run(cancelled);
}

}  // namespace rechnova::print::dialogs
