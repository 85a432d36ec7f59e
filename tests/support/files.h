// Files of a test: a scratch directory, whole files read and written, sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh empty directory under /tmp, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // The names in the directory (or in `directory`), sorted, without "." and "..".
    std::vector<std::string> names() const { return names_of(path_); }
    static std::vector<std::string> names_of(const std::string& directory);

private:
    std::string path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file with `bytes`; true when all of them were written.
bool write_file(const std::string& path, const std::string& bytes);
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The size of a file in bytes, -1 when it does not exist.
long long file_bytes(const std::string& path);
bool file_exists(const std::string& path);
