// The video decode pass of `probe`: every frame of the first video stream decoded
// to NV12, counted and timed, and on request its mean luma listed.
#include <cstdio>

#include "base/buffer_lock.h"
#include "base/media_time.h"
#include "base/read_result.h"
#include "base/result.h"
#include "platform/os.h"
#include "probe/probe_internal.h"

double frame_mean_luma(const BYTE* data, DWORD length, UINT32 width, UINT32 height, UINT32 pitch) {
    std::uint64_t sum = 0;
    // Without columns there is nothing to add (and no mean: see below).
    for (UINT32 y = 0; width > 0 && y < height; y += 2) {
        std::uint64_t row = static_cast<std::uint64_t>(y) * pitch;
        if (row + width > length) break;  // the rest of the grid lies past the buffer
        const BYTE* samples = data + row;
        for (UINT32 x = 0; x < width; x += 2) sum += samples[x];
        if (height - y < 2) break;  // y + 2 would wrap at the top of the range
    }
    UINT32 columns = (width + 1) >> 1;
    UINT32 rows = (height + 1) >> 1;
    double points = static_cast<double>(columns) * static_cast<double>(rows);
    // A frame without area has no mean; 0.0 keeps the document valid JSON.
    if (points == 0.0) return 0.0;
    return static_cast<double>(sum) / points;
}

namespace {

struct PictureLayout {
    UINT32 width = 0;
    UINT32 height = 0;
    UINT32 pitch = 0;
};

// The layout of the decoded NV12 pictures, from the current type: its frame size
// (the native one where it has none) and its default stride when that is positive,
// else the width. A decoder may change the size mid-stream, so this is read again
// whenever the reader says the current type changed.
PictureLayout picture_layout(IMFSourceReader* reader, const VideoInfo& info) {
    PictureLayout layout{info.width, info.height, 0};
    ComRef<IMFMediaType> current;
    if (SUCCEEDED(reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, current.put()))) {
        MFGetAttributeSize(current.get(), MF_MT_FRAME_SIZE, &layout.width, &layout.height);
        UINT32 stride = 0;
        if (SUCCEEDED(current->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) && static_cast<std::int32_t>(stride) >= 1)
            layout.pitch = stride;
    }
    if (layout.pitch == 0) layout.pitch = layout.width;
    return layout;
}

void append_luma_entry(std::string& list, bool& first, double time, double mean) {
    char entry[48];
    std::snprintf(entry, sizeof entry, "[%.4f, %.1f]", time, mean);
    if (!first) list += ", ";
    list += entry;
    first = false;
}

}  // namespace

VideoPassOutcome run_video_pass(ComRef<IMFSourceReader>& reader, const VideoInfo& info, bool want_luma) {
    reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
    reader->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, TRUE);

    ComRef<IMFMediaType> nv12;
    HRESULT status = MFCreateMediaType(nv12.put());
    if (SUCCEEDED(status)) {
        nv12->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        nv12->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
        status = reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, nv12.get());
    }
    nv12.reset();
    if (FAILED(status)) {
        reader.reset();
        return report_failure(failure_with_status("no H.264 decoder for this file", status));
    }
    PictureLayout layout = picture_layout(reader.get(), info);

    VideoPassResult result;
    bool first_entry = true;
    if (want_luma) result.luma_list = "[";
    for (;;) {
        if (os::stop_requested()) {
            reader.reset();
            return report_failure(os::stop_message());
        }
        DWORD flags = 0;
        LONGLONG time = 0;
        ComRef<IMFSample> sample;
        status = read_result(
            reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, sample.put()), flags);
        if (FAILED(status)) {
            reader.reset();
            return report_failure(
                failure_with_status("decoding failed at frame " + std::to_string(result.frames), status));
        }
        if (flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) layout = picture_layout(reader.get(), info);
        if (sample) {
            const double t = hns_to_seconds(time);
            if (result.first_time < 0) result.first_time = t;
            result.last_time = t;
            ComRef<IMFMediaBuffer> buffer;
            if (want_luma && SUCCEEDED(sample->ConvertToContiguousBuffer(buffer.put()))) {
                double mean;
                {
                    // A buffer that cannot be locked is sampled as empty.
                    BufferLock lock(buffer.get());
                    mean =
                        frame_mean_luma(lock.data(), lock.current_length(), layout.width, layout.height, layout.pitch);
                }
                append_luma_entry(result.luma_list, first_entry, t, mean);
            }
            ++result.frames;
        }
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    }
    if (want_luma) result.luma_list += "]";
    return result;
}
