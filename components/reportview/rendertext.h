// The renderer's refusal texts: rows of the message table in the caller's module language, as
// UTF-8 with their inserts (paths, names and a library's own reason as they are).
#pragma once

#include <rechnova/errortable.h>

#include <cstdint>
#include <string>

namespace rechnova::reportview {

std::string RenderText(int32_t language, ErrorId id, const std::string& first = std::string(),
                       const std::string& second = std::string(), const std::string& third = std::string());

// Why a file could not be read or written, for the system error `error`, in the module language.
std::string RenderSystemReason(int32_t language, int error);

}  // namespace rechnova::reportview
