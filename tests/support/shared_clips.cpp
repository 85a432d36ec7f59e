#include "support/shared_clips.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/wav.h"

namespace {

struct Made {
    std::string recipe;
    std::string path;  // empty when the clip could not be made
};

// The clip called `name`, made at its path by `make` on the first ask.
std::string shared(const std::string& name, const std::string& recipe,
                   const std::function<bool(const std::string& path)>& make) {
    static TempDir dir;
    static std::map<std::string, Made> made;
    auto [clip, first] = made.try_emplace(name, Made{recipe, ""});
    if (first && make(dir.file(name))) clip->second.path = dir.file(name);
    if (clip->second.recipe != recipe) {
        ADD_FAILURE() << "the shared clip " << name << " has two recipes:\n" << clip->second.recipe << "\n" << recipe;
        return "";
    }
    if (clip->second.path.empty()) ADD_FAILURE() << "the shared clip " << name << " could not be made";
    return clip->second.path;
}

}  // namespace

std::string shared_clip(const std::string& name, const std::string& arguments) {
    return shared(name, "ffmpeg " + arguments, [&](const std::string& path) {
        return run_ffmpeg(arguments + " " + shell_quote(path)) && file_exists(path);
    });
}

std::string shared_wav(const std::string& name, int rate, int channels, std::int64_t frames,
                       std::int16_t (*sample)(std::int64_t frame, int channel)) {
    const std::string recipe = "wav " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels, " +
                               std::to_string(frames) + " frames, samples from " +
                               std::to_string(reinterpret_cast<std::uintptr_t>(sample));
    return shared(name, recipe,
                  [&](const std::string& path) { return write_wav(path, rate, channels, frames, sample); });
}

std::string shared_made(const std::string& name, const std::string& recipe,
                        const std::function<bool(const std::string& path)>& make) {
    return shared(name, "made: " + recipe, [&](const std::string& path) { return make(path) && file_exists(path); });
}
