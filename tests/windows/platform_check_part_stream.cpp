// The Windows platform check of the byte stream a fragmented recording is written
// through: its asynchronous calls, done at once, reach the caller's callback through
// Media Foundation's work queue with the count moved, move the position as Write does,
// and a complete mdat that passes through BeginWrite is flushed as one through Write is.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/com_object.h"
#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "mp4/part_stream.h"
#include "platform/os.h"

#include "platform_check.h"

namespace {

// Ends the asynchronous call it is handed (EndWrite, or EndRead when `reading`) and
// signals the event; counted, since the work queue may let go of its reference after
// Invoke has signalled.
class EndCall final : public ComObject<EndCall, IMFAsyncCallback, IID_IMFAsyncCallback> {
public:
    EndCall(IMFByteStream* stream, bool reading) : stream_(stream), reading_(reading) {
        done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~EndCall() { CloseHandle(done); }
    EndCall(const EndCall&) = delete;
    EndCall& operator=(const EndCall&) = delete;
    HRESULT GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT Invoke(IMFAsyncResult* result) override {
        status = reading_ ? stream_->EndRead(result, &bytes) : stream_->EndWrite(result, &bytes);
        SetEvent(done);
        return S_OK;
    }
    // The call's End status and count once the callback ran, within five seconds.
    bool wait() const { return WaitForSingleObject(done, 5000) == WAIT_OBJECT_0; }

    HANDLE done;
    HRESULT status = E_FAIL;
    ULONG bytes = 0;

private:
    IMFByteStream* stream_;
    bool reading_;
};

// A box header of `size` bytes of type `kind`, then its payload of `fill` bytes.
std::string box(std::uint32_t size, const char* kind, char fill) {
    std::string bytes(size, fill);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(size >> (24 - 8 * i));
    std::memcpy(&bytes[4], kind, 4);
    return bytes;
}

}  // namespace

void check_part_stream() {
    HRESULT status = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(status)) status = MFStartup(MF_VERSION, MFSTARTUP_LITE);
    report("part stream: Media Foundation started", SUCCEEDED(status), hex(status));
    if (FAILED(status)) return;
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    const std::wstring dir = std::wstring(base, length) + L"qm_part_stream_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    os::OutputDirectory directory;
    os::DiskFile disk;
    const std::int32_t opened = os::open_output_directory(dir + L"\\out.mp4", directory);
    const std::int32_t created = opened == 0 ? os::create_held_file(directory, L"stream.part", disk) : opened;
    report("part stream: a held part file", created == 0, hex(created));
    if (created == 0) {
        auto facts = std::make_shared<PartStreamFacts>();
        ComRef<IMFByteStream> stream = make_part_stream(disk, facts);
        const std::string ftyp = box(16, "ftyp", 'f'), mdat = box(24, "mdat", 'm');
        ULONG written = 0;
        bool ok = stream && SUCCEEDED(stream->Write(reinterpret_cast<const BYTE*>(ftyp.data()), 16, &written));
        // The mdat in two asynchronous writes: complete, and flushed, after the second.
        std::uint64_t fragments_between = 99;
        for (int half = 0; ok && half < 2; ++half) {
            ComRef<EndCall> write(new EndCall(stream.get(), false));
            status =
                stream->BeginWrite(reinterpret_cast<const BYTE*>(mdat.data()) + half * 12, 12, write.get(), nullptr);
            ok = SUCCEEDED(status) && write->wait() && write->status == S_OK && write->bytes == 12;
            if (half == 0) fragments_between = facts->fragments;
        }
        QWORD position = 0, size = 0;
        ok = ok && fragments_between == 0 && facts->fragments == 1 && facts->durable_end == 40 &&
             SUCCEEDED(stream->GetCurrentPosition(&position)) && position == 40 &&
             SUCCEEDED(stream->GetLength(&size)) && size == 40 && stream->Flush() == S_OK;
        report("part stream: BeginWrite/EndWrite write at once and flush a complete mdat", ok,
               hex(status) + " fragments " + std::to_string(facts->fragments));

        char back[16] = {};
        ComRef<EndCall> read(new EndCall(stream.get(), true));
        ok = SUCCEEDED(stream->SetCurrentPosition(0)) &&
             SUCCEEDED(stream->BeginRead(reinterpret_cast<BYTE*>(back), 16, read.get(), nullptr)) && read->wait() &&
             read->status == S_OK && read->bytes == 16 && std::string(back, 16) == ftyp;
        // A result the stream did not make is refused.
        ComRef<IMFAsyncResult> foreign;
        ULONG moved = 7;
        ok = ok && SUCCEEDED(MFCreateAsyncResult(nullptr, read.get(), nullptr, foreign.put())) &&
             stream->EndWrite(foreign.get(), &moved) == E_INVALIDARG && moved == 0 &&
             stream->BeginWrite(reinterpret_cast<const BYTE*>(mdat.data()), 4, nullptr, nullptr) == E_INVALIDARG;
        report("part stream: BeginRead/EndRead, and End calls of foreign results refused", ok);
        if (stream) stream->Close();
        stream.reset();
        DeleteFileW((dir + L"\\stream.part").c_str());
    }
    os::close_output_directory(directory);
    RemoveDirectoryW(dir.c_str());
    MFShutdown();
    CoUninitialize();
}
