/*
 * Hands the command line unchanged to Main, whose result becomes the exit status.
 */
#include "quarv-cli/tools-builtin/rowspill/cli.h"

int main(int argc, char** argv) { return lumetra::tools::rowspill::Main(argc, argv); }
