// The REST server's owning interface pointer is the platform one.
#pragma once

#include <rechnova/comptr.h>

namespace rechnova::rest {

using rechnova::ComPtr;

}  // namespace rechnova::rest
