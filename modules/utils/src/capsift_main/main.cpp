/*
 * Passes the command line to capsift_main and returns its exit code.
 */
#include "utils/capsift_main.h"

int main(int argc, char** argv) {
    return corlith::capsift_main(argc, argv);
}
