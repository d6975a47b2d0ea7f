// Log and print texts are fixed, typos included; tests pin them.
#define LOG_TAG "NVRAM"

#include "product_info.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libnvram.h>
#include <log/log.h>

namespace product_info {
namespace {

// The result inside the tool; run turns a negative result into kExitFailure.
constexpr int kFailure = -1;
constexpr int kExitFailure = 255;  // what exit(-1) shows
// The character '0', not a NUL: bytes that a read doesn't deliver show up as text zeros.
constexpr char kUnsetByte = '0';
constexpr char kPatternByte = '1';
constexpr char kPatternMarker = '9';
constexpr int kPatternMarkerOffset = 16;
// The program name, the mode, the offset and the length. DATA comes after them, at index 4, so it
// exists only when argc is at least 5.
constexpr int kFirstArgumentCount = 4;
constexpr int kDataArgument = 4;

// The record as last read, and the text of the window shown from it.
char gRecord[kRecordCapacity];
// One byte more than the record buffer, for the NUL after a window that covers all 1024 bytes.
char gWindowText[kRecordCapacity + 1];

// Prints printFormat to standard output and logs logFormat with the same values.
__attribute__((format(printf, 1, 3), format(printf, 2, 3))) void report(const char* printFormat, const char* logFormat, ...) {
    // vprintf uses up args, so the log call needs its own copy, taken before printing.
    va_list args;
    va_start(args, logFormat);
    va_list copy;
    va_copy(copy, args);
    vprintf(printFormat, args);
    LOG_PRI_VA(ANDROID_LOG_DEBUG, LOG_TAG, logFormat, copy);
    va_end(copy);
    va_end(args);
}

// The text goes through "%s" so that a percent sign in it is not read as a format.
void logOnly(const char* text) { ALOGD("%s", text); }

// Opens the record; *size is the record's length, the product of the two
// counts taken whole (it may lie outside int, or be negative).
NvmFileDescriptor openRecord(bool forReading, int64_t* size) {
    // Both counts start at 0, so a failed open that leaves them alone gives a size of 0.
    int recordSize = 0;
    int recordCount = 0;
    const NvmFileDescriptor descriptor = NVM_GetFileDesc(iFilePRODUCT_INFOLID, &recordSize, &recordCount, forReading);
    *size = static_cast<int64_t>(recordSize) * recordCount;
    return descriptor;
}

// The lines that refuse a record larger than the buffer, per step.
struct TooBigLines {
    // Both formats take one long long, because the refused size may lie outside int.
    const char* print;
    const char* log;
};
constexpr TooBigLines kReadTooBig{"size is too big, size=%lld\n", "pv_nvram_prinfo size is too big, size=%lld\n"};
constexpr TooBigLines kWriteReadTooBig{"read size is too big, size=%lld\n", "pv_nvram_prinfo read size is too big, size=%lld\n"};
constexpr TooBigLines kWriteTooBig{"write size is too big, size=%lld\n", "pv_nvram_prinfo write size is too big, size=%lld\n"};

// True when a record of size bytes fits the 1024-byte buffer; else reports why not.
bool recordFits(int64_t size, const TooBigLines& tooBig) {
    // Has to come before any use of size as a size_t, where a negative number would turn into a
    // huge length.
    if (size < 0) {
        report("record size is invalid, size=%lld\n", "pv_nvram_prinfo record size is invalid, size=%lld\n",
               static_cast<long long>(size));
        return false;
    }
    // A record of exactly 1024 bytes still fits.
    if (size > kRecordCapacity) {
        report(tooBig.print, tooBig.log, static_cast<long long>(size));
        return false;
    }
    return true;
}

// Reads size bytes of the record into gRecord after filling it with '0'.
ssize_t readRecord(const NvmFileDescriptor& descriptor, int64_t size) {
    // Clears what an earlier read left. If the file delivers fewer bytes than asked, the rest of
    // the buffer stays '0'.
    memset(gRecord, kUnsetByte, sizeof(gRecord));
    const ssize_t got = read(descriptor.iFileDesc, gRecord, static_cast<size_t>(size));
    if (got < 0) {
        // errno is saved first, since the calls made while reporting may change it.
        const int error = errno;
        report("nvram read = %d(%s)\n", "pv_nvram_prinfo nvram read = %d(%s)\n", error, strerror(error));
    }
    return got;
}

// Closes the record on a failure path, quietly, and passes the result on.
int abandon(const NvmFileDescriptor& descriptor, int result) {
    (void)NVM_CloseFileDesc(descriptor);
    // The result of the close is ignored, so the caller returns the failure that came first.
    return result;
}

// For the paths where the work itself succeeded: a failed close is reported there and makes the
// whole step fail.
bool closeRecord(const NvmFileDescriptor& descriptor) {
    if (NVM_CloseFileDesc(descriptor)) return true;
    report("close nvram close failed\n", "pv_nvram_prinfo close nvram close failed\n");
    return false;
}

// run checks the window only against the 1024-byte capacity; this checks it against the record's
// real length. In a 16-byte record, offset 12 with length 4 fits, while 13 with 4 ends at 17 and
// is refused. The sum is taken in 64 bits so that it can't overflow.
bool windowFits(int offset, int length, int64_t size) {
    if (static_cast<int64_t>(offset) + length <= size) return true;
    report("offset and length are invalid,offset(%d),length(%d)\n",
           "pv_nvram_prinfo offset and length are invalid,offset(%d),length(%d)\n", offset, length);
    return false;
}

// The window of gRecord as text: it ends at the window's end or its first NUL.
void buildWindowText(int offset, int length) {
    memset(gWindowText, kUnsetByte, sizeof(gWindowText));
    // Stops copying at a NUL in the record and fills the rest of the window with NULs.
    strncpy(gWindowText, gRecord + offset, static_cast<size_t>(length));
    // strncpy adds no NUL when the window contains none. With a length of 1024 this is the last
    // byte of gWindowText.
    gWindowText[length] = '\0';
}

// run relies on this check: its last branch takes whatever is left over as "set".
bool isKnownMode(const char* mode) {
    static const char* const kModes[] = {"read", "write", "set", "readNLog", "writeNLog"};
    for (const char* known : kModes) {
        if (strcmp(mode, known) == 0) return true;
    }
    return false;
}

// Stops the run when DATA is missing or empty.
bool hasData(int argc, char** argv) {
    // The count has to be tested first: with four arguments argv[4] is the null pointer that ends
    // the list.
    if (argc > kDataArgument && argv[kDataArgument][0] != '\0') return true;
    report("nothing need to be written\n", "pv_nvram_prinfo nothing need to be written\n");
    return false;
}

}  // namespace

// Opens the record, checks its length, reads all of it and then shows the window. Once the open
// has succeeded, each way out closes the descriptor. The caller must have limited offset and
// length to kRecordCapacity.
int pv_prinfo_read_nvram(int offset, int length, bool verbose) {
    int64_t size = 0;
    const NvmFileDescriptor descriptor = openRecord(true, &size);
    logOnly("pv_prinfo_read_nvram pv_nvram_prinfo begin\n");
    // The failed open's negative descriptor is itself the result; there is nothing to close.
    if (descriptor.iFileDesc < 0) {
        report("nvram open = %d\n", "pv_nvram_prinfo nvram open = %d\n", descriptor.iFileDesc);
        return descriptor.iFileDesc;
    }
    if (!recordFits(size, kReadTooBig)) return abandon(descriptor, kFailure);
    // The size lies between 0 and 1024 after recordFits, so the cast to int loses nothing.
    if (verbose) report("pv nvram,size=%d\n", "pv_nvram_prinfo nvram,size=%d\n", static_cast<int>(size));
    const ssize_t got = readRecord(descriptor, size);
    if (got < 0) return abandon(descriptor, static_cast<int>(got));
    if (!windowFits(offset, length, size)) return abandon(descriptor, kFailure);
    buildWindowText(offset, length);
    if (verbose) report("prinfo is:%s\n", "pv_nvram_prinfo prinfo is:%s\n", gWindowText);
    else report("%s\n", "pv_nvram_prinfo %s\n", gWindowText);
    // The text has been printed by now, but a failed close still makes the result a failure.
    if (!closeRecord(descriptor)) return kFailure;
    logOnly("pv_prinfo_read_nvram pv_nvram_prinfo end\n");
    return 0;
}

// Changes the window by reading the whole record, replacing the window in gRecord and writing the
// whole record back, which keeps the bytes outside the window. The record is opened twice, first
// for reading and then for writing, and data must not be null.
int pv_prinfo_write_nvram(const char* data, int offset, int length, bool verbose) {
    int64_t size = 0;
    NvmFileDescriptor descriptor = openRecord(true, &size);
    logOnly("pv_prinfo_write_nvram pv_nvram_prinfo begin\n");
    if (descriptor.iFileDesc < 0) {
        report("nvram open = %d\n", "pv_nvram_prinfo nvram open = %d\n", descriptor.iFileDesc);
        return descriptor.iFileDesc;
    }
    if (!recordFits(size, kWriteReadTooBig)) return abandon(descriptor, kFailure);
    if (verbose) report("pv read nvram,size=%d\n", "pv_nvram_prinfo read nvram,size=%d\n", static_cast<int>(size));
    const ssize_t got = readRecord(descriptor, size);
    if (got < 0) return abandon(descriptor, static_cast<int>(got));
    // The reading descriptor is closed before the variable is reused for the second open;
    // otherwise it would be lost.
    if (!closeRecord(descriptor)) return kFailure;
    // A window past the record's end would be stored only in part: refuse it as the read does.
    if (!windowFits(offset, length, size)) return kFailure;

    // Replaces size with the length reported by this second open, which also decides how much is
    // written.
    descriptor = openRecord(false, &size);
    // Shown before the descriptor and the new size are checked, so the data line appears even when
    // the write is then refused.
    if (verbose) report("write nvram is %s\n", "pv_nvram_prinfo write nvram is %s\n", data);
    else report("%s\n", "pv_nvram_prinfo write nvram is %s\n", data);
    if (descriptor.iFileDesc < 0) {
        report("nvram open = %d\n", "pv_nvram_prinfo nvram open = %d\n", descriptor.iFileDesc);
        return descriptor.iFileDesc;
    }
    // The record may have changed since it was read: never write past the buffer.
    if (!recordFits(size, kWriteTooBig)) return abandon(descriptor, kFailure);
    // Data shorter than the window is padded with NULs; longer data is cut off at the window's
    // end.
    if (length > 0) strncpy(gRecord + offset, data, static_cast<size_t>(length));
    buildWindowText(offset, length);
    // Compares before anything is written, and so refuses data that was cut off. With length 4,
    // "abcdef" leaves "abcd" in the window and fails, while "ab" leaves "ab" and two NULs, reads
    // back as "ab" and passes. A length of 0 fails for any data that isn't empty.
    if (strcmp(data, gWindowText) != 0) {
        report("nvram writted error,nvram_read(%s)\n", "pv_nvram_prinfo nvram writted error,nvram_read(%s)\n", gWindowText);
        return abandon(descriptor, kFailure);
    }
    // Writes from the start of the record, not just the window. If the record grew from 16 to 32
    // bytes since the read, the added bytes are written as '0'.
    const ssize_t written = write(descriptor.iFileDesc, gRecord, static_cast<size_t>(size));
    if (written < 0) {
        const int error = errno;
        report("nvram write = %d(%s)\n", "pv_nvram_prinfo nvram write = %d(%s)\n", error, strerror(error));
        return abandon(descriptor, static_cast<int>(written));
    }
    if (!closeRecord(descriptor)) return kFailure;
    logOnly("pv_prinfo_write_nvram pv_nvram_prinfo end\n");
    return 0;
}

// Replaces the whole record without reading it first. The buffer must hold kRecordCapacity bytes,
// because recordFits lets a record of that length through.
int pv_prinfo_test_write_nvram(char* buffer) {
    int64_t size = 0;
    const NvmFileDescriptor descriptor = openRecord(false, &size);
    logOnly("pv_prinfo_test_write_nvram pv_nvram_prinfo begin\n");
    if (descriptor.iFileDesc < 0) {
        report("nvram open = %d\n", "pv_nvram_prinfo nvram open = %d\n", descriptor.iFileDesc);
        return descriptor.iFileDesc;
    }
    // The pattern buffer holds one record of the tool's capacity: a record
    // that does not fit is refused, as the other modes refuse it.
    if (!recordFits(size, kReadTooBig)) return abandon(descriptor, kFailure);
    const int patternSize = static_cast<int>(size);
    memset(buffer, kPatternByte, static_cast<size_t>(patternSize));
    buffer[0] = kPatternByte;
    // Only a record of at least 17 bytes has a byte at offset 16; a shorter one gets the plain
    // pattern.
    if (patternSize > kPatternMarkerOffset) buffer[kPatternMarkerOffset] = kPatternMarker;
    // A failed write doesn't return at once: the result is kept so that the close and the final
    // log line still follow.
    int result = 0;
    const ssize_t written = write(descriptor.iFileDesc, buffer, static_cast<size_t>(patternSize));
    if (written < 0) {
        const int error = errno;
        report("nvram write = %d(%s)\n", "pv_nvram_prinfo nvram write = %d(%s)\n", error, strerror(error));
        result = static_cast<int>(written);
    }
    // A failed close counts only if the write succeeded, so the earlier error isn't replaced.
    if (!closeRecord(descriptor) && result == 0) result = kFailure;
    logOnly("pv_prinfo_test_write_nvram pv_nvram_prinfo end\n");
    return result;
}

// Checks the arguments in order, carries out one mode and turns its result into an exit status.
// Too few arguments, an empty length and a window out of range end with 0; an unknown mode,
// missing data and a failed operation end with 255.
int run(int argc, char** argv) {
    logOnly("pv_nvram_productinfo pv_nvram_prinfo entry\n");
    if (argc < kFirstArgumentCount) {
        report("argc value invalid,Expected:4,Actual:%d,\n EX:vendor/bin/pvx_product_info read/write/set offset offsetLength \n",
               "argc value invalid,Expected:4,Actual:%d,\n EX:vendor/bin/pvx_product_info read/write/set offset offsetLength \n",
               argc);
        return 0;
    }
    const char* mode = argv[1];
    const char* offsetText = argv[2];
    const char* lengthText = argv[3];
    if (!isKnownMode(mode)) {
        report("invalid md_id(%s), exit\n", "pv_nvram_prinfo invalid md_id(%s), exit\n", mode);
        return kExitFailure;
    }
    // Refused as text, because atoi would turn an empty length into 0, which the range check
    // accepts.
    if (lengthText[0] == '\0') {
        report("invalid offset(%s), length(%s), exit\n", "pv_nvram_prinfo invalid offset(%s), length(%s), exit\n",
               offsetText, lengthText);
        return 0;
    }
    const int offset = atoi(offsetText);
    const int length = atoi(lengthText);
    // The offset runs from 0 to 1023 and the window may end at 1024 at most: 1000 with 24 passes,
    // 1000 with 25 does not. The sum is taken in 64 bits because length may be close to the
    // largest int.
    if (offset < 0 || offset > kRecordCapacity - 1 || length < 0 || static_cast<int64_t>(offset) + length > kRecordCapacity) {
        report("invalid nvram_offset(%d), nvram_length(%d), exit\n",
               "pv_nvram_prinfo invalid nvram_offset(%d), nvram_length(%d), exit\n", offset, length);
        return 0;
    }
    const bool readMode = strcmp(mode, "read") == 0;
    const bool writeMode = strcmp(mode, "write") == 0;
    const bool setMode = strcmp(mode, "set") == 0;
    // The two NLog modes leave out the progress and result lines, so a successful readNLog prints
    // just the window's text.
    const bool verboseMode = readMode || writeMode || setMode;
    if (verboseMode) {
        report("nvram_offset(%d), nvram_length(%d)\n", "pv_nvram_prinfo nvram_offset(%d), nvram_length(%d)\n", offset, length);
    }

    int result = 0;
    if (readMode) {
        report("read pv pr info\n", "pv_nvram_prinfo read pv pr info\n");
        result = pv_prinfo_read_nvram(offset, length, true);
    } else if (strcmp(mode, "readNLog") == 0) {
        result = pv_prinfo_read_nvram(offset, length, false);
    } else if (writeMode) {
        report("write pv pr info\n", "pv_nvram_prinfo write pv pr info\n");
        // Returns directly, so no "res is" line follows. The check must come before argv[4] is
        // printed or passed on.
        if (!hasData(argc, argv)) return kExitFailure;
        report("argv[4] is %s\n", "pv_nvram_prinfo argv[4] is %s\n", argv[kDataArgument]);
        result = pv_prinfo_write_nvram(argv[kDataArgument], offset, length, true);
    } else if (strcmp(mode, "writeNLog") == 0) {
        if (!hasData(argc, argv)) return kExitFailure;
        result = pv_prinfo_write_nvram(argv[kDataArgument], offset, length, false);
    } else {
        // The window was checked like that of any other mode, but the pattern covers the whole
        // record.
        report("test write pv pr info\n", "pv_nvram_prinfo test write pv pr info\n");
        char pattern[kRecordCapacity];
        result = pv_prinfo_test_write_nvram(pattern);
    }
    if (verboseMode) report("res is %d\n", "pv_nvram_prinfo res is %d\n", result);
    ALOGD("pv_nvram_productinfo pv_nvram_prinfo end res=%d\n", result);
    return result >= 0 ? 0 : kExitFailure;
}

}  // namespace product_info
