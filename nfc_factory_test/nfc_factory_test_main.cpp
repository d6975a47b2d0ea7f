/*
 * Program entry: hands the command line to run(), whose result becomes the exit status.
 */
#include "factory_test_runner.h"

int main(int argc, char** argv) { return nfc_factory_test::run(argc, argv); }
