#include "coretest.h"
TEST(Placeholder, Builds) {}
