// Rewrites a copy of an MP4 whose index is last with the index first, through the
// part files as a run does it (mp4/faststart.h), and prints the time that took in
// milliseconds. The copy is made before the clock starts.
// Usage: bench_faststart_rewrite <source.mp4> <work dir>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mp4/faststart.h"

namespace {

// The run's part file beside <work dir>/out.mp4, holding the bytes of `source`.
bool make_part_file(const char* source, const std::string& dir, OutputFile& file) {
    const char* refusal = nullptr;
    if (FAILED(choose_destination(os::utf8_to_wide(dir + "/out.mp4"), file, refusal)) || FAILED(create_part_file(file)))
        return false;
    close_part_stream(file);
    os::DiskFile part;
    if (os::open_output_file(file.directory, file.part_name, true, part) != 0) return false;
    std::ifstream in(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    bool ok = true;
    while (ok && in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::uint32_t>(in.gcount());
        ok = got == 0 || os::write_to_file(part, block.data(), got) == 0;
    }
    return os::close_file(part) == 0 && ok && in.eof();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    OutputFile file;
    if (!make_part_file(argv[1], argv[2], file)) {
        remove_part_file(file);
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const IndexFirstResult moved = put_index_first(file);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    remove_part_file(file);
    if (FAILED(moved.status) || moved.stopped) {
        std::printf("the rewrite failed (0x%08x)\n", static_cast<unsigned>(moved.status));
        return 1;
    }
    std::printf("%.1f\n", took.count());
    return 0;
}
