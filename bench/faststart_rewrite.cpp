// Rewrites a copy of an MP4 whose index is last with the index first, through the
// part files as a run does it (mp4/faststart.h), and prints the time that took in
// milliseconds. The copy is made before the clock starts.
// Usage: bench_faststart_rewrite <source.mp4> <work dir>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "mp4/faststart.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string part = std::string(argv[2]) + "/.out.mp4.bench.quillmere-part";
    {
        std::ifstream in(argv[1], std::ios::binary);
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!in || !out) return 1;
    }
    OutputFile file{os::utf8_to_wide(std::string(argv[2]) + "/out.mp4"), os::utf8_to_wide(part)};
    const auto start = std::chrono::steady_clock::now();
    const std::string message = put_index_first(file);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    os::delete_file(file.part_path);
    if (!message.empty()) {
        std::printf("%s\n", message.c_str());
        return 1;
    }
    std::printf("%.1f\n", took.count());
    return 0;
}
