// The older cores the program offers when one is registered (their
// interfaces: oldercores.idl). The out-of-process servers of 4.40 and 4.30
// answer the same manager interfaces.
#include "shell/corechoice.h"

#include <rechnova/OlderCores.h>

namespace rechnova::testprog {

std::vector<CoreChoice> OlderCoreChoices() {
    return {
        {440, L"         rechnova440 COM Dll", L"Rechnova440.Rechnova", IID_IRechnova440},
        {-440, L" oopProxyRechnova440 ATL Exe", L"oopProxyRechnova440.Rechnova", IID_IRechnova440},
        {430, L"         rechnova430 COM Dll", L"Rechnova430.Rechnova", IID_IRechnova430},
        {-430, L" oopProxyRechnova430 ATL Exe", L"oopProxyRechnova430.Rechnova", IID_IRechnova430},
        {410, L"         rechnova410 COM Dll", L"Rechnova410.Rechnova", IID_IRechnova410},
    };
}

}  // namespace rechnova::testprog
