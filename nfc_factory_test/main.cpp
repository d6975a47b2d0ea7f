/*
 * Program entry: passes the arguments to run() and exits with its result.
 */
#include "nfc_factory_test.h"

int main(int argc, char** argv) { return nfc_factory_test::run(argc, argv); }
