#include "mp4/recovery.h"

#include "mp4/output_file.h"
#include "platform/os.h"

namespace {

constexpr HRESULT sharing_violation = static_cast<HRESULT>(0x80070020u);  // HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)

// The source and the new file open for their bytes; the part file, unless it was put
// in place, removed when this goes.
struct Recovery {
    OutputFile out;
    os::OutputDirectory source_directory;
    os::DiskFile source, target;
    RecoveryResult result;
    ~Recovery() {
        os::close_file(source);
        os::close_file(target);
        os::close_output_directory(source_directory);
    }
    RecoveryResult fail(RecoveryStep step, HRESULT status = S_OK) {
        os::close_file(target);
        remove_part_file(out);
        result.step = step;
        result.status = status;
        result.left = out.left;
        return result;
    }
};

// The source opened for reading as the file its links name.
RecoveryStep open_source(Recovery& run, const std::wstring& path, HRESULT& status) {
    const std::wstring resolved = os::resolve_links(path);
    status = os::open_output_directory(resolved, run.source_directory);
    if (SUCCEEDED(status))
        status = os::open_output_file(run.source_directory, os::name_part(resolved), false, run.source);
    if (status == sharing_violation) return RecoveryStep::in_use;
    if (FAILED(status)) return RecoveryStep::open_source;
    return os::held_by_another_process(run.source) ? RecoveryStep::in_use : RecoveryStep::done;
}

RecoveryStep read_source(Recovery& run, const RecoveryRequest& request, FragmentedFile& file) {
    const auto on_fragment = [&](std::uint64_t at) {
        if (request.on_progress) request.on_progress("reading", at, file.file_size);
    };
    if (request.on_progress) request.on_progress("reading", 0, 0);
    const FragmentReadResult read = read_fragments(run.source, os::stop_requested, file, on_fragment);
    run.result.status = read.status;
    run.result.refusal_kind = read.refusal;
    if (read.stopped) return RecoveryStep::stopped;
    if (FAILED(read.status)) return RecoveryStep::read;
    if (read.refusal != FragmentRefusal::none) return RecoveryStep::refused;
    if (file.fragments == 0) return RecoveryStep::no_fragments;
    if (request.on_progress) request.on_progress("reading", file.file_size, file.file_size);
    return RecoveryStep::done;
}

}  // namespace

RecoveryResult recover_fragmented(const RecoveryRequest& request,
                                  const std::function<void(const RecoveryFacts&)>& make_line) {
    Recovery run;
    HRESULT status = S_OK;
    if (RecoveryStep step = open_source(run, request.source_path, status); step != RecoveryStep::done)
        return run.fail(step, status);
    if (status = choose_destination(request.out_path, run.out, run.result.refusal); FAILED(status))
        return run.fail(RecoveryStep::destination, status);
    FragmentedFile file;
    if (RecoveryStep step = read_source(run, request, file); step != RecoveryStep::done)
        return run.fail(step, run.result.status);

    // The new file is made as every run's part file is, then written through its own descriptor.
    if (status = create_part_file(run.out); FAILED(status)) return run.fail(RecoveryStep::create, status);
    close_part_stream(run.out);
    if (status = os::open_output_file(run.out.directory, run.out.part_name, true, run.target); FAILED(status))
        return run.fail(RecoveryStep::create, status);
    const auto on_block = [&](std::uint64_t done, std::uint64_t total) {
        if (request.on_progress) request.on_progress("writing", done, total);
    };
    const FinishResult written =
        write_finished(file, run.source, run.target, request.index_first, os::stop_requested, on_block);
    if (written.stopped) return run.fail(RecoveryStep::stopped);
    // A write that the system could not complete may show only at the close.
    status = os::close_file(run.target);
    if (FAILED(written.status) || FAILED(status))
        return run.fail(RecoveryStep::write, FAILED(written.status) ? written.status : status);

    RecoveryFacts facts{describe_movie(file), file.fragments, file.file_size - file.kept_end, 0};
    if (!part_file_size(run.out, facts.bytes)) facts.bytes = 0;
    make_line(facts);
    if (os::stop_requested()) return run.fail(RecoveryStep::stopped);
    if (status = put_in_place(run.out); FAILED(status)) return run.fail(RecoveryStep::write, status);
    return run.result;
}
