#include "recover/recover.h"

#include <cstdio>
#include <string>

#include "base/out_of_memory.h"
#include "base/progress.h"
#include "base/result.h"
#include "mp4/recovery.h"
#include "platform/os.h"

namespace {

consteval const OptionRow& recover_option(std::wstring_view name) {
    return option_row(recover_option_rows, name);
}

std::string success_line(const RecoveryFacts& facts, unsigned long long wall_ms) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "{\"ok\": true, \"error\": \"\", \"frames\": %llu, \"seconds\": %.6f, \"has_audio\": %s, "
                  "\"fragments\": %llu, \"dropped_bytes\": %llu, \"bytes\": %lld, \"wall_ms\": %llu, "
                  "\"version\": \"%s\"}",
                  static_cast<unsigned long long>(facts.movie.frames), facts.movie.seconds,
                  facts.movie.has_audio ? "true" : "false", static_cast<unsigned long long>(facts.fragments),
                  static_cast<unsigned long long>(facts.dropped_bytes), static_cast<long long>(facts.bytes), wall_ms,
                  program_version);
    return line;
}

std::string refusal_message(FragmentRefusal refusal) {
    return refusal == FragmentRefusal::unsupported
               ? "the file to recover uses a fragment layout this program does not read"
               : "the file to recover is not a fragmented MP4";
}

std::string failure_message(const RecoveryResult& result) {
    switch (result.step) {
        case RecoveryStep::open_source: return failure_with_status("cannot open the file to recover", result.status);
        case RecoveryStep::in_use: return "the file to recover is in use by another run";
        case RecoveryStep::destination:
            return result.refusal ? std::string(result.refusal)
                                  : failure_with_status("cannot create the MP4 file", result.status);
        case RecoveryStep::read: return failure_with_status("reading the file to recover failed", result.status);
        case RecoveryStep::refused: return refusal_message(result.refusal_kind);
        case RecoveryStep::no_fragments: return "the file to recover holds no complete fragment";
        case RecoveryStep::create: return failure_with_status("cannot create the MP4 file", result.status);
        case RecoveryStep::write: return failure_with_status("finalising the MP4 failed", result.status);
        case RecoveryStep::stopped:
        case RecoveryStep::done: break;
    }
    return os::stop_message();
}

int recover(const ArgList& args, CommonOptions& common) {
    // The file to recover is the word after the command, when it is not an option.
    const bool has_source = args.size() > 1 && args[1].rfind(L"--", 0) != 0;
    RecoveryRequest request;
    request.source_path = has_source ? args[1] : std::wstring();
    request.out_path = option_value(args, recover_option(L"--out"));
    request.index_first = option_number(args, recover_option(L"--faststart")) != 0;
    if (request.source_path.empty() || request.out_path.empty())
        return report_failure("recover needs the file to recover and --out");
    if (os::same_file(request.out_path, request.source_path))
        return report_failure("--out must not be the file to recover");
    const std::uint64_t start_tick = os::tick_count_ms();

    ProgressReporter& progress = common.progress;
    request.on_progress = [&](const char* phase, std::uint64_t done, std::uint64_t total) {
        report_progress(progress, phase, static_cast<double>(done), static_cast<double>(total), done == total);
    };
    std::string line;
    const RecoveryResult result = recover_fragmented(
        request, [&](const RecoveryFacts& facts) { line = success_line(facts, os::tick_count_ms() - start_tick); });
    if (result.step != RecoveryStep::done) {
        std::string message = failure_message(result);
        if (!result.left.empty())
            message += "; the part file " + os::utf16_to_utf8(result.left.data(), result.left.size()) +
                       " could not be removed";
        return report_failure(message);
    }
    write_result_line(line);
    return 0;
}

}  // namespace

int run_recover(const ArgList& args, CommonOptions& common) {
    return guard_out_of_memory([&] { return recover(args, common); }, [] { return report_failure(out_of_memory); });
}
