// Memory that runs out, at whatever step: under a sweep of address-space limits every
// run either succeeds with every count in full or fails with a message that ends in
// "out of memory", with one line, nothing on standard error and no file left. What a
// step needs follows the machine (the encoder's and decoders' threads follow the
// cores), so which limits fail is not fixed; that rule is.
#include <sys/resource.h>

#include <array>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/shared_clips.h"
#include "support/wav.h"

namespace {

constexpr unsigned long long mebibyte = 1024 * 1024;
// From just above what loading the program takes to more than a 1080p run needs.
constexpr unsigned long long limits_mib[] = {250, 350, 500, 700, 1100};

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct Sweep {
    std::string name;
    std::vector<std::string> args;  // "{dir}" stands for the run's own folder
    bool frames_on_stdin;
    // The members a success carries in full, as a run without a limit gives them:
    // (object, key).
    std::vector<std::array<std::string, 2>> full;
};

class MemorySweep : public ::testing::TestWithParam<Sweep> {
protected:
    static std::string wav() {
        return shared_wav("sweep.wav", 48000, 2, 48000,
                          [](std::int64_t f, int) { return static_cast<std::int16_t>((f % 100) < 50 ? 3000 : -3000); });
    }
    static std::string hd_video() {
        return shared_clip("sweep_hd.mp4",
                           "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 10 -c:v libx264 "
                           "-preset ultrafast");
    }
    static std::string hd_with_audio() {
        return shared_clip("sweep_hd_av.mp4",
                           "-f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
                           "sine=frequency=440:duration=0.4 -frames:v 10 -c:v libx264 -preset "
                           "ultrafast -c:a aac -shortest");
    }
};

TEST_P(MemorySweep, FullCountsOrOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limits leave";
#endif
    const Sweep& sweep = GetParam();
    ASSERT_FALSE(wav().empty());
    ASSERT_FALSE(hd_video().empty());
    ASSERT_FALSE(hd_with_audio().empty());
    const std::string frames = sweep.frames_on_stdin ? rgba_stream(1920, 1080, 5) : std::string();
    auto run_under = [&](unsigned long long limit, const TempDir& dir) {
        std::vector<std::string> args;
        for (const std::string& arg : sweep.args) {
            if (arg == "{wav}")
                args.push_back(wav());
            else if (arg == "{video}")
                args.push_back(hd_video());
            else if (arg == "{av}")
                args.push_back(hd_with_audio());
            else if (arg == "{out}")
                args.push_back(dir.file("out.mp4"));
            else
                args.push_back(arg);
        }
        HostOptions options;
        options.input = frames;
        if (limit > 0) options.limits = {{RLIMIT_AS, limit * mebibyte}};
        options.timeout_seconds = 120;
        return run_program(args, options);
    };
    TempDir reference_dir;
    const HostRun reference = run_under(0, reference_dir);
    ASSERT_EQ(json_member(reference.out, "", "ok"), "true") << reference.out;
    for (unsigned long long limit : limits_mib) {
        SCOPED_TRACE(std::to_string(limit) + " MiB");
        TempDir dir;
        HostRun run = run_under(limit, dir);
        expect_one_quiet_line(run);
        if (json_member(run.out, "", "ok") == "true") {
            for (const auto& [object, key] : sweep.full)
                EXPECT_EQ(json_member(run.out, object, key), json_member(reference.out, object, key))
                    << object << "." << key << " in " << run.out;
        } else {
            EXPECT_TRUE(ends_with(json_member(run.out, "", "error"), "out of memory")) << run.out;
            EXPECT_EQ(dir.names(), std::vector<std::string>{});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MemorySweep,
    ::testing::Values(Sweep{"encode",
                            {"encode", "--out", "{out}", "--width", "1920", "--height", "1080", "--frames", "5",
                             "--audio", "{wav}"},
                            true,
                            {{{"", "frames"}}, {{"", "seconds"}}, {{"", "has_audio"}}}},
                      Sweep{"mux",
                            {"mux", "--video", "{video}", "--audio", "{wav}", "--out", "{out}"},
                            false,
                            {{{"", "frames"}}, {{"", "seconds"}}, {{"", "has_audio"}}}},
                      Sweep{"probe",
                            {"probe", "{av}"},
                            false,
                            {{{"video", "frames"}}, {{"video", "last_time"}}, {{"audio", "decoded_seconds"}}}}),
    [](const ::testing::TestParamInfo<Sweep>& info) { return info.param.name; });

}  // namespace
