// RechnovaServer450: the REST server of the invoice engine.
#include "rechnovaserver450.h"

int main(int argc, char** argv) { return rechnova::rest::RunServerProgram(argc, argv); }
