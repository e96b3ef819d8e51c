/*
 * Program entry point: passes argc and argv to KobalindCLI::main and returns its exit status.
 */
#include "CLI.h"

int main(int argc, char** argv) { return kobalind::cli::KobalindCLI::main(argc, argv); }
