/*
 * Passes the command line to kestrel_main and returns its result as exit status.
 */
#include "run/unload.h"

int main(int argc, char** argv) { return kestrel_main(argc, argv); }
