/*
 * Passes the command line to the start-up code and returns its result.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return vm::app::Main(argc, argv); }
