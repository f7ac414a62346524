#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace velkora::testing {

inline std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline unsigned permissionBits(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 07777 + 1;
    return info.st_mode & 07777;
}

/// Files in `folder` other than `keep` and lock files: leftovers of an interrupted replace.
inline int strayFiles(const std::filesystem::path& folder, const std::filesystem::path& keep) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (entry.path() == keep || name.ends_with(".lock")) continue;
        ++count;
    }
    return count;
}

/// Contents that no store accepts: each must read as empty.
inline const char* const kCorruptContents[] = {
    "",
    "{",
    "not json at all",
    "[]",
    "{\"version\":1}",
    "{\"version\":2,\"records\":[]}",
    "{\"version\":\"1\",\"records\":[]}",
    "{\"version\":1,\"records\":{}}",
    "{\"version\":1,\"records\":[42]}",
    "{\"version\":1,\"records\":[{\"key\":\"a\"}]}",
    "{\"version\":1,\"records\":[{\"key\":\"a\",\"value\":7}]}",
    "{\"version\":1,\"records\":[{\"key\":\"a\",\"value\":{\"base64\":\"%%%\"}}]}",
    "\xff\xfe\x00garbage",
};

}  // namespace velkora::testing
