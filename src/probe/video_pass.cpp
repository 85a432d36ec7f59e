// The video decode pass of `probe`: every frame of the first video stream decoded
// to NV12, counted and timed, and handed to the figures asked for.
#include "base/media_time.h"
#include "base/read_loop.h"
#include "base/result.h"
#include "probe/probe_internal.h"

namespace {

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

}  // namespace

std::string run_video_pass(IMFSourceReader* reader, const VideoInfo& info, RunningFigures& figures,
                           VideoPassResult& result, const PassProgress& progress) {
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
    if (FAILED(status)) return failure_with_status("no H.264 decoder for this file", status);
    PictureLayout layout = picture_layout(reader, info);
    double decoded_to = 0;  // the end of the last frame, for the progress lines

    auto on_read = [&](const SampleRead& read) {
        if (read.type_changed) layout = picture_layout(reader, info);
        if (!read.sample) return std::string();
        const double t = hns_to_seconds(read.time);
        if (result.first_time < 0) result.first_time = t;
        result.last_time = t;
        feed_figures(figures, VideoFrame{read.sample.get(), t, layout});
        ++result.frames;
        LONGLONG duration = 0;
        read.sample->GetSampleDuration(&duration);
        decoded_to = t + hns_to_seconds(duration);
        report_pass(progress, "video", decoded_to);
        return std::string();
    };
    auto on_failure = [&](HRESULT failed) {
        return failure_with_status("decoding failed at frame " + std::to_string(result.frames), failed);
    };
    report_pass(progress, "video", 0);
    std::string message = read_to_end(reader, MF_SOURCE_READER_FIRST_VIDEO_STREAM, on_read, on_failure);
    if (message.empty()) report_pass(progress, "video", decoded_to, true);
    return message;
}
