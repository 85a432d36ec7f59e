// The work-alike's sink writer through the Media Foundation calls: file creation and
// its error codes, the file's lifetime and its media sink, what it refuses, and
// compressed samples passed through unchanged. The encoder it picks and the settings
// it applies are in sink_writer_encoder_test.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "mp4/writer.h"
#include "platform/ffmpeg/core/av_errors.h"
#include "platform/ffmpeg/core/byte_stream.h"
#include "platform/ffmpeg/core/fault_control.h"
#include "platform/ffmpeg/writer/encoder_catalog.h"
#include "platform/ffmpeg/writer/sink_writer.h"
#include "platform/os.h"
#include "sink_writer_calls.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"

namespace {

using namespace sink_writer_calls;

// ---- file creation ----

TEST(SinkWriterErrors, ErrnoToHresult) {
    struct Row {
        int error;
        bool parent_exists;
        std::uint32_t expected;
    };
    for (Row row : {Row{ENOENT, true, 0x80070002u}, Row{ENOENT, false, 0x80070003u}, Row{ENOTDIR, true, 0x80070003u},
                    Row{EACCES, true, 0x80070005u}, Row{EPERM, true, 0x80070005u}, Row{EROFS, true, 0x80070005u},
                    Row{EISDIR, true, 0x80070005u}, Row{ENOSPC, true, 0x80070070u}, Row{EDQUOT, true, 0x80070718u},
                    Row{EFBIG, true, 0x800700DFu}, Row{EIO, true, 0x80004005u}}) {
        EXPECT_EQ(static_cast<std::uint32_t>(mfx::hresult_from_create_errno(row.error, row.parent_exists)),
                  row.expected)
            << std::strerror(row.error);
    }
}

// What a failed write of the muxer says, as Windows' file calls would say it: each
// volume failure its own code, so that its message says which.
TEST(SinkWriterErrors, WriteErrnoToHresult) {
    // FFmpeg's AVERROR of an errno value is its negation on POSIX.
    const std::pair<int, std::uint32_t> cases[] = {
        {ENOSPC, 0x80070070u}, {EDQUOT, 0x80070718u}, {EFBIG, 0x800700DFu},
        {ENOMEM, 0x8007000Eu}, {EACCES, 0x80070005u}, {EIO, 0x80004005u},
    };
    for (const auto& [error, expected] : cases)
        EXPECT_EQ(static_cast<std::uint32_t>(mfx::hresult_from_averror(-error)), expected) << std::strerror(error);
}

// The same mapping seen from outside: real obstacles on disk are met through the creation call, so
// the errno and the check of the parent directory come from the file system and not from a table.
TEST(SinkWriterErrors, RealCreationFailures) {
    TempDir dir;
    // A regular file used as a directory: "plain/out.mp4" must answer path not found, as a missing
    // directory does.
    ASSERT_TRUE(write_file(dir.file("plain"), "x"));
    // A directory that already has the output's name, which must come back as access denied.
    std::filesystem::create_directory(dir.file("sub.mp4"));
    // A link whose target lies in a directory that does not exist, so nothing can be created
    // through it. The directory that holds the link does exist, hence 0x80070002 and not
    // 0x80070003.
    std::filesystem::create_symlink("/nonexistent_qm_dir/target.mp4", dir.file("dangling.mp4"));
    struct Row {
        std::string path;
        std::uint32_t expected;
    };
    for (const Row& row : {Row{dir.file("missing/out.mp4"), 0x80070003u}, Row{dir.file("plain/out.mp4"), 0x80070003u},
                           Row{dir.file("sub.mp4"), 0x80070005u}, Row{dir.file("dangling.mp4"), 0x80070002u}}) {
        HRESULT status = S_OK;
        ComRef<IMFSinkWriter> writer = create_writer(row.path, &status);
        EXPECT_EQ(static_cast<std::uint32_t>(status), row.expected) << row.path;
        // A failed creation must leave the caller's reference empty as well as report the error.
        EXPECT_FALSE(writer);
    }
    // Permission bits do not stop root, so under root the creation would succeed and the check
    // would fail for no fault of the writer.
    if (geteuid() != 0) {
        std::filesystem::create_directory(dir.file("locked"));
        // Mode 0500 lets the owner list and enter the directory but not add a file to it.
        chmod(dir.file("locked").c_str(), 0500);
        HRESULT status = S_OK;
        create_writer(dir.file("locked/out.mp4"), &status);
        EXPECT_EQ(static_cast<std::uint32_t>(status), 0x80070005u);
    }
}

TEST(SinkWriterErrors, OnlyMp4Containers) {
    TempDir dir;
    HRESULT status = S_OK;
    ComRef<IMFAttributes> attributes;
    MFCreateAttributes(attributes.put(), 1);
    attributes->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFMediaType_Audio);  // not a container type
    ComRef<IMFSinkWriter> writer;
    status =
        MFCreateSinkWriterFromURL(os::utf8_to_wide(dir.file("a.mp4")).c_str(), nullptr, attributes.get(), writer.put());
    // The name ends in .mp4, so this refusal can come from the attribute alone: a container type
    // that is given outweighs the name.
    EXPECT_EQ(status, MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
    // Without a container type the name decides.
    create_writer(dir.file("b.mkv"), &status, 0, false);
    EXPECT_EQ(status, MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
    // The refusal has to come before the file is created, or a rejected name would leave an empty
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.mkv")));
    // The extension is matched without regard to case.
    writer = create_writer(dir.file("c.MP4"), &status, 0, false);
    EXPECT_EQ(status, S_OK);
}

// The file exists as soon as the writer does; a writer released without Finalize
// closes it and leaves it for the caller to delete.
TEST(SinkWriterLifetime, FileCreatedAtOnceAndLeftOnRelease) {
    TempDir dir;
    const std::string path = dir.file("early.mp4");
    HRESULT status = S_OK;
    ComRef<IMFSinkWriter> writer = create_writer(path, &status);
    ASSERT_EQ(status, S_OK);
    EXPECT_TRUE(std::filesystem::exists(path));
    DWORD stream = 0;
    ASSERT_EQ(writer->AddStream(video_type(MFVideoFormat_H264).get(), &stream), S_OK);
    ASSERT_EQ(writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12).get(), nullptr), S_OK);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    // Times and durations are in units of 100 ns: 10,000,000 / 24 is 416666 when cut to a whole
    // number, one picture at 24 per second.
    ASSERT_EQ(writer->WriteSample(stream, sample_of(grey_nv12(0), 0, 416666).get()), S_OK);
    // Dropping the last reference stands for a caller that gives up half way, with a sample
    // written and no Finalize.
    writer.reset();
    EXPECT_TRUE(std::filesystem::exists(path));
    // The deletion doubles as the check that the file was closed, since os::delete_file fails for
    // a file that is still held, as MediaSinkHoldsTheFileUntilShutDown shows.
    EXPECT_TRUE(os::delete_file(os::utf8_to_wide(path)));
}

// A writer given the byte stream of a file MFCreateFile created writes that file, by
// its descriptor: the file is this user's alone and, where the file system allows,
// has no name at all until it is put in place. While the stream holds it, it can be
// neither put in place nor deleted; a name in use, or a link, is never created over.
TEST(SinkWriterLifetime, WritesTheFileOfItsByteStream) {
    TempDir dir;
    const std::wstring created = os::utf8_to_wide(dir.file("part.mp4"));
    ComRef<IMFByteStream> stream;
    // FAIL_IF_EXIST is what makes the creation exclusive; the second call below relies on it to be
    // refused.
    ASSERT_EQ(MFCreateFile(MF_ACCESSMODE_READWRITE, MF_OPENMODE_FAIL_IF_EXIST, MF_FILEFLAGS_NONE, created.c_str(),
                           stream.put()),
              S_OK);
    struct stat info {};
    // The file is examined through its descriptor because there may be no name to give to stat.
    ASSERT_EQ(fstat(mfx::byte_stream_descriptor(stream.get()), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The name counts as taken even when the first file is not visible under it, so a second
    // creation must answer 0x80070050, file exists.
    ComRef<IMFByteStream> again;
    EXPECT_EQ(static_cast<std::uint32_t>(MFCreateFile(MF_ACCESSMODE_READWRITE, MF_OPENMODE_FAIL_IF_EXIST,
                                                      MF_FILEFLAGS_NONE, created.c_str(), again.put())),
              0x80070050u);
    // The link's target does not exist. A creation that followed the link would succeed and make
    // elsewhere.mp4, so both the error and the absence of that file are checked.
    ASSERT_EQ(symlink("elsewhere.mp4", dir.file("link.mp4").c_str()), 0);
    EXPECT_EQ(
        static_cast<std::uint32_t>(MFCreateFile(MF_ACCESSMODE_READWRITE, MF_OPENMODE_FAIL_IF_EXIST, MF_FILEFLAGS_NONE,
                                                os::utf8_to_wide(dir.file("link.mp4")).c_str(), again.put())),
        0x80070050u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere.mp4")));

    // The directory is opened once and the part file is then named relative to it. The handle is
    // used again after the stream is closed and has to be given back with close_output_directory.
    os::OutputDirectory directory;
    const std::wstring destination = os::utf8_to_wide(dir.file("final.mp4"));
    ASSERT_EQ(os::open_output_directory(destination, directory), 0);
    // 0x80070020 is the sharing violation Windows reports for a file that is open elsewhere.
    // Neither this attempt nor the deletion below may disturb the file, as the writer goes on to
    // fill it.
    EXPECT_EQ(static_cast<std::uint32_t>(os::replace_file(directory, L"part.mp4", destination)), 0x80070020u)
        << "held by the stream";
    EXPECT_FALSE(os::delete_output_file(directory, L"part.mp4"));

    ComRef<IMFAttributes> attributes;
    ASSERT_EQ(MFCreateAttributes(attributes.put(), 1), S_OK);
    attributes->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_MPEG4);
    ComRef<IMFSinkWriter> writer;
    // Both a name and a stream are passed. The stream is the one written to; creating the file
    // anew by its name would run into the exclusive creation tested above.
    ASSERT_EQ(MFCreateSinkWriterFromURL(created.c_str(), stream.get(), attributes.get(), writer.put()), S_OK);
    DWORD video = 0;
    ASSERT_EQ(writer->AddStream(video_type(MFVideoFormat_H264).get(), &video), S_OK);
    ASSERT_EQ(writer->SetInputMediaType(video, video_type(MFVideoFormat_NV12).get(), nullptr), S_OK);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    // The LL suffix makes the multiplication 64-bit, the width of a sample time. The three
    // pictures start at 0, 416666 and 833332.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(writer->WriteSample(video, sample_of(grey_nv12(i), i * 416666LL, 416666).get()), S_OK);
    ASSERT_EQ(writer->Finalize(), S_OK);
    writer.reset();
    // Finalize and the release of the writer do not end the hold on the file, which belongs to the
    // caller's stream. Close must come before replace_file, or the sharing violation above would
    // return.
    ASSERT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(os::replace_file(directory, L"part.mp4", destination), 0) << "closed, it may be put in place";
    os::close_output_directory(directory);
    // Counting decoded frames shows that the file is complete and playable after the move, not
    // merely present.
    EXPECT_EQ(
        ffprobe_value(dir.file("final.mp4"), "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames"),
        "3");
    // The exact listing shows three things at once: part.mp4 was moved and not copied, the link
    // was left alone, and nothing was created at the link's target.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"final.mp4", "link.mp4"}));
}

// The file's one writer: writes and cuts at the stream's own position, moving it past
// what was written; a closed stream takes neither.
TEST(FileByteStream, WritesAndCutsAtItsPosition) {
    TempDir dir;
    ComRef<IMFByteStream> stream;
    ASSERT_EQ(MFCreateFile(MF_ACCESSMODE_READWRITE, MF_OPENMODE_FAIL_IF_EXIST, MF_FILEFLAGS_NONE,
                           os::utf8_to_wide(dir.file("w.bin")).c_str(), stream.put()),
              S_OK);
    auto write = [&](const std::string& bytes) {
        ULONG written = 0;
        HRESULT hr =
            stream->Write(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<ULONG>(bytes.size()), &written);
        EXPECT_EQ(written, bytes.size());
        return hr;
    };
    auto position = [&] {
        QWORD at = 0;
        EXPECT_EQ(stream->GetCurrentPosition(&at), S_OK);
        return at;
    };
    // The file may have no name yet: read back through the stream itself.
    auto contents = [&] {
        const QWORD at = position();
        std::string bytes(16, '?');
        ULONG got = 0;
        EXPECT_EQ(stream->SetCurrentPosition(0), S_OK);
        EXPECT_EQ(stream->Read(reinterpret_cast<BYTE*>(bytes.data()), 16, &got), S_OK);
        EXPECT_EQ(stream->SetCurrentPosition(at), S_OK);
        return bytes.substr(0, got);
    };
    ASSERT_EQ(write("abcdef"), S_OK);
    EXPECT_EQ(position(), 6u);
    ASSERT_EQ(stream->SetCurrentPosition(2), S_OK);
    ASSERT_EQ(write("XY"), S_OK);
    EXPECT_EQ(position(), 4u);
    ASSERT_EQ(stream->SetCurrentPosition(8), S_OK);
    ASSERT_EQ(write("z"), S_OK);
    EXPECT_EQ(contents(), std::string("abXYef\0\0z", 9));
    ASSERT_EQ(stream->SetLength(3), S_OK);
    QWORD length = 0;
    ASSERT_EQ(stream->GetLength(&length), S_OK);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(contents(), "abX");
    ASSERT_EQ(stream->Close(), S_OK);
    ULONG written = 7;
    EXPECT_EQ(stream->Write(reinterpret_cast<const BYTE*>("q"), 1, &written), MF_E_SHUTDOWN);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(stream->SetLength(0), MF_E_SHUTDOWN);
}

// What a write through the byte stream fails with comes back out of the muxer the same.
TEST(FileByteStream, WriteFailuresPassThroughTheMuxerUnchanged) {
    for (HRESULT hr : {E_OUTOFMEMORY, HRESULT_DISK_FULL, HRESULT_FILE_TOO_LARGE, HRESULT_ACCESS_DENIED, E_INVALIDARG,
                       HRESULT_OPERATION_ABORTED, E_FAIL})
        EXPECT_EQ(mfx::hresult_from_averror(mfx::averror_from_hresult(hr)), hr) << std::hex << hr;
    EXPECT_EQ(mfx::hresult_from_averror(mfx::averror_from_hresult(MF_E_SHUTDOWN)), E_FAIL);
}

// Asks the writer for the sink behind the whole file. The check is an EXPECT because an ASSERT
// needs a function that returns void; on failure the reference comes back empty, so a caller that
// goes on to use it tests it first.
ComRef<IMFMediaSink> media_sink_of(IMFSinkWriter* writer) {
    ComRef<IMFMediaSink> sink;
    EXPECT_EQ(writer->GetServiceForStream(MF_SINK_WRITER_MEDIASINK, GUID_NULL, IID_IMFMediaSink, sink.put_void()),
              S_OK);
    return sink;
}

// The media sink shares the writer's file: while it is held the file stays open and
// cannot be deleted, as on Windows; its shut-down closes the file and ends the writer.
TEST(SinkWriterLifetime, MediaSinkHoldsTheFileUntilShutDown) {
    TempDir dir;
    const std::string path = dir.file("held.mp4");
    DWORD stream = 0;
    ComRef<IMFSinkWriter> writer = writing_h264_writer(path, &stream);
    ASSERT_TRUE(writer);
    ComRef<IMFMediaSink> sink = media_sink_of(writer.get());
    ASSERT_TRUE(sink);
    ComRef<IUnknown> other;
    // The two refusals differ: a service that exists but lacks the interface gives E_NOINTERFACE,
    // while a GUID that names no service gives MF_E_UNSUPPORTED_SERVICE.
    EXPECT_EQ(writer->GetServiceForStream(MF_SINK_WRITER_MEDIASINK, GUID_NULL, IID_ICodecAPI, other.put_void()),
              E_NOINTERFACE);
    EXPECT_EQ(writer->GetServiceForStream(MF_SINK_WRITER_MEDIASINK, MF_MT_SUBTYPE, IID_IMFMediaSink, other.put_void()),
              MF_E_UNSUPPORTED_SERVICE);

    // From here the sink is the last holder, so the failed deletion below can be blamed on it and
    // not on the writer.
    writer.reset();
    EXPECT_FALSE(os::delete_file(os::utf8_to_wide(path))) << "the media sink still holds the file";
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(sink->Shutdown(), S_OK);
    // A second shut-down is answered with an error and not repeated, which tells a caller that the
    // file was already closed.
    EXPECT_EQ(sink->Shutdown(), MF_E_SHUTDOWN);
    EXPECT_TRUE(os::delete_file(os::utf8_to_wide(path)));
}

TEST(SinkWriterLifetime, WriterAfterShutDownRefusesEveryCall) {
    TempDir dir;
    DWORD stream = 0;
    ComRef<IMFSinkWriter> writer = writing_h264_writer(dir.file("shut.mp4"), &stream);
    ASSERT_TRUE(writer);
    // The sink reference is a temporary and is gone after this statement. The shut-down state
    // therefore has to live in what the writer shares with the sink, not in the reference that was
    // used.
    ASSERT_EQ(media_sink_of(writer.get())->Shutdown(), S_OK);
    EXPECT_EQ(writer->WriteSample(stream, sample_of(grey_nv12(0), 0, 416666).get()), MF_E_SHUTDOWN);
    EXPECT_EQ(writer->Finalize(), MF_E_SHUTDOWN);
    ComRef<IMFMediaSink> again;
    EXPECT_EQ(writer->GetServiceForStream(MF_SINK_WRITER_MEDIASINK, GUID_NULL, IID_IMFMediaSink, again.put_void()),
              MF_E_SHUTDOWN);
    // The file was closed by the shut-down but stays on disk; deleting it is still up to the
    // caller.
    writer.reset();
    EXPECT_TRUE(os::delete_file(os::utf8_to_wide(dir.file("shut.mp4"))));
}

// The clean-up that encode, mux and the hardware retry share shuts the media sink
// down before it deletes: with the sink held elsewhere too, the file still goes. Over
// a fragmented sink the writer is released before the sink's Shutdown.
TEST(SinkWriterLifetime, DiscardDeletesAFileHeldThroughTheMediaSink) {
    for (bool fragmented : {false, true}) {
        SCOPED_TRACE(fragmented ? "fragmented" : "plain");
        TempDir dir;
        mfx::ScopedFaults faults;
        Mp4Writer writer;
        Mp4Request request;
        request.out_path = os::utf8_to_wide(dir.file("discarded.mp4"));
        request.fragmented = fragmented;
        request.video_output_type = [](ComRef<IMFMediaType>& type) {
            type = video_type(MFVideoFormat_H264);
            return S_OK;
        };
        request.video_rejected = [](HRESULT) { return std::string("no video stream"); };
        request.set_video_input = [](Mp4Writer& opened, IMFMediaType*) -> std::string {
            if (FAILED(opened.sink_writer->SetInputMediaType(opened.video_stream, video_type(MFVideoFormat_NV12).get(),
                                                             nullptr)))
                return "no video input";
            return {};
        };
        ASSERT_EQ(open_mp4(writer, request), "");
        EXPECT_EQ(static_cast<bool>(writer.media_sink), fragmented);
        ComRef<IMFMediaSink> held_elsewhere = media_sink_of(writer.sink_writer.get());
        discard_output(writer);
        EXPECT_FALSE(writer.sink_writer);
        EXPECT_FALSE(writer.media_sink);
        EXPECT_EQ(part_file_left(writer), "");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
        EXPECT_EQ(mfx::call_count("IMFMediaSink::Shutdown"), 1);
        EXPECT_EQ(mfx::call_count("IMFMediaSink::Shutdown:writer alive"), 0);
    }
}

// ---- the fragmented sink ----

// A byte stream on a new file of `dir`, as the sink is given one.
ComRef<IMFByteStream> new_file_stream(const TempDir& dir, const char* name) {
    ComRef<IMFByteStream> stream;
    EXPECT_EQ(MFCreateFile(MF_ACCESSMODE_READWRITE, MF_OPENMODE_FAIL_IF_EXIST, MF_FILEFLAGS_NONE,
                           os::utf8_to_wide(dir.file(name)).c_str(), stream.put()),
              S_OK);
    return stream;
}

// The sink takes a video type, an audio type or both, each of its own kind; what it
// cannot store, or neither, is refused before anything is written.
TEST(FragmentedSink, TypesItTakes) {
    TempDir dir;
    ComRef<IMFByteStream> stream = new_file_stream(dir, "types.mp4");
    ASSERT_TRUE(stream);
    const ComRef<IMFMediaType> h264 = video_type(MFVideoFormat_H264);
    const ComRef<IMFMediaType> aac = audio_type(MFAudioFormat_AAC, 48000, 2, 16, 20000);
    const ComRef<IMFMediaType> nv12 = video_type(MFVideoFormat_NV12);
    struct Row {
        IMFByteStream* stream;
        IMFMediaType* video;
        IMFMediaType* audio;
        HRESULT expected;
    };
    int row_number = 0;
    for (const Row& row :
         {Row{stream.get(), h264.get(), aac.get(), S_OK}, Row{stream.get(), h264.get(), nullptr, S_OK},
          Row{stream.get(), nullptr, aac.get(), S_OK}, Row{stream.get(), nullptr, nullptr, E_INVALIDARG},
          Row{nullptr, h264.get(), aac.get(), E_INVALIDARG},
          Row{stream.get(), aac.get(), nullptr, MF_E_INVALIDMEDIATYPE},
          Row{stream.get(), h264.get(), h264.get(), MF_E_INVALIDMEDIATYPE},
          Row{stream.get(), nv12.get(), nullptr, MF_E_INVALIDMEDIATYPE}}) {
        ComRef<IMFMediaSink> sink;
        EXPECT_EQ(MFCreateFMPEG4MediaSink(row.stream, row.video, row.audio, sink.put()), row.expected)
            << "row " << row_number++;
        EXPECT_EQ(static_cast<bool>(sink), row.expected == S_OK);
        if (sink) {
            EXPECT_EQ(sink->Shutdown(), S_OK);
        }
    }
}

// The writer over the sink has the sink's streams, video 0 and audio 1, and no other:
// AddStream is refused as on Windows; its media sink service is that sink. Only the
// fragmented sink makes a writer, and not once it is shut down.
TEST(FragmentedSink, WriterHasTheSinksStreams) {
    TempDir dir;
    ComRef<IMFByteStream> stream = new_file_stream(dir, "streams.mp4");
    ComRef<IMFMediaSink> sink;
    ASSERT_EQ(MFCreateFMPEG4MediaSink(stream.get(), video_type(MFVideoFormat_H264).get(),
                                      audio_type(MFAudioFormat_AAC, 48000, 2, 16, 20000).get(), sink.put()),
              S_OK);
    ComRef<IMFSinkWriter> writer;
    ASSERT_EQ(MFCreateSinkWriterFromMediaSink(sink.get(), nullptr, writer.put()), S_OK);
    DWORD index = 0;
    EXPECT_EQ(writer->AddStream(video_type(MFVideoFormat_H264).get(), &index), MF_E_STREAMSINKS_FIXED);
    EXPECT_EQ(writer->SetInputMediaType(0, video_type(MFVideoFormat_NV12).get(), nullptr), S_OK);
    EXPECT_EQ(writer->SetInputMediaType(1, audio_type(MFAudioFormat_PCM, 48000, 2, 16, 192000).get(), nullptr), S_OK);
    EXPECT_EQ(writer->SetInputMediaType(2, audio_type(MFAudioFormat_PCM, 48000, 2, 16, 192000).get(), nullptr),
              MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(media_sink_of(writer.get()).get(), sink.get());

    HRESULT status = S_OK;
    ComRef<IMFSinkWriter> url_writer = create_writer(dir.file("url.mp4"), &status);
    ASSERT_EQ(status, S_OK);
    ComRef<IMFSinkWriter> refused;
    EXPECT_EQ(MFCreateSinkWriterFromMediaSink(media_sink_of(url_writer.get()).get(), nullptr, refused.put()),
              E_INVALIDARG);
    EXPECT_EQ(MFCreateSinkWriterFromMediaSink(nullptr, nullptr, refused.put()), E_INVALIDARG);
    writer.reset();
    EXPECT_EQ(sink->Shutdown(), S_OK);
    EXPECT_EQ(sink->Shutdown(), MF_E_SHUTDOWN);
    EXPECT_EQ(MFCreateSinkWriterFromMediaSink(sink.get(), nullptr, refused.put()), MF_E_SHUTDOWN);
    EXPECT_FALSE(refused);
}

// ---- what it refuses ----

TEST(SinkWriterRefusals, TypesItCannotEncode) {
    TempDir dir;
    DWORD video = 0, audio = 0;
    ComRef<IMFSinkWriter> writer = h264_writer(dir.file("r.mp4"), &video);
    ASSERT_TRUE(writer);
    // 32x32 differs from the size of the output type, and input and output must agree.
    EXPECT_EQ(writer->SetInputMediaType(video, video_type(MFVideoFormat_NV12, 32, 32).get(), nullptr),
              MF_E_INVALIDMEDIATYPE);  // no scaling
    EXPECT_EQ(writer->SetInputMediaType(7, video_type(MFVideoFormat_NV12).get(), nullptr), MF_E_INVALIDSTREAMNUMBER);
    ASSERT_EQ(writer->AddStream(audio_type(MFAudioFormat_AAC, 48000, 2, 16, 20000).get(), &audio), S_OK);
    // Streams are numbered from 0 in the order they are added, so the audio stream after the video
    // is 1.
    EXPECT_EQ(audio, 1u);
    // The type is consistent in itself, 22050 frames of 4 bytes making 88200 bytes per second, so
    // the rate is the one thing to object to.
    EXPECT_EQ(writer->SetInputMediaType(audio, audio_type(MFAudioFormat_PCM, 22050, 2, 16, 88200).get(), nullptr),
              MF_E_INVALIDMEDIATYPE);  // rate differs
    EXPECT_EQ(writer->SetInputMediaType(audio, audio_type(MFAudioFormat_PCM, 48000, 2, 8, 96000).get(), nullptr),
              MF_E_INVALIDMEDIATYPE);  // 8-bit
    // Float samples are well described here (48000 x 2 x 4 = 384000), so the answer is that no
    // encoder takes them, not that the type is invalid.
    EXPECT_EQ(writer->SetInputMediaType(audio, audio_type(MFAudioFormat_Float, 48000, 2, 32, 384000).get(), nullptr),
              MF_E_TOPO_CODEC_NOT_FOUND);
    ComRef<IMFMediaType> misaligned = audio_type(MFAudioFormat_PCM, 48000, 2, 16, 192000);
    misaligned->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 2);  // a stereo frame is 4 bytes
    EXPECT_EQ(writer->SetInputMediaType(audio, misaligned.get(), nullptr), MF_E_INVALIDMEDIATYPE);
    ComRef<IMFMediaType> video_as_audio = video_type(MFVideoFormat_NV12);
    EXPECT_EQ(writer->SetInputMediaType(audio, video_as_audio.get(), nullptr), MF_E_INVALIDMEDIATYPE);
    // AddStream accepts this output type; the byte rate is judged when the input type is set and
    // the encoder is needed. 15000 bytes per second is 120 kbit/s, while the 20000 used above is
    // 160 kbit/s.
    ComRef<IMFMediaType> odd_rate = audio_type(MFAudioFormat_AAC, 48000, 2, 16, 15000);
    DWORD third = 0;
    ASSERT_EQ(writer->AddStream(odd_rate.get(), &third), S_OK);
    EXPECT_EQ(writer->SetInputMediaType(third, audio_type(MFAudioFormat_PCM, 48000, 2, 16, 192000).get(), nullptr),
              MF_E_INVALIDMEDIATYPE);  // not one of the AAC byte rates
    EXPECT_EQ(writer->AddStream(audio_type(MFAudioFormat_PCM, 48000, 2, 16, 192000).get(), &third),
              MF_E_INVALIDMEDIATYPE);  // MP4 holds no PCM
}

// Windows' H.264 encoder takes up to 36864 macroblocks (level 5.2) and sides up to
// 4096, and refuses more when the sink writer sets its type.
TEST(SinkWriterRefusals, PicturesLargerThanTheEncoderTakes) {
    struct Row {
        int width, height;
        HRESULT expected;
    };
    // Sides are divided by 16 and rounded up. 4096x2304 is 256 x 144 = 36864, exactly the limit,
    // and 4096x2320 is 256 x 145 = 37120. 4080x2312 is 255 x 145 = 36975, because 2312 / 16 =
    // 144.5 counts as 145. 4112x16 has just 257 macroblocks but too long a side.
    for (Row row : {Row{4096, 2304, S_OK}, Row{2304, 4096, S_OK}, Row{4096, 4096, MF_E_INVALIDMEDIATYPE},
                    Row{4096, 2320, MF_E_INVALIDMEDIATYPE},  // one row of macroblocks too many
                    Row{4080, 2312, MF_E_INVALIDMEDIATYPE},  // fewer pixels than 4096x2304, more macroblocks
                    Row{4112, 16, MF_E_INVALIDMEDIATYPE}}) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        TempDir dir;
        HRESULT status = S_OK;
        ComRef<IMFSinkWriter> writer = create_writer(dir.file("big.mp4"), &status);
        DWORD stream = 0;
        // The oversized output type is accepted here, so the refusal has to be looked for in the
        // next call.
        ASSERT_EQ(writer->AddStream(video_type(MFVideoFormat_H264, row.width, row.height).get(), &stream), S_OK);
        EXPECT_EQ(
            writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12, row.width, row.height).get(), nullptr),
            row.expected);
    }
}

TEST(SinkWriterRefusals, CallsOutOfOrder) {
    TempDir dir;
    HRESULT status = S_OK;
    ComRef<IMFSinkWriter> writer = create_writer(dir.file("o.mp4"), &status);
    EXPECT_EQ(writer->BeginWriting(), MF_E_SINK_NO_STREAMS);
    DWORD stream = 0;
    ASSERT_EQ(writer->AddStream(video_type(MFVideoFormat_H264).get(), &stream), S_OK);
    ASSERT_EQ(writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12).get(), nullptr), S_OK);
    // The stream is fully set up, so the missing BeginWriting is the reason for the refusal. These
    // early refusals do no harm: the writer still starts below.
    EXPECT_EQ(writer->WriteSample(stream, sample_of(grey_nv12(0), 0, 1).get()), MF_E_INVALIDREQUEST);
    EXPECT_EQ(writer->Finalize(), MF_E_INVALIDREQUEST);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    EXPECT_EQ(writer->BeginWriting(), MF_E_INVALIDREQUEST);
    EXPECT_EQ(writer->AddStream(video_type(MFVideoFormat_H264).get(), &stream), MF_E_INVALIDREQUEST);
    EXPECT_EQ(writer->WriteSample(5, sample_of(grey_nv12(0), 0, 1).get()), MF_E_INVALIDSTREAMNUMBER);
    // A new sample carries neither a time nor a buffer, and the missing time is what is reported.
    ComRef<IMFSample> untimed;
    MFCreateSample(untimed.put());
    EXPECT_EQ(writer->WriteSample(stream, untimed.get()), MF_E_NO_SAMPLE_TIMESTAMP);
    // Five bytes cannot hold an NV12 picture. This is the error that Finalize repeats, not those
    // of the two refused samples before it.
    EXPECT_EQ(writer->WriteSample(stream, sample_of("short", 0, 1).get()), MF_E_BUFFERTOOSMALL);
    // A failed write leaves the writer failed, as Media Foundation's does.
    EXPECT_EQ(writer->Finalize(), MF_E_BUFFERTOOSMALL);
}

// ---- pass-through ----

// Access units of an Annex B stream, split at its access unit delimiters.
std::vector<std::string> access_units(const std::string& stream) {
    // Offsets of the delimiters. A stream without any yields an empty list and so no units.
    std::vector<std::size_t> starts;
    // The bound keeps the byte after the four-byte start code, i + 4, inside the string.
    for (std::size_t i = 0; i + 4 < stream.size(); ++i) {
        // The length is passed explicitly because the start code contains zero bytes, at which a
        // plain C string would end. The low five bits of the next byte are the NAL unit type, and
        // 9 is the access unit delimiter.
        if (stream.compare(i, 4, std::string("\0\0\0\1", 4)) == 0 && (stream[i + 4] & 0x1F) == 9) starts.push_back(i);
    }
    std::vector<std::string> units;
    // A unit runs up to the next delimiter, the last one to the end of the stream. With delimiters
    // at 0, 700 and 900 in 1000 bytes the units are 700, 200 and 100 bytes long.
    for (std::size_t k = 0; k < starts.size(); ++k)
        units.push_back(stream.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] : stream.size()) - starts[k]));
    return units;
}

TEST(SinkWriterPassthrough, CompressedSamplesAreCopiedUnchanged) {
    mfx::ScopedFaults counts;
    TempDir dir;
    const std::string source = dir.file("source.h264");
    ASSERT_TRUE(
        run_ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 10 -c:v libx264 -bf 0 -g 4 -x264-params aud=1 "
                   "-f h264 " +
                   shell_quote(source)));
    std::vector<std::string> units = access_units(read_file(source));
    ASSERT_EQ(units.size(), 10u);

    const std::string out = dir.file("copy.mp4");
    HRESULT status = S_OK;
    ComRef<IMFSinkWriter> writer = create_writer(out, &status);
    ComRef<IMFMediaType> type = video_type(MFVideoFormat_H264);
    type->SetUINT64(MF_MT_FRAME_RATE, pair(25, 1));
    // The parameter sets of the first access unit as the sequence header.
    std::string first = units.front();
    std::size_t sps = first.find(std::string("\0\0\0\1\x67", 5));
    std::size_t idr = first.find(std::string("\0\0\0\1\x65", 5));
    ASSERT_NE(sps, std::string::npos);
    std::string header = first.substr(sps, idr == std::string::npos ? std::string::npos : idr - sps);
    type->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, reinterpret_cast<const UINT8*>(header.data()),
                  static_cast<UINT32>(header.size()));
    DWORD stream = 0;
    ASSERT_EQ(writer->AddStream(type.get(), &stream), S_OK);
    ASSERT_EQ(writer->SetInputMediaType(stream, type.get(), nullptr), S_OK);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    for (std::size_t i = 0; i < units.size(); ++i) {
        ComRef<IMFSample> sample = sample_of(units[i], static_cast<LONGLONG>(i) * 400000, 400000);
        sample->SetUINT32(MFSampleExtension_CleanPoint, i % 4 == 0 ? 1 : 0);
        sample->SetUINT64(MFSampleExtension_DecodeTimestamp, static_cast<UINT64>(i) * 400000);
        ASSERT_EQ(writer->WriteSample(stream, sample.get()), S_OK);
    }
    ASSERT_EQ(writer->Finalize(), S_OK);
    writer.reset();
    // Samples in buffers of their own: each one's bytes copied into its packet, once.
    EXPECT_EQ(mfx::packet_byte_counts().copied, 10);
    EXPECT_EQ(mfx::packet_byte_counts().referenced, 0);

    auto video = ffprobe_fields(out, "-count_frames -select_streams v:0 -show_streams");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["nb_read_frames"], "10");
    auto packets = ffprobe_rows(out, "-select_streams v:0 -show_entries packet=pts_time,flags");
    ASSERT_EQ(packets.size(), 10u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_NEAR(std::stod(packets[i][0]), i * 0.04, 1e-9);
        EXPECT_EQ(packets[i][1][0] == 'K', i % 4 == 0) << i;
    }
    // The same pictures as the source decodes to.
    auto md5s = [](const std::string& path) {
        std::string out;
        EXPECT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -f framemd5 -", &out)) << path;
        std::vector<std::string> sums;
        for (const std::string& line : lines_of(out))
            if (line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
        return sums;
    };
    EXPECT_EQ(md5s(out), md5s(source));
    EXPECT_EQ(md5s(out).size(), 10u);
}

}  // namespace
