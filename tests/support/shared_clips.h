// Test clips shared by every test of one program. Each is made the first time a test
// asks for it, in one temporary directory that goes when the program ends, and every
// later ask gets the same file. A clip's file name stands for one recipe in the whole
// program: a second recipe under a name already taken, or a clip that cannot be made,
// fails the test that asks, which then gets an empty path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// A clip ffmpeg makes: `ffmpeg ... <arguments> <its path>`.
std::string shared_clip(const std::string& name, const std::string& arguments);

// A 16-bit PCM WAV of `frames` sample frames valued by `sample`.
std::string shared_wav(const std::string& name, int rate, int channels, std::int64_t frames,
                       std::int16_t (*sample)(std::int64_t frame, int channel));

// A clip made some other way: `make` writes it at the path it is given and returns
// whether it could. `recipe` names the way, as the file name's one recipe.
std::string shared_made(const std::string& name, const std::string& recipe,
                        const std::function<bool(const std::string& path)>& make);
