// The program finds its media library (the work-alike and the FFmpeg libraries under
// it) at the availability probe, not at exec: a copy of the program without it still
// answers the version query, and every other run says that the library is missing.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/document.h"
#include "support/files.h"
#include "support/host.h"

#ifndef QM_MF_LIBRARY
#define QM_MF_LIBRARY "libquillmere-mfenc-mf.so"
#endif
#ifndef QM_MF_LIBRARY_DIR
#define QM_MF_LIBRARY_DIR "../lib/quillmere-mfenc"
#endif

namespace {

namespace fs = std::filesystem;

const std::string missing_line = failure_line(
    "Media Foundation is not available on this system (libquillmere-mfenc-mf.so or the FFmpeg libraries it links "
    "could not be loaded)");

// A copy of the program at `folder`/bin/quillmere_mfenc, returned.
std::string copy_program(const TempDir& dir) {
    fs::create_directories(dir.file("bin"));
    const std::string program = dir.file("bin/quillmere_mfenc");
    fs::copy_file(program_path(), program);
    return program;
}

// Every run but the version query reports the missing library, before it looks at its
// command word or options.
TEST(LibraryBinding, ProgramWithoutItsLibrary) {
    TempDir dir;
    const std::string program = copy_program(dir);
    // A file of that name that is no library is as good as none.
    ASSERT_TRUE(write_file(dir.file("bin/libquillmere-mfenc-mf.so"), std::string("not a library")));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {},
             {"--version", "check"},
         }) {
        HostRun run = run_command(program, args);
        expect_one_quiet_line(run);
        EXPECT_EQ(run.out, "{\"ok\": true, \"version\": \"1.4.0\"}\n");
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"check"},
             {"Check"},
             {"probe"},
             {"probe", dir.file("none.mp4"), "--luma"},
             {"encode", "--width", "-2"},
             {"mux", "--video", dir.file("none.mp4")},
         }) {
        SCOPED_TRACE(args[0]);
        HostOptions options;
        options.input = std::string(64, '\0');
        HostRun run = run_command(program, args, options);
        expect_one_quiet_line(run);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, missing_line);
    }
}

// The library is found beside the program (the build tree) and in the private library
// folder of an installed tree, and nowhere else: not through the library search path.
TEST(LibraryBinding, FoundBesideTheProgramAndInItsLibraryFolderOnly) {
    for (const std::string& folder : {std::string("bin"), std::string("bin/" QM_MF_LIBRARY_DIR), std::string("lib")}) {
        SCOPED_TRACE(folder);
        TempDir dir;
        const std::string program = copy_program(dir);
        fs::create_directories(dir.file(folder));
        fs::copy_file(QM_MF_LIBRARY, dir.file(folder + "/libquillmere-mfenc-mf.so"));
        HostOptions options;
        options.environment = {"LD_LIBRARY_PATH=" + dir.file("lib")};
        HostRun run = run_command(program, {"check"}, options);
        expect_one_quiet_line(run);
        if (folder == "lib") {
            EXPECT_EQ(run.out, missing_line);
        } else {
            EXPECT_EQ(run.exit_code, 0) << run.out;
        }
    }
}

// The program itself links no codec library: they come with the work-alike's library.
TEST(LibraryBinding, ProgramLinksNoCodecLibrary) {
    HostRun run = run_command("/bin/sh", {"-c", "readelf -d " + shell_quote(program_path())});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("(NEEDED)"), std::string::npos);
    for (const char* library : {"libavcodec", "libavformat", "libavutil", "libswscale", "libswresample"})
        EXPECT_EQ(run.out.find(library), std::string::npos) << library;
}

}  // namespace
