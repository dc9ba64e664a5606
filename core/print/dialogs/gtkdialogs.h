// The report host's dialogs in GTK 3 (gtkmm): preview, object adjustment,
// page and print setup, and the form chooser. Built as its own library
// (libRechnovaDialogs.so) that interactive processes load; it reaches the
// host only through inline accessors and virtual members. Widgets carry
// names ("preview.accept", "adjust.ok", ...) by which tests drive them.
#pragma once

#include "print/viewprobase.h"

#include <glibmm/ustring.h>

#include <string>

namespace rechnova::print::dialogs {

std::string Utf8(const std::wstring& text);
std::wstring Wide(const Glib::ustring& text);

// The preview's result: 1 accept, 0 postpone, -1 quit.
int RunPreviewDialog(CViewProBase& host);
bool RunAdjustmentDialog(const std::vector<std::wstring>& names, std::vector<AdjustmentRecord>* records,
                         bool* cancelled);
bool RunSetupDialogs(CViewProBase& host, PrinterSetup* setup, bool* cancelled);

}  // namespace rechnova::print::dialogs

// The factory that the host looks up: null when GTK cannot open the display.
extern "C" rechnova::print::ReportDialogs* RechnovaCreateReportDialogs();
