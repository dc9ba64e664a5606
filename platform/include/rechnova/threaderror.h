// The calling thread's COM error information as text, for frames that report a
// failure and keep the text of the failure they pass on.
#pragma once

#include <string>

namespace rechnova {

// The description of the calling thread's error information, which stays in
// place; empty without one.
std::wstring ThreadErrorDescription();

}  // namespace rechnova
