// The file a run writes (seen only by src/mp4). The MP4 goes to a new file of the run's own beside its
// destination, created exclusively so that removing it can never remove anything
// else, and is put in place in one step once it is complete: the destination is
// always either the finished file or what was there before, whatever ends the run
// (a failure, a signal, a kill, a full disk, a concurrent run).
#pragma once

#include <cstdint>
#include <string>

#include "base/media_foundation.h"

struct OutputFile {
    std::wstring destination;  // --out, or the file its symbolic link names
    std::wstring part_path;    // the run's own file while it is written; empty when there is none
};

// The destination of `out_path`: the file a link names, refused when it is not a
// regular file or not writable. Empty on success, else the failure message.
std::string choose_destination(const std::wstring& out_path, OutputFile& file);
// A new part file beside the destination (part_path). S_OK or the failure's status.
HRESULT create_part_file(OutputFile& file);
// Removes the part file, if there is one.
void remove_part_file(OutputFile& file);
// The part file's size; false when it cannot be read.
bool part_file_size(const OutputFile& file, std::int64_t& bytes);
// The part file renamed onto the destination. S_OK or the failure's status (the part
// file is still there then).
HRESULT put_in_place(OutputFile& file);
