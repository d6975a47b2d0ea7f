// Answers, with the platform's own libvintf, what the build's VINTF check
// (check_vintf_compatible) asks of a device manifest: every HAL instance it
// declares is declared by the framework compatibility matrices combined for
// the device's target FCM level. Built from the platform tree by
// check_vintf.py, never part of the product.
//
// Usage: vintf_hal_check --level N --manifest FILE... --matrix FILE...
// Prints each manifest instance and whether a matrix entry matches it;
// exit 0 when all match, 1 when one does not, 2 for bad input.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <hidl/metadata.h>
#include <vintf/CompatibilityMatrix.h>
#include <vintf/HalManifest.h>
#include <vintf/RuntimeInfo.h>
#include <vintf/parse_xml.h>

namespace android::vintf {

// RuntimeInfo (libkver) is left out of this build; parse_string.cpp names a
// few of its accessors for dumps that no manifest or matrix check makes.
const std::string& RuntimeInfo::osName() const { std::abort(); }
const std::string& RuntimeInfo::nodeName() const { std::abort(); }
const std::string& RuntimeInfo::osRelease() const { std::abort(); }
const std::string& RuntimeInfo::osVersion() const { std::abort(); }
const std::string& RuntimeInfo::hardwareId() const { std::abort(); }
const std::map<std::string, std::string>& RuntimeInfo::kernelConfigs() const { std::abort(); }
size_t RuntimeInfo::kernelSepolicyVersion() const { std::abort(); }
const std::string& RuntimeInfo::cpuInfo() const { std::abort(); }

namespace details {

// check_vintf.cpp reaches CompatibilityMatrix::combine and
// HalManifest::checkUnusedHals through this friend of both.
class CheckVintfUtils {
   public:
    static std::unique_ptr<CompatibilityMatrix> combine(Level level,
                                                        std::vector<CompatibilityMatrix>* fragments,
                                                        std::string* error) {
        return CompatibilityMatrix::combine(level, fragments, error);
    }

    static std::set<std::string> unusedHals(const HalManifest& manifest,
                                            const CompatibilityMatrix& matrix) {
        // No HIDL metadata: an instance counts only when a matrix entry
        // matches its own package, version, interface and instance.
        return manifest.checkUnusedHals(matrix, std::vector<HidlInterfaceMetadata>{});
    }
};

}  // namespace details
}  // namespace android::vintf

namespace {

using android::vintf::CompatibilityMatrix;
using android::vintf::HalManifest;
using android::vintf::Level;

constexpr int kAllDeclared = 0;
constexpr int kUndeclared = 1;
constexpr int kBadInput = 2;

struct Arguments {
    Level level = Level::UNSPECIFIED;
    std::vector<std::string> manifests;
    std::vector<std::string> matrices;
};

bool readFile(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    *text = out.str();
    return true;
}

template <typename T>
bool parse(const std::string& path, T* object) {
    std::string xml, error;
    if (!readFile(path, &xml)) {
        std::cerr << path << ": cannot be read\n";
        return false;
    }
    object->setFileName(path);
    if (!android::vintf::fromXml(object, xml, &error)) {
        std::cerr << path << ": libvintf cannot parse it: " << error << "\n";
        return false;
    }
    return true;
}

bool parseArguments(int argc, char** argv, Arguments* args) {
    std::vector<std::string>* list = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--manifest") {
            list = &args->manifests;
        } else if (word == "--matrix") {
            list = &args->matrices;
        } else if (word == "--level" && i + 1 < argc) {
            args->level = static_cast<Level>(std::strtoul(argv[++i], nullptr, 10));
            list = nullptr;
        } else if (list != nullptr) {
            list->push_back(word);
        } else {
            return false;
        }
    }
    return args->level != Level::UNSPECIFIED && !args->manifests.empty() &&
           !args->matrices.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    if (!parseArguments(argc, argv, &args)) {
        std::cerr << "usage: " << argv[0] << " --level N --manifest FILE... --matrix FILE...\n";
        return kBadInput;
    }
    std::vector<CompatibilityMatrix> fragments(args.matrices.size());
    for (size_t i = 0; i < args.matrices.size(); ++i) {
        if (!parse(args.matrices[i], &fragments[i])) return kBadInput;
    }
    std::string error;
    auto combined = android::vintf::details::CheckVintfUtils::combine(args.level, &fragments, &error);
    if (combined == nullptr) {
        std::cerr << "the framework matrices do not combine: " << error << "\n";
        return kBadInput;
    }

    int status = kAllDeclared;
    for (const auto& path : args.manifests) {
        HalManifest manifest;
        if (!parse(path, &manifest)) return kBadInput;
        if (manifest.type() != android::vintf::SchemaType::DEVICE) {
            std::cerr << path << ": not a device manifest\n";
            return kBadInput;
        }
        auto unused = android::vintf::details::CheckVintfUtils::unusedHals(manifest, *combined);
        size_t instances = 0;
        manifest.forEachInstance([&](const auto& instance) {
            ++instances;
            bool declared = unused.count(instance.description()) == 0;
            std::cout << path << ": " << instance.description()
                      << (declared ? " is declared by the framework matrix\n"
                                   : " is not declared by any framework matrix\n");
            if (!declared) status = kUndeclared;
            return true;
        });
        if (instances == 0) {
            std::cerr << path << ": declares no HAL instance\n";
            return kBadInput;
        }
    }
    return status;
}
