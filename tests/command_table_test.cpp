// The command table: the checked-in schemas/commands.json is what the program's own
// table exports, and every row names what the rest of the tree expects of it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "main/commands.h"
#include "support/schema.h"

#ifndef QM_SOURCE_DIR
#define QM_SOURCE_DIR "."
#endif

namespace {

TEST(CommandTable, TheCheckedInFileIsTheProgramsTable) {
    std::ifstream file(QM_SOURCE_DIR "/schemas/commands.json", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), command_table_json())
        << "the table changed: write the file again with `cmake --build build --target commands_json`";
    // The copy the tests read is that file.
    JsonValue exported;
    ASSERT_EQ(parse_json(command_table_json(), exported), "");
    EXPECT_TRUE(json_equal(exported, command_table()));
}

TEST(CommandTable, EveryRowHasItsSchemaAndItsPartOfTheUsageLine) {
    const std::string usage = usage_line();
    EXPECT_EQ(usage, table_usage_line());
    ASSERT_FALSE(command_rows().empty());
    for (const CommandRow& row : command_rows()) {
        SCOPED_TRACE(row.word);
        const JsonValue* schema = nullptr;
        EXPECT_EQ(load_schema(row.schema, &schema), "");
        EXPECT_NE(usage.find(command_usage(row)), std::string::npos);
        EXPECT_EQ(find_command(std::wstring(row.word, row.word + std::strlen(row.word))), &row);
        for (const OptionRow& option : row.options) {
            EXPECT_LE(option.low, option.fallback_number) << "the default is in the range";
            EXPECT_GE(option.high, option.fallback_number);
        }
    }
    EXPECT_EQ(find_command(L"Check"), nullptr);  // exact words only
    EXPECT_EQ(find_command(L""), nullptr);
}

}  // namespace
