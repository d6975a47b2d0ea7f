/*
 * Runs the tool and turns a nonzero status into exit(-1).
 */
#include <cstdlib>

#include "product_info.h"

int main(int argc, char** argv) {
    const int status = product_info::run(argc, argv);
    if (status != 0) exit(-1);
    return 0;
}
