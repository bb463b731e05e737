/*
 * Passes the command line to Main and returns its exit status.
 */
#include "quarv-cli/tools-builtin/colquill/colquill.h"

int main(int argc, char** argv) { return lumetra::tools::colquill::Main(argc, argv); }
