// slipart FOLDER: writes the slip bitmaps into FOLDER (the build runs it for
// the module folder).
#include "print/slips/slipart.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: slipart FOLDER\n");
        return 2;
    }
    if (!rechnova::print::WriteSlipArtwork(argv[1])) {
        std::fprintf(stderr, "slipart: cannot write the slip bitmaps into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
