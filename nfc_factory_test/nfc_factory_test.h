// nfc_factory_test: runs one numbered NFC factory test and prints its outcome.
#ifndef NFC_FACTORY_TEST_NFC_FACTORY_TEST_H
#define NFC_FACTORY_TEST_NFC_FACTORY_TEST_H

namespace nfc_factory_test {

// Prints the usage text with the program name.
void usage(const char* programName);

// The whole run; always returns 0 (factory scripts read the printed outcomes).
int run(int argc, char** argv);

}  // namespace nfc_factory_test

#endif  // NFC_FACTORY_TEST_NFC_FACTORY_TEST_H
