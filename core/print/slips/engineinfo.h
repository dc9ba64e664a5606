// The session-start line of the print engine, read from the cairo and pango
// libraries that the print road draws with.
#pragma once

#include <string>

namespace rechnova::print {

// "**** print engine info: #<cairo file>#<times>#<size>#<cairo version>#cairo with pango <version>#"
// (see rechnova::PrintEngineInfoLine); the manager hands it to the common
// library's session start.
std::string EngineInfoLine();

}  // namespace rechnova::print
