// The fragmented MP4 reader and the finishing rewrite on arbitrary bytes, through real
// files as a run does it: reading ends in kept fragments or a refusal, and kept
// fragments are always written whole.
#include <cstdint>
#include <cstdlib>

#include "fuzz_files.h"
#include "mp4/fragments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzFiles files("recover");
    os::DiskFile source, target;
    files.take(data, size, source, target);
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
