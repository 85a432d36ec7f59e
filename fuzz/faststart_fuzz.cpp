// The fast start rewrite on arbitrary bytes, through real files as a run does it:
// it must end in success or in its own refusal, and a success must hold every byte
// of the input (the index may only grow, by widened chunk offset tables).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mp4/faststart.h"

namespace {

bool never_stop() {
    return false;
}

// Two files in a directory of this process's own, made once and removed at the end.
struct Files {
    std::string dir;
    std::wstring source, target;
    Files() {
        char pattern[] = "/tmp/qm_faststart_fuzz.XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        source = os::utf8_to_wide(dir + "/source.mp4");
        target = os::utf8_to_wide(dir + "/target.mp4");
        if (os::create_new_file(source, L"") != 0 || os::create_new_file(target, L"") != 0) std::abort();
    }
    ~Files() {
        os::delete_file(source);
        os::delete_file(target);
        rmdir(dir.c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Files files;
    os::DiskFile source, target;
    if (os::open_file_to_write(files.source, source) != 0 ||
        (size && os::write_to_file(source, data, static_cast<std::uint32_t>(size)) != 0) || os::close_file(source) != 0)
        std::abort();
    if (os::open_file_to_read(files.source, source) != 0 || os::open_file_to_write(files.target, target) != 0)
        std::abort();
    const IndexFirstResult result = write_index_first(source, target, never_stop);
    std::int64_t written = 0;
    if (os::disk_file_size(target, written) != 0) std::abort();
    os::close_file(source);
    os::close_file(target);
    if (result.stopped) std::abort();
    if (result.status == S_OK) {
        if (written < static_cast<std::int64_t>(size)) std::abort();
        return 0;
    }
    const HRESULT refusals[] = {MF_E_INVALID_FILE_FORMAT, static_cast<HRESULT>(0x80070216u)};
    for (HRESULT refusal : refusals)
        if (result.status == refusal) return 0;
    std::abort();
}
