// The nfc_factory_test tool's work: runs one numbered NFC factory test and
// prints its outcome (nfc_factory_test_main.cpp is the program's entry).
#ifndef NFC_FACTORY_TEST_FACTORY_TEST_RUNNER_H
#define NFC_FACTORY_TEST_FACTORY_TEST_RUNNER_H

namespace nfc_factory_test {

// Prints the usage text with the program name.
void usage(const char* programName);

// The whole run; always returns 0 (factory scripts read the printed outcomes).
int run(int argc, char** argv);

}  // namespace nfc_factory_test

#endif  // NFC_FACTORY_TEST_FACTORY_TEST_RUNNER_H
