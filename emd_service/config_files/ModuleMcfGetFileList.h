// Lists the modem configuration files of one directory into one line of text.
#ifndef EMD_SERVICE_CONFIG_FILES_MODULE_MCF_GET_FILE_LIST_H
#define EMD_SERVICE_CONFIG_FILES_MODULE_MCF_GET_FILE_LIST_H

#include <cstddef>
#include <cstdint>

class ModuleMcfGetFileList {
  public:
    // The list buffer: at most 10239 characters and the terminator.
    static constexpr size_t kListSize = 10240;
    // The path being built: at most 4095 characters and the terminator.
    static constexpr size_t kPathSize = 4096;

    ModuleMcfGetFileList() = delete;

    // Appends the entries of the directory root to the NUL-terminated text in
    // list (kListSize bytes): "name:-2;" per sub-directory and
    // "root/name:size;" per file ending in "bin", "mcfota" or "mcfopota".
    static void searchdir(const char* root, char* list);

    // The size of a file in bytes; -1 when it cannot be opened or its end
    // position cannot be read, 0 when seeking to its end fails.
    static int64_t file_size(char* path);
};

#endif  // EMD_SERVICE_CONFIG_FILES_MODULE_MCF_GET_FILE_LIST_H
