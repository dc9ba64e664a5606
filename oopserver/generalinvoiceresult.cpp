// The server's result object: one per manager, pointed at the core result
// that the manager holds (no reference of its own).
#include "proxies.h"

namespace oop {

const ProxyClass CGeneralInvoiceResult::kClass = {"GeneralInvoiceResult", L"IGeneralInvoiceResult",
                                                  &oopproxy::IID_IGeneralInvoiceResult, nullptr};

}  // namespace oop
