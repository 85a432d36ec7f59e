#include "leftovers/leftovers.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/out_of_memory.h"
#include "base/result.h"
#include "mp4/fragments.h"
#include "mp4/output_file.h"
#include "platform/os.h"

namespace {

constexpr HRESULT sharing_violation = static_cast<HRESULT>(0x80070020u);  // HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)

struct Leftover {
    std::string path;  // UTF-8, as the line gives it
    std::int64_t bytes = 0;
    bool live = false, fragmented = false;
};

// What the part file `name` is: opened for reading only (its lock let go again at the
// close), never followed through a link. False when it cannot be opened (another
// user's, or gone meanwhile) or its head cannot be read: nothing is said of it.
bool look_at(const os::OutputDirectory& directory, const std::wstring& name, Leftover& leftover) {
    os::DiskFile file;
    const HRESULT status = os::open_output_file(directory, name, false, file);
    if (status == sharing_violation) {
        // Win32: a run writing it lets no one else open it with this sharing.
        leftover.live = true;
        return os::output_file_size(directory, name, leftover.bytes);
    }
    if (FAILED(status)) return false;
    leftover.live = os::held_by_another_process(file);
    HRESULT read = S_OK;
    leftover.fragmented = !leftover.live && starts_as_fragmented(file, read);
    const bool sized = SUCCEEDED(os::disk_file_size(file, leftover.bytes));
    os::close_file(file);
    // A head the disk would not give is left unsaid rather than called no recording,
    // which a host would remove.
    return sized && SUCCEEDED(read);
}

std::string success_line(const std::vector<Leftover>& leftovers) {
    std::string line = "{\"ok\": true, \"error\": \"\", \"leftovers\": [";
    for (const Leftover& leftover : leftovers) {
        if (&leftover != leftovers.data()) line += ", ";
        line += "{\"path\": \"" + json_escape(leftover.path) + "\", \"bytes\": " + std::to_string(leftover.bytes) +
                ", \"live\": " + (leftover.live ? "true" : "false") +
                ", \"fragmented\": " + (leftover.fragmented ? "true" : "false") + "}";
    }
    line += "], \"version\": \"";
    line += program_version;
    line += "\"}";
    return line;
}

int leftovers(const ArgList& args) {
    const std::wstring out = option_value(args, option_row(leftovers_option_rows, L"--out"));
    if (out.empty()) return report_failure("leftovers needs --out");
    // The part files lie beside the file that writing --out would write.
    const std::wstring destination = os::resolve_links(out);
    os::OutputDirectory directory;
    std::vector<os::DirectoryEntry> entries;
    std::int32_t status = os::open_output_directory(destination, directory);
    if (status == 0) status = os::list_directory(directory, entries);
    if (status != 0) {
        os::close_output_directory(directory);
        return report_failure(failure_with_status("cannot list the directory of --out", status));
    }
    std::vector<Leftover> found;
    for (const os::DirectoryEntry& entry : entries) {
        // What is not a regular file is no run's part file and is never opened.
        if (!entry.regular || !is_part_name_for(destination, entry.name)) continue;
        const std::wstring path = directory.path + entry.name;
        Leftover leftover{os::utf16_to_utf8(path.data(), path.size())};
        if (look_at(directory, entry.name, leftover)) found.push_back(std::move(leftover));
    }
    os::close_output_directory(directory);
    std::sort(found.begin(), found.end(), [](const Leftover& a, const Leftover& b) { return a.path < b.path; });
    write_result_line(success_line(found));
    return 0;
}

}  // namespace

int run_leftovers(const ArgList& args, CommonOptions&) {
    return guard_out_of_memory([&] { return leftovers(args); }, [] { return report_failure(out_of_memory); });
}
