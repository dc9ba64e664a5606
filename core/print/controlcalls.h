// Calls into the report renderer: texts as BSTRs and failed calls as exceptions
// that the host's steps catch and report with their codes.
#pragma once

#include <rechnova/bstrargs.h>
#include <rechnova/com.h>

#include <stdexcept>
#include <string>

namespace rechnova::print {

class ControlFailure : public std::runtime_error {
public:
    explicit ControlFailure(HRESULT hr) : std::runtime_error("report renderer call failed"), m_hr(hr) {}
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
};

inline void Check(HRESULT hr) {
    if (FAILED(hr)) throw ControlFailure(hr);
}

using rechnova::InText;
using rechnova::OutText;

}  // namespace rechnova::print
