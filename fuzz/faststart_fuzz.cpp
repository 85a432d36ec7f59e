// The fast start rewrite on arbitrary bytes, through real files as a run does it:
// it must end in success or in its own refusal, and a success must hold every byte
// of the input (the index may only grow, by widened chunk offset tables).
#include <cstdint>
#include <cstdlib>

#include "fuzz_files.h"
#include "mp4/faststart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzFiles files("faststart");
    os::DiskFile source, target;
    files.take(data, size, source, target);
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
