#include "mp4/fragmented_finish.h"

#include "base/result.h"
#include "mp4/output_file.h"
#include "mp4/recovery.h"
#include "platform/os.h"

std::string finish_fragmented(Mp4Writer& writer, const std::function<std::string(const Mp4Finished&)>& make_line,
                              Mp4Finished finished, std::string& line) {
    OutputFile& file = *writer.file;
    RecoveryRequest request;
    request.source_path = part_path(file);
    request.out_path = file.destination;
    request.index_first = writer.faststart;
    const std::int64_t start = os::performance_counter();
    const RecoveryResult result = recover_fragmented(request, [&](const RecoveryFacts& facts) {
        finished.bytes = facts.bytes;
        finished.finalize_ms += static_cast<double>(os::performance_counter() - start) * 1000.0 /
                                static_cast<double>(os::performance_frequency());
        line = make_line(finished);
    });
    if (result.step != RecoveryStep::done) {
        const bool stopped = result.step == RecoveryStep::stopped || os::stop_requested();
        discard_output(writer);
        if (stopped) return os::stop_message();
        return failure_with_status("finalising the MP4 failed",
                                   FAILED(result.status) ? result.status : MF_E_INVALID_FILE_FORMAT);
    }
    // The finished file is in place: only now does the recording it came from go.
    remove_part_file(file);
    if (!file.left.empty()) {
        const std::wstring& left = file.left;
        line.insert(line.size() - 1,
                    ", \"part_file_left\": \"" + json_escape(os::utf16_to_utf8(left.data(), left.size())) + "\"");
        file.left.clear();
    }
    return {};
}
