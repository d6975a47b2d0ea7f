/*
 * Process entry point: runs cpp_main and exits with 0 whatever it returns.
 */
#include "service_main.h"

int main(int /*argc*/, char** /*argv*/) {
    (void)::vendor::brixvale::hardware::engineermode::V1_3::implementation::cpp_main();
    return 0;
}
