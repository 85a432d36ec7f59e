// The fragmented MP4 reader and the finishing rewrite on arbitrary bytes, through real
// files as a run does it: reading ends in kept fragments or a refusal, and kept
// fragments are always written whole.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mp4/fragments.h"

namespace {

bool never_stop() {
    return false;
}

// Two files in a directory of this process's own, opened through it as a run opens
// its part files; made once and removed at the end.
struct Files {
    std::string dir;
    os::OutputDirectory directory;
    Files() {
        char pattern[] = "/tmp/qm_recover_fuzz.XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        for (const char* name : {"/source.mp4", "/target.mp4"}) {
            std::FILE* made = std::fopen((dir + name).c_str(), "wbx");
            if (!made || std::fclose(made) != 0) std::abort();
        }
        if (os::open_output_directory(os::utf8_to_wide(dir + "/target.mp4"), directory) != 0) std::abort();
    }
    ~Files() {
        os::delete_output_file(directory, L"source.mp4");
        os::delete_output_file(directory, L"target.mp4");
        os::close_output_directory(directory);
        rmdir(dir.c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Files files;
    os::DiskFile source, target;
    if (os::open_output_file(files.directory, L"source.mp4", true, source) != 0 ||
        (size && os::write_to_file(source, data, static_cast<std::uint32_t>(size)) != 0) || os::close_file(source) != 0)
        std::abort();
    if (os::open_output_file(files.directory, L"source.mp4", false, source) != 0 ||
        os::open_output_file(files.directory, L"target.mp4", true, target) != 0)
        std::abort();
    FragmentedFile file;
    const FragmentReadResult read = read_fragments(source, never_stop, file);
    if (read.stopped || FAILED(read.status) || file.kept_end > size) std::abort();
    if (read.refusal == FragmentRefusal::none && file.fragments > 0) {
        const FinishResult written = write_finished(file, source, target, size % 2 == 0, never_stop);
        std::int64_t bytes = 0;
        if (written.stopped || FAILED(written.status) || os::disk_file_size(target, bytes) != 0 || bytes <= 0)
            std::abort();
    }
    os::close_file(source);
    os::close_file(target);
    return 0;
}
