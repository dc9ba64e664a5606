// The session-start line of the print engine.
#include "print/slips/engineinfo.h"

#include <rechnova/moduleversion.h>
#include <rechnova/sysutil.h>

#include <cairo.h>
#include <pango/pango.h>

namespace rechnova::print {

std::string EngineInfoLine() {
    // The file that holds cairo; none when cairo is linked into the program itself.
    std::string path = sys::ModulePath(reinterpret_cast<const void*>(&cairo_version_string));
    if (path == sys::ModulePath(nullptr)) path.clear();
    return PrintEngineInfoLine(path, cairo_version_string(), pango_version_string());
}

}  // namespace rechnova::print
