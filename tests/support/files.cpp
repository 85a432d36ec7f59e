/*
 * Gives tests a scratch directory that lives as long as its TempDir, plus whole-file reads and
 * writes and size checks.
 */
#include "support/files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

TempDir::TempDir() {
    // mkdtemp replaces the six X in place, so the name must be a writable array, not a pointer to
    // a literal.
    char name[] = "/tmp/qm_test_XXXXXX";
    path_ = mkdtemp(name);
}

std::vector<std::string> TempDir::names_of(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code passed, a directory that cannot be opened yields no entries, and so an
    // empty list.
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

bool write_bytes(const std::string& path, const char* bytes, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes, static_cast<std::streamsize>(size));
    // Closing flushes what is still buffered, so that good() also covers a write that fails only
    // at this point.
    out.close();
    return out.good();
}

}  // namespace

bool write_file(const std::string& path, const std::string& bytes) {
    return write_bytes(path, bytes.data(), bytes.size());
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    return write_bytes(path, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

long long file_bytes(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return -1;
    return static_cast<long long>(info.st_size);
}

bool file_exists(const std::string& path) {
    return file_bytes(path) >= 0;
}
