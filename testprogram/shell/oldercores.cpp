// The older cores the program can offer when one is registered: none yet.
#include "shell/corechoice.h"

namespace rechnova::testprog {

std::vector<CoreChoice> OlderCoreChoices() { return {}; }

}  // namespace rechnova::testprog
