// A library whose entry point answers success without handing out a class
// factory: what a server must name as such when it makes a manager.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t DllGetClassObject(const void*, const void*, void** ppv) {
    if (ppv) *ppv = nullptr;
    return 0;
}
