// What the sink writer's streams share: sample bytes and the encoder's packet loop.
#include "platform/ffmpeg/writer_stream.h"

#include "platform/ffmpeg/memory_buffer.h"
#include "platform/ffmpeg/mp4_output.h"
#include "platform/ffmpeg/stop_check.h"

namespace mfx {

HRESULT sample_bytes(IMFSample* sample, SampleBytes& bytes) {
    DWORD count = 0;
    sample->GetBufferCount(&count);
    IMFMediaBuffer* raw = nullptr;
    HRESULT hr = count == 1 ? sample->GetBufferByIndex(0, &raw) : sample->ConvertToContiguousBuffer(&raw);
    if (FAILED(hr)) return hr;
    bytes.buffer.reset(raw);
    if (auto* own = dynamic_cast<MemoryBuffer*>(raw)) {
        // Our own buffers are read in place; their lock has nothing to guard.
        bytes.data = own->data();
        bytes.length = own->length();
        return S_OK;
    }
    hr = raw->Lock(&bytes.data, nullptr, &bytes.length);
    if (FAILED(hr)) return hr;
    raw->Unlock();  // the reference held keeps the memory
    return S_OK;
}

LONGLONG sample_duration(IMFSample* sample) {
    LONGLONG duration = 0;
    if (FAILED(sample->GetSampleDuration(&duration))) return -1;
    return duration;
}

namespace {

// An encoded video packet carries the duration of the frame it came from.
void set_video_duration(WriterStream& s, AVPacket& packet) {
    auto it = s.durations.find(packet.pts);
    if (it != s.durations.end()) {
        packet.duration = it->second;
        s.durations.erase(it);
    } else if (packet.duration <= 0) {
        packet.duration = s.default_duration;
    }
}

}  // namespace

HRESULT encode_frame(WriterStream& s, AVFrame* frame, AVFormatContext* output) {
    AVCodecContext* c = s.encoder.get();
    errno = 0;
    int error = avcodec_send_frame(c, frame);
    if (error < 0) return ran_out_of_memory(error, errno, false) ? E_OUTOFMEMORY : hresult_from_averror(error);
    PacketHandle packet(av_packet_alloc());
    if (!packet) return E_OUTOFMEMORY;
    for (;;) {
        // Draining encodes every frame the encoder still holds, one per packet.
        if (!frame && work_cancelled()) return HRESULT_OPERATION_ABORTED;
        errno = 0;
        error = avcodec_receive_packet(c, packet.get());
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return S_OK;
        if (error < 0) return ran_out_of_memory(error, errno, false) ? E_OUTOFMEMORY : hresult_from_averror(error);
        if (s.kind == StreamKind::video_encode) set_video_duration(s, *packet);
        if (HRESULT hr = mux_packet(s, packet.get(), output); FAILED(hr)) return hr;
    }
}

}  // namespace mfx
