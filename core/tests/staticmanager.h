// A manager of the static core made in-process, held by the test.
#pragma once

#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/comptr.h>

namespace rechnova::test {

using StaticManager = rechnova::ComPtr<rechnova::CComObject<CRechnova>>;

// A new manager whose one reference the result holds; empty when it cannot be made.
inline StaticManager NewStaticManager() {
    rechnova::CComObject<CRechnova>* manager = nullptr;
    if (FAILED(rechnova::CComObject<CRechnova>::CreateInstance(&manager))) return StaticManager();
    return StaticManager::Retain(manager);
}

}  // namespace rechnova::test
