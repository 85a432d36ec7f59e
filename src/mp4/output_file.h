// The file a run writes (seen only by src/mp4). The MP4 goes to a new file of the
// run's own beside its destination, created exclusively and private to this user so
// that removing it can never remove anything else and nobody reads it half-written,
// and is put in place in one step once it is complete, with the access the file it
// replaces gave: the destination is always either the finished file or what was there
// before, whatever ends the run (a failure, a signal, a full disk, a concurrent run).
// The destination's directory is held from the start, so the part file is renamed or
// removed there even if the directory is moved meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "platform/os.h"

struct PartStreamFacts;

struct OutputFile {
    std::wstring destination;  // --out, or the file its symbolic link names
    os::OutputDirectory directory;
    std::wstring part_name;  // the run's own file while it is written; empty when there is none
    // The part file as created, the one handle it is written through.
    ComRef<IMFByteStream> stream;
    std::wstring left;  // a part file the system refused to remove, until it is reported
    // A fragmented recording's part file: named, held by this run, durable fragment
    // by fragment (what its stream has made durable so far); null for any other.
    std::shared_ptr<PartStreamFacts> fragments;
    std::wstring kept;  // a fragmented part file kept after a failure, until it is reported

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { os::close_output_directory(directory); }
};

// The destination of `out_path`: the file a link names, refused when it is not a
// regular file, is read-only, or cannot be replaced by a rename (the status), or is
// this process's standard output or error file (`refusal`, the message for that);
// its directory opened. S_OK or the failure's status.
HRESULT choose_destination(const std::wstring& out_path, OutputFile& file, const char*& refusal);
// A new part file in the destination's directory (part_name), created by the byte
// stream it is written through (MFCreateFile, failing if the name exists: a fresh
// name then). S_OK or the failure's status.
HRESULT create_part_file(OutputFile& file);
// The same for a fragmented recording: a named part file, held exclusively while it
// is written, through a stream that makes each fragment durable (mp4/part_stream.h).
HRESULT create_held_part_file(OutputFile& file);
// Closes the part file's byte stream, whoever else still holds it: before the file is
// renamed or removed, as Windows refuses both while a handle is open.
void close_part_stream(OutputFile& file);
// Whether `name` has the shape of the part files of runs writing `destination`: "." +
// the first 40 characters of its name + "." + 16 lower-case hexadecimal digits +
// ".quillmere-part", as every part file is named.
bool is_part_name_for(const std::wstring& destination, const std::wstring& name);
// The part file's path, as the destination's directory was named at the start.
std::wstring part_path(const OutputFile& file);
// Closes its stream and removes the part file, if there is one; one the system keeps
// is noted in `left`.
void remove_part_file(OutputFile& file);
// The part file's size; false when it cannot be read.
bool part_file_size(const OutputFile& file, std::int64_t& bytes);
// The part file (its stream closed) given the replaced file's access and renamed onto
// the destination.
// S_OK or the failure's status (the part file is still there then).
HRESULT put_in_place(OutputFile& file);
