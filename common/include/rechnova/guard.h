// The guard that records an escaping exception and turns it into a status:
// used by the method frame of the COM objects and by every layer below them
// (the XML writers and readers, the invoice model), which must never let an
// exception leave a call.
//
//   LONG status = rechnova::core::Guarded("Source", RECHNOVA_FRAME_SITE, [&]() -> LONG {
//       ...           // a failing DOM call throws
//       return 0;
//   });
//
// The exception is written into the thread's exception message list with the
// writer of its kind (calvynexcep.h); the status is then the last exception
// code when negative, else E_FAIL.
#pragma once

#include <rechnova/com.h>

#include <utility>

namespace rechnova::core {

// Where a guarded body is written: its source's build stamp and its line.
struct FrameSite {
    const char* timeStamp;
    int line;
};
#define RECHNOVA_FRAME_SITE (::rechnova::core::FrameSite{__TIMESTAMP__, __LINE__})

// The status of a caught exception: the last exception code when negative, else E_FAIL.
[[nodiscard]] LONG CaughtStatus() noexcept;

// Records the exception being handled with the writer of its kind (catch
// order: CException*, SEH_Exception, com_error, CWin32Error, anything else).
// Call only inside a catch block.
void RecordCurrentException(const char* sourceName, FrameSite site, bool suppress) noexcept;

// Runs the body (returning a status) and answers its status; an escaping
// exception is recorded under `sourceName` and answers CaughtStatus().
template <class Body>
[[nodiscard]] LONG Guarded(const char* sourceName, FrameSite site, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        RecordCurrentException(sourceName, site, false);
        return CaughtStatus();
    }
}

}  // namespace rechnova::core
