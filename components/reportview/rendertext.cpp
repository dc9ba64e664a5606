// The renderer's refusal texts from the message table.
#include "rendertext.h"

#include <rechnova/sysutil.h>

namespace rechnova::reportview {

// Bridges UTF-8 callers and the message table: the inserts pass through sys::FromUtf8 on the way
// in, the finished text through sys::ToUtf8 on the way out.
std::string RenderText(int32_t language, ErrorId id, const std::string& first, const std::string& second,
                       const std::string& third) {
    return sys::ToUtf8(TableText(language, id, sys::FromUtf8(first), sys::FromUtf8(second), sys::FromUtf8(third)));
}

std::string RenderSystemReason(int32_t language, int error) { return sys::ToUtf8(SystemReasonText(language, error)); }

}  // namespace rechnova::reportview
