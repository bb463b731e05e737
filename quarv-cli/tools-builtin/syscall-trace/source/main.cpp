/*
 * Hands the command line to the tool's Main, whose result becomes the exit status.
 */
#include "quarv-cli/tools-builtin/syscall-trace/source/source.h"

int main(int argc, char** argv) { return lumetra::tools::syscalltrace::Main(argc, argv); }
