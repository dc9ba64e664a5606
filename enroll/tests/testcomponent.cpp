// A small component for the enrolment tests, built once per version (and once
// without a version record): its registration names the file it was loaded
// from as the server of "Rechnova.EnrollTest".
#include <rechnova/com.h>
#include <rechnova/registry.h>
#include <rechnova/sysutil.h>
#include <rechnova/versionrecord.h>

#include <optional>

#ifdef ENROLL_TEST_MAJOR
RECHNOVA_VERSION_RECORD(ENROLL_TEST_MAJOR, ENROLL_TEST_MINOR, 0, 0);
#endif

namespace {
// {5B0E2D4C-7A31-4E8F-9C52-3D6A1F0B8E71}
const CLSID kClsid = {0x5b0e2d4c, 0x7a31, 0x4e8f, {0x9c, 0x52, 0x3d, 0x6a, 0x1f, 0x0b, 0x8e, 0x71}};
}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    rechnova::registry::ClassRegistration reg;
    reg.clsid = kClsid;
    reg.description = L"EnrollTest Class";
    reg.progId = L"Rechnova.EnrollTest.1";
    reg.viProgId = L"Rechnova.EnrollTest";
    const std::optional<std::wstring> path =
        rechnova::registry::ModulePathValue(rechnova::sys::ModulePath(reinterpret_cast<const void*>(&DllRegisterServer)));
    if (!path) return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    reg.modulePath = *path;
    return rechnova::registry::RegisterInprocClass(reg);
}
