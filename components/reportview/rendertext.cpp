// The renderer's refusal texts from the message table.
#include "rendertext.h"

#include <rechnova/sysutil.h>

namespace rechnova::reportview {

std::string RenderText(int32_t language, ErrorId id, const std::string& first, const std::string& second,
                       const std::string& third) {
    const std::wstring a = sys::FromUtf8(first), b = sys::FromUtf8(second), c = sys::FromUtf8(third);
    const wchar_t* inserts[3] = {a.c_str(), b.c_str(), c.c_str()};
    return sys::ToUtf8(LoadErrorText(language, ErrorNumber(id), inserts));
}

std::string RenderSystemReason(int32_t language, int error) { return sys::ToUtf8(SystemReasonText(language, error)); }

}  // namespace rechnova::reportview
