// Packet-backed buffers, and packets made from samples.
#include "platform/ffmpeg/core/packet_buffer.h"

#include <cstring>
#include <new>

namespace mfx {

namespace {

void count_packet_bytes(PacketBytes how) {
    // The pointer is loaded once and that same value is tested and called through; without
    // installed hooks nothing is counted.
    if (const FaultHooks* hooks = fault_hooks()) hooks->packet_bytes(how);
}

// A new packet buffer holding a copy of `size` bytes, with the padding FFmpeg's
// readers expect zeroed; null when out of memory.
AVBufferRef* copied_bytes(const BYTE* data, std::size_t size) {
    AVBufferRef* copy = av_buffer_alloc(size + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!copy) return nullptr;
    // An empty packet may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(copy->data, data, size);
    std::memset(copy->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    count_packet_bytes(PacketBytes::copied);
    return copy;
}

}  // namespace

PacketBuffer::~PacketBuffer() {
    // Drops only this object's reference; a packet filled by sample_packet keeps the bytes alive
    // through its own.
    av_buffer_unref(&reference_);
}

HRESULT PacketBuffer::create(const AVPacket& packet, PacketBuffer** buffer) {
    *buffer = nullptr;
    if (packet.size < 0) return E_INVALIDARG;
    const auto size = static_cast<std::size_t>(packet.size);
    AVBufferRef* reference = packet.buf ? av_buffer_ref(packet.buf) : copied_bytes(packet.data, size);
    if (!reference) return E_OUTOFMEMORY;
    // A packet's data may begin partway into its buffer, so the start of the buffer is used only
    // for a fresh copy.
    BYTE* data = packet.buf ? packet.data : reference->data;
    *buffer = new (std::nothrow) PacketBuffer(reference, data, static_cast<DWORD>(size));
    if (*buffer) return S_OK;
    // No object took over the reference, so it has to be released here.
    av_buffer_unref(&reference);
    return E_OUTOFMEMORY;
}

HRESULT PacketBuffer::Lock(BYTE** data, DWORD* max_length, DWORD* current_length) {
    if (!data) return E_POINTER;
    if (HRESULT hr = injected_fault("IMFMediaBuffer::Lock"); FAILED(hr)) return hr;
    return locked(data_, data, max_length, current_length);
}

// `packet.buf` is overwritten without being released, so the packet must come in without a buffer.
HRESULT sample_packet(IMFSample* sample, AVPacket& packet) {
    DWORD count = 0;
    sample->GetBufferCount(&count);
    if (count == 1) {
        IMFMediaBuffer* raw = nullptr;
        if (HRESULT hr = sample->GetBufferByIndex(0, &raw); FAILED(hr)) return hr;
        Owned<IMFMediaBuffer> buffer(raw);
        // Only this class has an FFmpeg buffer to share; any other buffer falls through to the
        // copy below.
        if (auto* demuxed = dynamic_cast<PacketBuffer*>(raw)) {
            packet.buf = av_buffer_ref(demuxed->reference());
            if (!packet.buf) return E_OUTOFMEMORY;
            packet.data = demuxed->data();
            // The current length, not the capacity, so a buffer shortened with SetCurrentLength
            // yields a shorter packet.
            packet.size = static_cast<int>(demuxed->length());
            count_packet_bytes(PacketBytes::referenced);
            return S_OK;
        }
    }
    SampleBytes bytes;
    if (HRESULT hr = sample_bytes(sample, bytes); FAILED(hr)) return hr;
    // AVPacket sizes are int, and the padding added by copied_bytes has to fit in that range too.
    if (bytes.length > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return E_OUTOFMEMORY;
    packet.buf = copied_bytes(bytes.data, bytes.length);
    if (!packet.buf) return E_OUTOFMEMORY;
    packet.data = packet.buf->data;
    packet.size = static_cast<int>(bytes.length);
    return S_OK;
}

}  // namespace mfx
