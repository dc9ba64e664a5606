// The guard's recording of an escaping exception (guard.h).
#include <rechnova/guard.h>

#include <rechnova/calvynexcep.h>
#include <rechnova/comutil.h>

namespace rechnova::core {

// Zero and positive codes aren't failure HRESULTs: an errno value such as 28 becomes E_FAIL, while
// a negative code passes through unchanged.
LONG CaughtStatus() noexcept {
    LONG code = LastExceptionCode();
    return code < 0 ? code : E_FAIL;
}

// Call only from inside a catch handler: the bare throw ends the process when no exception is
// being handled.
void RecordCurrentException(const char* sourceName, FrameSite site, bool suppress) noexcept {
    try {
        throw;
    } catch (CException* e) {
        // This call deletes the exception, so e must not be used afterwards.
        LogException(e, site.timeStamp, sourceName, site.line, suppress);
    } catch (SEH_Exception& e) {
        LogException(e, site.timeStamp, sourceName, site.line, suppress);
    } catch (com_error& e) {
        LogException(e, site.timeStamp, sourceName, site.line, suppress);
    } catch (CWin32Error& e) {
        LogException(e, site.timeStamp, sourceName, site.line, suppress);
    } catch (...) {
        LogException(site.timeStamp, sourceName, site.line, suppress);
    }
}

}  // namespace rechnova::core
