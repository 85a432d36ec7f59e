// The calls the sink writer tests share: a writer on a path, the media types of its
// streams, and samples of known bytes.
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "platform/os.h"

namespace sink_writer_calls {

// Builds the Media Foundation objects the sink writer tests need, so that a test can start at the
// stage it is about. A writer goes through a fixed order: create it, add the H.264 stream, set the
// NV12 input type, begin writing, then take samples; the helpers stop after the first, second or
// fourth step. The picture size here is shared by the media types and the generated frames, which
// have to agree.
inline constexpr int width = 64, height = 48;

// Media Foundation packs a size or a ratio into one 64-bit attribute. The upper half is widened
// before the shift, since shifting a 32-bit value by 32 is undefined; pair(24, 1) gives
// 0x0000001800000001.
inline UINT64 pair(UINT32 upper, UINT32 lower) {
    return (UINT64{upper} << 32) | lower;
}

inline ComRef<IMFSinkWriter> create_writer(const std::string& path, HRESULT* status, UINT32 hardware = 0,
                                           bool container = true) {
    ComRef<IMFAttributes> attributes;
    // The 4 is the initial room of the store, not a limit.
    MFCreateAttributes(attributes.put(), 4);
    attributes->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, hardware);
    if (container) attributes->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_MPEG4);
    ComRef<IMFSinkWriter> writer;
    *status = MFCreateSinkWriterFromURL(os::utf8_to_wide(path).c_str(), nullptr, attributes.get(), writer.put());
    return writer;
}

inline ComRef<IMFMediaType> video_type(const GUID& subtype, int w = width, int h = height) {
    ComRef<IMFMediaType> type;
    MFCreateMediaType(type.put());
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    // The encoder tests expect this rate, as "400" in kilobits, when they set none themselves.
    type->SetUINT32(MF_MT_AVG_BITRATE, 400000);
    type->SetUINT64(MF_MT_FRAME_SIZE, pair(w, h));
    type->SetUINT64(MF_MT_FRAME_RATE, pair(24, 1));
    return type;
}

// A writer on `path` with its H.264 stream added as `*stream`; empty, and the test
// failed, when either step fails.
inline ComRef<IMFSinkWriter> h264_writer(const std::string& path, DWORD* stream) {
    HRESULT status = S_OK;
    ComRef<IMFSinkWriter> writer = create_writer(path, &status);
    // The status is tested first because the writer may be empty after a failed creation.
    if (status == S_OK) status = writer->AddStream(video_type(MFVideoFormat_H264).get(), stream);
    if (status != S_OK) {
        // ASSERT macros need a function returning void, so the failure is recorded here and the
        // caller has to check for an empty writer.
        ADD_FAILURE() << "no writer with an H.264 stream on " << path << " (0x" << std::hex
                      << static_cast<std::uint32_t>(status) << ")";
        return {};
    }
    return writer;
}

// h264_writer with NV12 input on its stream and writing begun: ready for samples.
inline ComRef<IMFSinkWriter> writing_h264_writer(const std::string& path, DWORD* stream) {
    ComRef<IMFSinkWriter> writer = h264_writer(path, stream);
    // h264_writer has already recorded the failure.
    if (!writer) return {};
    HRESULT status = writer->SetInputMediaType(*stream, video_type(MFVideoFormat_NV12).get(), nullptr);
    if (status == S_OK) status = writer->BeginWriting();
    if (status != S_OK) {
        ADD_FAILURE() << "the H.264 writer on " << path << " does not begin (0x" << std::hex
                      << static_cast<std::uint32_t>(status) << ")";
        return {};
    }
    return writer;
}

// The caller works out byte_rate: for 16-bit stereo PCM at 48000 Hz it is 48000 * 2 * 2 = 192000.
inline ComRef<IMFMediaType> audio_type(const GUID& subtype, UINT32 rate, UINT32 channels, UINT32 bits,
                                       UINT32 byte_rate) {
    ComRef<IMFMediaType> type;
    MFCreateMediaType(type.put());
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
    type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, byte_rate);
    return type;
}

// Time and duration are in units of 100 ns, so a frame at 24 per second lasts about 416666. The
// bytes are copied, and the string may go away afterwards.
inline ComRef<IMFSample> sample_of(const std::string& bytes, LONGLONG time, LONGLONG duration) {
    ComRef<IMFMediaBuffer> buffer;
    MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size()), buffer.put());
    BYTE* data = nullptr;
    buffer->Lock(&data, nullptr, nullptr);
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->Unlock();
    // A new buffer has a current length of 0 and would count as empty without this.
    buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
    ComRef<IMFSample> sample;
    MFCreateSample(sample.put());
    sample->AddBuffer(buffer.get());
    sample->SetSampleTime(time);
    sample->SetSampleDuration(duration);
    return sample;
}

inline std::string grey_nv12(int frame) {
    // 64 x 48 gives 3072 luma bytes and 1536 chroma bytes, and chroma stays at 128, which is no
    // colour.
    std::string picture(width * height * 3 / 2, static_cast<char>(128));
    // Luma runs from 16 to 215 and moves on by 3 with each frame, so neighbouring frames differ.
    for (int i = 0; i < width * height; ++i) picture[i] = static_cast<char>(16 + (i + frame * 3) % 200);
    return picture;
}

}  // namespace sink_writer_calls
