#include "base/command.h"

namespace {

constexpr OptionRow rows[] = {
    {L"--strict", OptionValue::number},
    {L"--progress", OptionValue::number},
};

}  // namespace

OptionRows common_option_rows() {
    return rows;
}

CommonOptions read_common_options(const ArgList& args, const CommandRow& row) {
    CommonOptions common;
    common.strict = strict_mode(args);
    common.progress = progress_from_options(args, row.word, row.progress_decimals);
    return common;
}
