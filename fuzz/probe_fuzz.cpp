// Mutated media files through the whole `probe` command: the source reader opens
// them, both passes decode them, the document goes to /dev/null. A crash, a hang
// or a sanitizer report is a fault; a failure document is not.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/os.h"
#include "probe/probe.h"

namespace {

std::string scratch_path() {
    static const std::string path = "/tmp/qm_probe_fuzz_" + std::to_string(getpid()) + ".media";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The documents are of no interest; libFuzzer reports on standard error.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        std::fflush(stdout);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = scratch_path();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    if (size) std::fwrite(data, 1, size, file);
    std::fclose(file);
    CommonOptions common;  // no progress lines
    run_probe({L"probe", os::utf8_to_wide(path), L"--luma", L"--audio-onsets"}, common);
    unlink(path.c_str());
    return 0;
}
