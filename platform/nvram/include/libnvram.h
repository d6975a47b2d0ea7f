// Host stand-in for the NVRAM access library: opens NVRAM records by their
// identifier and hands back an ordinary file descriptor.
#ifndef LIBNVRAM_H
#define LIBNVRAM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What NVM_GetFileDesc returns and NVM_CloseFileDesc takes back: the
// descriptor of the open record (negative when the open failed) and two
// words of the library's own.
typedef struct {
    int32_t iFileDesc;
    uint32_t uRecordId;
    uint32_t uOpenForRead;
} NvmFileDescriptor;

// Opens record file_lid for reading (IsRead true) or writing, at its first
// byte. *pRecSize times *pRecNum is the record's length in bytes.
NvmFileDescriptor NVM_GetFileDesc(int file_lid, int* pRecSize, int* pRecNum, bool IsRead);

// Closes a descriptor from NVM_GetFileDesc; true when it was closed.
bool NVM_CloseFileDesc(NvmFileDescriptor FileID);

// Identifier of the product-information record.
extern int iFilePRODUCT_INFOLID;

#ifdef __cplusplus
}
#endif

#endif  // LIBNVRAM_H
