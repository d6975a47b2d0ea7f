// pvx_product_info: reads and writes a window of the product-information
// NVRAM record from the command line.
#ifndef PRODUCT_INFO_PRODUCT_INFO_H
#define PRODUCT_INFO_PRODUCT_INFO_H

namespace product_info {

constexpr int kRecordCapacity = 1024;

// Reads the window and shows it (verbose: with its report lines). 0 or negative.
int pv_prinfo_read_nvram(int offset, int length, bool verbose);

// Writes data into the window of the record. 0 or negative.
int pv_prinfo_write_nvram(const char* data, int offset, int length, bool verbose);

// Overwrites the record with the test pattern, using buffer. 0 or negative.
int pv_prinfo_test_write_nvram(char* buffer);

// The whole command line; returns the process's exit status (0, or 255 for
// what the tool reports with exit(-1)).
int run(int argc, char** argv);

}  // namespace product_info

#endif  // PRODUCT_INFO_PRODUCT_INFO_H
