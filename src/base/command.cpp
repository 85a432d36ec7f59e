#include "base/command.h"

CommonOptions read_common_options(const ArgList& args, const CommandRow& row) {
    CommonOptions common;
    common.strict = strict_mode(args);
    common.progress = progress_from_options(args, row.word, row.progress_decimals);
    return common;
}
