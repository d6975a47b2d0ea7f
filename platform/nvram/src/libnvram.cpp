// The host NVRAM store: the product-information record is the file
// $EMD_ROOT/nvram/product_info.bin, whose length is the record's length.
// A missing record is created as 1024 zero bytes; opening for writing never
// truncates, so a record is always written in place.
#include <libnvram.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include <emd_base/UniqueFd.h>
#include <emd_host/root.h>

namespace {

constexpr int kProductInfoRecordId = 59;
constexpr char kNvramDirectory[] = "/nvram";
constexpr char kProductInfoFile[] = "/nvram/product_info.bin";
constexpr off_t kNewRecordLength = 1024;
constexpr mode_t kRecordMode = 0644;

NvmFileDescriptor failed(int file_lid, bool isRead) {
    return NvmFileDescriptor{-1, static_cast<uint32_t>(file_lid), isRead ? 1u : 0u};
}

// Creates the record as zero bytes unless it exists.
bool provision(const std::string& path) {
    if (!emd::host::makeDirectories(emd::host::hostPath(kNvramDirectory))) return false;
    emd::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kRecordMode));
    if (fd.get() < 0) return errno == EEXIST;
    const bool sized = ftruncate(fd.get(), kNewRecordLength) == 0;
    return fd.closeReporting() == 0 && sized;
}

}  // namespace

extern "C" {

int iFilePRODUCT_INFOLID = kProductInfoRecordId;

NvmFileDescriptor NVM_GetFileDesc(int file_lid, int* pRecSize, int* pRecNum, bool IsRead) {
    if (file_lid != kProductInfoRecordId || pRecSize == nullptr || pRecNum == nullptr) return failed(file_lid, IsRead);
    const std::string path = emd::host::hostPath(kProductInfoFile);
    if (!provision(path)) return failed(file_lid, IsRead);
    emd::UniqueFd fd(open(path.c_str(), (IsRead ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0) return failed(file_lid, IsRead);
    // A length past INT_MAX is reported as a record size and a count whose
    // product is the length (rounded up to a whole count), never wrapped.
    // A length that not even INT_MAX records of INT_MAX bytes hold is
    // reported as exactly that, still too big.
    constexpr int64_t kMaxCount = int64_t{1} << 30;
    int64_t count = 1;
    const auto perRecord = [&status](int64_t records) { return status.st_size / records + (status.st_size % records != 0); };
    while (perRecord(count) > INT_MAX && count < kMaxCount) count *= 2;
    if (perRecord(count) > INT_MAX) {
        *pRecSize = INT_MAX;
        *pRecNum = INT_MAX;
    } else {
        *pRecSize = static_cast<int>(perRecord(count));
        *pRecNum = static_cast<int>(count);
    }
    // The descriptor is the caller's now, until NVM_CloseFileDesc.
    return NvmFileDescriptor{fd.release(), static_cast<uint32_t>(file_lid), IsRead ? 1u : 0u};
}

bool NVM_CloseFileDesc(NvmFileDescriptor FileID) {
    if (FileID.iFileDesc < 0) return false;
    return emd::UniqueFd(FileID.iFileDesc).closeReporting() == 0;
}

}  // extern "C"
