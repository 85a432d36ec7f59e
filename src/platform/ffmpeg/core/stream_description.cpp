// How a stream is to be shown: colours, rotation, pixel aspect ratio and language
// between FFmpeg's streams and Media Foundation's attributes.
#include "platform/ffmpeg/core/stream_description.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
}

#include "platform/os.h"

namespace mfx {

namespace {

// ---- colour description ----

// One value of a Media Foundation colour attribute and FFmpeg's value for it. Where
// several of FFmpeg's values share one of Media Foundation's, the first row is the
// one written.
template <class AvValue>
struct ColourRow {
    UINT32 mf;
    AvValue av;
};

constexpr ColourRow<AVColorPrimaries> primaries[] = {
    {MFVideoPrimaries_BT709, AVCOL_PRI_BT709},           {MFVideoPrimaries_BT470_2_SysM, AVCOL_PRI_BT470M},
    {MFVideoPrimaries_BT470_2_SysBG, AVCOL_PRI_BT470BG}, {MFVideoPrimaries_SMPTE170M, AVCOL_PRI_SMPTE170M},
    {MFVideoPrimaries_SMPTE240M, AVCOL_PRI_SMPTE240M},   {MFVideoPrimaries_EBU3213, AVCOL_PRI_EBU3213},
    {MFVideoPrimaries_BT2020, AVCOL_PRI_BT2020},         {MFVideoPrimaries_XYZ, AVCOL_PRI_SMPTE428},
    {MFVideoPrimaries_DCI_P3, AVCOL_PRI_SMPTE431},
};
// MFVideoTransFunc_709 is the curve of BT.709, BT.601 and SMPTE 170M alike; which of
// their code points it is written as depends on the primaries (see colour_codes).
constexpr ColourRow<AVColorTransferCharacteristic> transfers[] = {
    {MFVideoTransFunc_10, AVCOL_TRC_LINEAR},         {MFVideoTransFunc_709, AVCOL_TRC_BT709},
    {MFVideoTransFunc_709, AVCOL_TRC_SMPTE170M},     {MFVideoTransFunc_22, AVCOL_TRC_GAMMA22},
    {MFVideoTransFunc_28, AVCOL_TRC_GAMMA28},        {MFVideoTransFunc_240M, AVCOL_TRC_SMPTE240M},
    {MFVideoTransFunc_sRGB, AVCOL_TRC_IEC61966_2_1}, {MFVideoTransFunc_Log_100, AVCOL_TRC_LOG},
    {MFVideoTransFunc_Log_316, AVCOL_TRC_LOG_SQRT},  {MFVideoTransFunc_2020, AVCOL_TRC_BT2020_10},
    {MFVideoTransFunc_2020, AVCOL_TRC_BT2020_12},    {MFVideoTransFunc_2084, AVCOL_TRC_SMPTE2084},
    {MFVideoTransFunc_HLG, AVCOL_TRC_ARIB_STD_B67},
};
// MFVideoTransferMatrix_BT601 is both of BT.601's code points (5 and 6 name one
// matrix); the 10- and 12-bit BT.2020 values are one matrix too.
constexpr ColourRow<AVColorSpace> matrices[] = {
    {MFVideoTransferMatrix_BT709, AVCOL_SPC_BT709},          {MFVideoTransferMatrix_BT601, AVCOL_SPC_SMPTE170M},
    {MFVideoTransferMatrix_BT601, AVCOL_SPC_BT470BG},        {MFVideoTransferMatrix_SMPTE240M, AVCOL_SPC_SMPTE240M},
    {MFVideoTransferMatrix_BT2020_10, AVCOL_SPC_BT2020_NCL}, {MFVideoTransferMatrix_BT2020_12, AVCOL_SPC_BT2020_NCL},
};
constexpr ColourRow<AVColorRange> ranges[] = {
    {MFNominalRange_0_255, AVCOL_RANGE_JPEG},
    {MFNominalRange_16_235, AVCOL_RANGE_MPEG},
};

// The number a file put in one of FFmpeg's colour fields. A demuxer may store any
// number the file holds there (Matroska's reader does), which need not be one of the
// enumeration's values: loading it as the enumeration would be undefined, so its bytes
// are read as the integer they are and only a value of the table is ever converted.
template <class AvValue>
int stored_number(const AvValue& field) {
    static_assert(sizeof(AvValue) == sizeof(int));
    int number = 0;
    std::memcpy(&number, &field, sizeof number);
    return number;
}

template <class AvValue, std::size_t n>
void set_colour(IMFMediaType* type, REFGUID key, const ColourRow<AvValue> (&rows)[n], int value) {
    for (const ColourRow<AvValue>& row : rows) {
        if (static_cast<int>(row.av) == value) {
            type->SetUINT32(key, row.mf);
            return;
        }
    }
}

template <class AvValue, std::size_t n>
AvValue colour_of(IMFMediaType* out, IMFMediaType* in, REFGUID key, const ColourRow<AvValue> (&rows)[n],
                  AvValue unspecified) {
    UINT32 value = 0;
    if (!read_attribute(out, key, value) && !read_attribute(in, key, value)) return unspecified;
    for (const ColourRow<AvValue>& row : rows) {
        if (row.mf == value) return row.av;
    }
    return unspecified;
}

// ---- rotation ----

// The clockwise quarter turns the player must give the picture (MF_MT_VIDEO_ROTATION,
// the MFVideoRotationFormat of a picture turned counter-clockwise when stored); -1
// for a matrix that is no quarter turn, or that mirrors, which no value can say.
int clockwise_degrees(const int32_t* matrix) {
    // A mirror has a negative determinant in the upper 2 x 2 part.
    if (int64_t{matrix[0]} * matrix[4] - int64_t{matrix[1]} * matrix[3] <= 0) return -1;
    // FFmpeg counts counter-clockwise.
    double degrees = -av_display_rotation_get(matrix);
    if (std::isnan(degrees)) return -1;
    double quarters = std::round(degrees / 90.0);
    if (std::fabs(degrees - quarters * 90.0) > 0.5) return -1;
    int turns = static_cast<int>(quarters) % 4;
    return (turns < 0 ? turns + 4 : turns) * 90;
}

void describe_rotation(IMFMediaType* type, const AVStream& stream) {
    std::size_t size = 0;
    const auto* matrix =
        reinterpret_cast<const int32_t*>(av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
    if (!matrix || size < 9 * sizeof(int32_t)) return;
    int degrees = clockwise_degrees(matrix);
    if (degrees > 0) type->SetUINT32(MF_MT_VIDEO_ROTATION, static_cast<UINT32>(degrees));
}

HRESULT apply_rotation(AVStream* stream, IMFMediaType* type) {
    UINT32 degrees = 0;
    if (!read_attribute(type, MF_MT_VIDEO_ROTATION, degrees) || (degrees != 90 && degrees != 180 && degrees != 270))
        return S_OK;
    // The matrix a camera writes, in 16.16 fixed point (the last column 2.30). Not
    // av_display_rotation_set: in FFmpeg 5.1 it turns the other way from
    // av_display_rotation_get, which the reader (and ffprobe) go by.
    constexpr int32_t one = 1 << 16, w = 1 << 30;
    const int32_t quarter[3][9] = {
        {0, one, 0, -one, 0, 0, 0, 0, w},   // 90
        {-one, 0, 0, 0, -one, 0, 0, 0, w},  // 180
        {0, -one, 0, one, 0, 0, 0, 0, w},   // 270
    };
    uint8_t* data = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof quarter[0]);
    if (!data) return E_OUTOFMEMORY;
    std::memcpy(data, quarter[degrees / 90 - 1], sizeof quarter[0]);
    return S_OK;
}

bool valid_ratio(AVRational ratio) {
    return ratio.num > 0 && ratio.den > 0;
}

// An MP4 media header holds an ISO 639-2 code of three letters.
constexpr std::size_t iso639_letters = 3;

}  // namespace

void describe_display(IMFMediaType* type, const AVStream& stream) {
    const AVCodecParameters& codec = *stream.codecpar;
    set_colour(type, MF_MT_VIDEO_PRIMARIES, primaries, stored_number(codec.color_primaries));
    set_colour(type, MF_MT_TRANSFER_FUNCTION, transfers, stored_number(codec.color_trc));
    set_colour(type, MF_MT_YUV_MATRIX, matrices, stored_number(codec.color_space));
    set_colour(type, MF_MT_VIDEO_NOMINAL_RANGE, ranges, stored_number(codec.color_range));
    describe_rotation(type, stream);
    // The container's ratio (`pasp`) before the stream's own.
    AVRational aspect =
        valid_ratio(stream.sample_aspect_ratio) ? stream.sample_aspect_ratio : codec.sample_aspect_ratio;
    if (valid_ratio(aspect))
        MFSetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, static_cast<UINT32>(aspect.num),
                            static_cast<UINT32>(aspect.den));
}

ColourCodes colour_codes(IMFMediaType* out, IMFMediaType* in) {
    ColourCodes codes;
    codes.primaries = colour_of(out, in, MF_MT_VIDEO_PRIMARIES, primaries, AVCOL_PRI_UNSPECIFIED);
    codes.transfer = colour_of(out, in, MF_MT_TRANSFER_FUNCTION, transfers, AVCOL_TRC_UNSPECIFIED);
    codes.matrix = colour_of(out, in, MF_MT_YUV_MATRIX, matrices, AVCOL_SPC_UNSPECIFIED);
    codes.range = colour_of(out, in, MF_MT_VIDEO_NOMINAL_RANGE, ranges, AVCOL_RANGE_UNSPECIFIED);
    // BT.601 pictures are tagged with BT.601's code points for the transfer and the
    // matrix that Media Foundation shares with BT.709: those of the primaries' system
    // (625 lines: BT.470 B/G; 525 lines: SMPTE 170M).
    const bool pal = codes.primaries == AVCOL_PRI_BT470BG;
    if (pal || codes.primaries == AVCOL_PRI_SMPTE170M) {
        if (codes.transfer == AVCOL_TRC_BT709) codes.transfer = AVCOL_TRC_SMPTE170M;
        if (pal && codes.matrix == AVCOL_SPC_SMPTE170M) codes.matrix = AVCOL_SPC_BT470BG;
    }
    return codes;
}

HRESULT apply_display(AVStream* stream, IMFMediaType* type) {
    AVCodecParameters* par = stream->codecpar;
    const ColourCodes codes = colour_codes(type, nullptr);
    par->color_primaries = codes.primaries;
    par->color_trc = codes.transfer;
    par->color_space = codes.matrix;
    par->color_range = codes.range;
    UINT32 num = 0, den = 0;
    if (SUCCEEDED(MFGetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, &num, &den)) && num && den) {
        AVRational aspect{};
        av_reduce(&aspect.num, &aspect.den, num, den, INT32_MAX);
        // The stream's ratio is the one the muxer gives the track's width; the
        // parameters' is the one it writes as `pasp`.
        par->sample_aspect_ratio = aspect;
        stream->sample_aspect_ratio = aspect;
    }
    return apply_rotation(stream, type);
}

HRESULT stream_language(const AVStream& stream, PROPVARIANT* value) {
    const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "language", nullptr, 0);
    if (!tag || !tag->value[0] || std::strcmp(tag->value, "und") == 0) return MF_E_ATTRIBUTENOTFOUND;
    const std::wstring language = os::utf8_to_wide(tag->value);
    auto* text = static_cast<wchar_t*>(CoTaskMemAlloc((language.size() + 1) * sizeof(wchar_t)));
    if (!text) return E_OUTOFMEMORY;
    std::memcpy(text, language.c_str(), (language.size() + 1) * sizeof(wchar_t));
    value->vt = VT_LPWSTR;
    value->pwszVal = text;
    return S_OK;
}

void apply_language(AVStream* stream, IMFMediaType* type) {
    UINT32 length = 0;
    LPWSTR text = nullptr;
    if (!type || FAILED(type->GetAllocatedString(MF_SD_LANGUAGE, &text, &length)) || !text) return;
    // The primary subtag of a language tag ("swe", "swe-FI"), in lower case.
    std::string code;
    for (UINT32 i = 0; i < length && text[i] != L'-'; ++i) {
        const wchar_t letter = text[i];
        code += letter >= L'A' && letter <= L'Z'   ? static_cast<char>(letter - L'A' + 'a')
                : letter >= L'a' && letter <= L'z' ? static_cast<char>(letter)
                                                   : '?';
    }
    CoTaskMemFree(text);
    if (code.size() != iso639_letters || code.find('?') != std::string::npos) return;
    av_dict_set(&stream->metadata, "language", code.c_str(), 0);
}

}  // namespace mfx
