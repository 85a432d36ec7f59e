// Two files in a directory of the fuzz target's own, opened through it as a run opens
// its part files: the input is written to the first, the rewrite goes to the second.
// Made once and removed at the end.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os.h"

inline bool never_stop() {
    return false;
}

struct FuzzFiles {
    std::string dir;
    os::OutputDirectory directory;
    explicit FuzzFiles(const char* name) {
        std::string pattern = std::string("/tmp/qm_") + name + "_fuzz.XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        for (const char* file : {"/source.mp4", "/target.mp4"}) {
            std::FILE* made = std::fopen((dir + file).c_str(), "wbx");
            if (!made || std::fclose(made) != 0) std::abort();
        }
        if (os::open_output_directory(os::utf8_to_wide(dir + "/target.mp4"), directory) != 0) std::abort();
    }
    ~FuzzFiles() {
        os::delete_output_file(directory, L"source.mp4");
        os::delete_output_file(directory, L"target.mp4");
        os::close_output_directory(directory);
        rmdir(dir.c_str());
    }
    // The input written to the first file, that file opened again for reading and the
    // second emptied for writing.
    void take(const std::uint8_t* data, std::size_t size, os::DiskFile& source, os::DiskFile& target) {
        if (os::open_output_file(directory, L"source.mp4", true, source) != 0 ||
            (size && os::write_to_file(source, data, static_cast<std::uint32_t>(size)) != 0) ||
            os::close_file(source) != 0)
            std::abort();
        if (os::open_output_file(directory, L"source.mp4", false, source) != 0 ||
            os::open_output_file(directory, L"target.mp4", true, target) != 0)
            std::abort();
    }
    FuzzFiles(const FuzzFiles&) = delete;
    FuzzFiles& operator=(const FuzzFiles&) = delete;
};
