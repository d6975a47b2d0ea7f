// Log and print texts are fixed, typos included; tests pin them.
#define LOG_TAG "EM/HIDL/McfConfig"

#include "ModuleMcfGetFileList.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>

#include <log/log.h>

#include <emd_base/DevicePath.h>

namespace {

constexpr size_t kSizeTextSize = 32;
constexpr char kDirectoryMarker[] = "-2";

// The characters that end a name and an entry in the list text: a name that
// holds one would read as entries of its own choosing.
constexpr char kListSeparators[] = ":;";

// The endings that mark a modem configuration file, tested in this order.
constexpr const char* kListedEndings[] = {"bin", "mcfota", "mcfopota"};

bool isListedName(const char* name) {
    const size_t length = strlen(name);
    for (const char* ending : kListedEndings) {
        const size_t endingLength = strlen(ending);
        if (length >= endingLength && strcmp(name + length - endingLength, ending) == 0) return true;
    }
    return false;
}

bool holdsListSeparator(const char* name) { return strpbrk(name, kListSeparators) != nullptr; }

// Appends to a bounded text: each piece keeps what fits, and the first piece
// that does not fit whole ends the appending.
class BoundedText {
  public:
    BoundedText(char* buffer, size_t size) : mBuffer(buffer), mCapacity(size - 1), mLength(strnlen(buffer, mCapacity)) {}

    // False once a piece did not fit whole; a piece that fills the text to
    // its capacity exactly fits.
    bool append(const char* piece) {
        const size_t length = strlen(piece);
        const size_t room = mCapacity - mLength;
        const size_t copied = length < room ? length : room;
        memcpy(mBuffer + mLength, piece, copied);
        mLength += copied;
        mBuffer[mLength] = '\0';
        return length <= room;
    }

  private:
    char* mBuffer;
    size_t mCapacity;
    size_t mLength;
};

// Builds root/name into path; false when it would need more than the buffer holds.
bool buildPath(char* path, const char* root, const char* name) {
    path[0] = '\0';
    BoundedText text(path, ModuleMcfGetFileList::kPathSize);
    return text.append(root) && text.append("/") && text.append(name);
}

// Appends one entry; false when the list is full.
bool appendDirectory(BoundedText& list, const char* name) {
    return list.append(name) && list.append(":") && list.append(kDirectoryMarker) && list.append(";");
}

bool appendFile(BoundedText& list, char* path) {
    if (!list.append(path)) return false;
    const int64_t size = ModuleMcfGetFileList::file_size(path);
    if (!list.append(":")) return false;
    char sizeText[kSizeTextSize] = {};
    const int printed = snprintf(sizeText, sizeof(sizeText), "%ld", static_cast<long>(size));
    if (printed < 0 || static_cast<size_t>(printed) >= sizeof(sizeText)) ALOGI("[McfConfig->searchdir] get pathSize error!");
    return list.append(sizeText) && list.append(";");
}

}  // namespace

void ModuleMcfGetFileList::searchdir(const char* root, char* list) {
    ALOGI("[McfConfig->searchdir] root dir %s", root);
    char path[kPathSize] = {};
    if (root == nullptr) return;
    DIR* directory = opendir(emd::devicePath(root).c_str());
    if (directory == nullptr) {
        ALOGI("[McfConfig] read null from %s", root);
    } else {
        BoundedText text(list, kListSize);
        bool listing = true;
        while (listing) {
            const dirent* entry = readdir(directory);
            if (entry == nullptr) break;
            const char* name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            if (!buildPath(path, root, name)) break;
            // Only a name that would reach the list is refused for its
            // separators; one skipped anyway keeps its usual line.
            const bool listedDirectory = entry->d_type == DT_DIR && name[0] != '.';
            const bool listedFile = entry->d_type == DT_REG && isListedName(name);
            if ((listedDirectory || listedFile) && holdsListSeparator(name)) {
                ALOGE("[McfConfig->searchdir] name holds a list separator, left out: %s", path);
            } else if (entry->d_type == DT_DIR) {
                ALOGI("[McfConfig->searchdir] read dir: %s", path);
                if (listedDirectory) listing = appendDirectory(text, name);
            } else if (listedFile) {
                ALOGI("[McfConfig->searchdir] read file: %s", path);
                listing = appendFile(text, path);
            } else if (entry->d_type == DT_REG) {
                ALOGI("[McfConfig->searchdir] pass file: %s", path);
            }
        }
    }
    ALOGI("[McfConfig->searchdir] read:%s", list);
    if (directory != nullptr) closedir(directory);
}

int64_t ModuleMcfGetFileList::file_size(char* path) {
    FILE* file = fopen(emd::devicePath(path).c_str(), "r");
    if (file == nullptr) return -1;
    int64_t size = 0;
    if (fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
        if (size == -1) ALOGE("ftell file get error!");
    }
    if (fclose(file) != 0) ALOGE("Failed to close fp");
    ALOGI("[McfConfig->file_size] get file size : %ld from %s", static_cast<long>(size), path);
    return size;
}
