// How the work-alike's source reader describes how a picture is to be shown, in
// Windows' own values: MF_MT_VIDEO_ROTATION, the colour attributes and
// MF_MT_PIXEL_ASPECT_RATIO on the native (and current) video type, MF_SD_LANGUAGE
// through GetPresentationAttribute. `mux` hands these to the writer as they are,
// so their values are what a Windows host would see from Windows' MP4 source.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "platform/os.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/mp4_boxes.h"
#include "support/shared_clips.h"

namespace {

// Windows' values (mfobjects.h, mfapi.h).
constexpr UINT32 primaries_bt709 = 2, primaries_bt470bg = 4, primaries_smpte170m = 5;
constexpr UINT32 transfer_709 = 5;
constexpr UINT32 matrix_bt709 = 1, matrix_bt601 = 2;
constexpr UINT32 range_0_255 = 1, range_16_235 = 2;

struct ReaderCase {
    const char* name;
    std::string encode = "";  // ffmpeg's options beside the picture
    int rotation = 0;         // clockwise degrees put into the track header
    std::optional<UINT32> rotation_attribute = std::nullopt;
    std::optional<UINT32> primaries = std::nullopt, transfer = std::nullopt, matrix = std::nullopt,
                          range = std::nullopt;
    UINT64 aspect = (UINT64{1} << 32) | 1;  // MF_MT_PIXEL_ASPECT_RATIO: numerator above denominator
    std::wstring language = L"";            // "" for no MF_SD_LANGUAGE
    std::string container = "mp4";
    // When set, the picture made as above is copied into the file with these options
    // (a description the container holds and the stream does not).
    std::string copy_with = "";
    // Byte strings of the made file replaced by others of the same length, each once.
    std::vector<std::pair<std::string, std::string>> patches = {};
};

const std::string bt709 = "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv";

const ReaderCase reader_cases[] = {
    // A camera held upright writes the matrix of a quarter turn clockwise.
    {.name = "rotated_90",
     .encode = bt709,
     .rotation = 90,
     .rotation_attribute = 90,
     .primaries = primaries_bt709,
     .transfer = transfer_709,
     .matrix = matrix_bt709,
     .range = range_16_235},
    {.name = "rotated_180", .rotation = 180, .rotation_attribute = 180},
    {.name = "rotated_270", .rotation = 270, .rotation_attribute = 270},
    {.name = "bt601_525",
     .encode = "-colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m -color_range tv",
     .primaries = primaries_smpte170m,
     .transfer = transfer_709,  // one curve for BT.601 and BT.709
     .matrix = matrix_bt601,
     .range = range_16_235},
    {.name = "bt601_625",
     .encode = "-colorspace bt470bg -color_primaries bt470bg -color_trc smpte170m -color_range pc",
     .primaries = primaries_bt470bg,
     .transfer = transfer_709,
     .matrix = matrix_bt601,
     .range = range_0_255},
    // Nothing said, nothing on the type.
    {.name = "untagged"},
    {.name = "pixel_aspect_4_3", .encode = "-vf setsar=4/3", .aspect = (UINT64{4} << 32) | 3},
    {.name = "language_swe", .encode = "-metadata:s:v:0 language=swe", .language = L"swe"},
    // Matroska's reader hands on any number a Colour element holds: primaries 168 and
    // matrix coefficients 115 name nothing, so they say nothing; the rest still counts.
    {.name = "matroska_colours_out_of_range",
     .transfer = transfer_709,
     .range = range_16_235,
     .container = "mkv",
     .copy_with = bt709 + " -write_crc32 0",
     .patches = {{std::string("\x55\xBB\x81\x01", 4), std::string("\x55\xBB\x81\xA8", 4)},
                 {std::string("\x55\xB1\x81\x01", 4), std::string("\x55\xB1\x81\x73", 4)}}},
};

void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.name;
}

std::string reader_source(const ReaderCase& c) {
    const std::string picture =
        "-f lavfi -i testsrc2=size=96x64:rate=25:duration=0.2 -c:v libx264 -preset veryfast " + c.encode;
    const std::string name = std::string("described_") + c.name + "." + c.container;
    if (c.rotation == 0 && c.patches.empty() && c.copy_with.empty()) return shared_clip(name, picture);
    std::string recipe = picture + " | copy " + c.copy_with + " | rotation " + std::to_string(c.rotation);
    for (const auto& [from, to] : c.patches) recipe += " | patch " + std::to_string(from.size()) + ":" + to;
    return shared_made(name, recipe, [&](const std::string& path) {
        if (c.copy_with.empty()) {
            if (!run_ffmpeg(picture + " " + shell_quote(path))) return false;
        } else {
            const std::string first = path + ".first.mp4";
            const bool made =
                run_ffmpeg(picture + " " + shell_quote(first)) &&
                run_ffmpeg("-i " + shell_quote(first) + " -c copy " + c.copy_with + " " + shell_quote(path));
            std::remove(first.c_str());
            if (!made) return false;
        }
        std::string bytes = read_file(path);
        if (c.rotation != 0) bytes = with_track_rotation(bytes, c.rotation);
        for (const auto& [from, to] : c.patches) {
            const std::size_t at = bytes.find(from);
            if (at == std::string::npos || bytes.find(from, at + 1) != std::string::npos) return false;
            bytes.replace(at, from.size(), to);
        }
        return !bytes.empty() && write_file(path, bytes);
    });
}

std::optional<UINT32> uint32_of(IMFMediaType* type, const GUID& key) {
    UINT32 value = 0;
    if (FAILED(type->GetUINT32(key, &value))) return std::nullopt;
    return value;
}

class ReaderDescribes : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderDescribes, NativeAndCurrentTypeInWindowsValues) {
    const ReaderCase& c = GetParam();
    const std::string path = reader_source(c);
    ASSERT_FALSE(path.empty());
    ComRef<IMFByteStream> stream;
    ASSERT_EQ(MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                           os::utf8_to_wide(path).c_str(), stream.put()),
              S_OK);
    ComRef<IMFSourceReader> reader;
    ASSERT_EQ(MFCreateSourceReaderFromByteStream(stream.get(), nullptr, reader.put()), S_OK);
    ComRef<IMFMediaType> native;
    ASSERT_EQ(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, native.put()), S_OK);
    // As `mux` does: the native type as the current one.
    ASSERT_EQ(reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, native.get()), S_OK);
    ComRef<IMFMediaType> current;
    ASSERT_EQ(reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, current.put()), S_OK);

    for (IMFMediaType* type : {native.get(), current.get()}) {
        EXPECT_EQ(uint32_of(type, MF_MT_VIDEO_ROTATION), c.rotation_attribute);
        EXPECT_EQ(uint32_of(type, MF_MT_VIDEO_PRIMARIES), c.primaries);
        EXPECT_EQ(uint32_of(type, MF_MT_TRANSFER_FUNCTION), c.transfer);
        EXPECT_EQ(uint32_of(type, MF_MT_YUV_MATRIX), c.matrix);
        EXPECT_EQ(uint32_of(type, MF_MT_VIDEO_NOMINAL_RANGE), c.range);
        UINT64 aspect = 0;
        EXPECT_EQ(type->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &aspect), S_OK);
        EXPECT_EQ(aspect, c.aspect);
    }

    PROPVARIANT value;
    PropVariantInit(&value);
    HRESULT status = reader->GetPresentationAttribute(MF_SOURCE_READER_FIRST_VIDEO_STREAM, MF_SD_LANGUAGE, &value);
    if (c.language.empty()) {
        // "und" in the media header: no language.
        EXPECT_EQ(status, MF_E_ATTRIBUTENOTFOUND);
    } else {
        ASSERT_EQ(status, S_OK);
        ASSERT_EQ(value.vt, VT_LPWSTR);
        EXPECT_EQ(std::wstring(value.pwszVal), c.language);
    }
    PropVariantClear(&value);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderDescribes, ::testing::ValuesIn(reader_cases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

}  // namespace
