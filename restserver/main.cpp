// RechnovaServer450: the REST server of the invoice engine.
#include "rechnovaserver450.h"

#include <rechnova/sysutil.h>

int main(int argc, char** argv) {
    rechnova::sys::TuneProgramAllocator();
    return rechnova::rest::RunServerProgram(argc, argv);
}
