// The schemas of schemas/ and their validator: the files are fit to validate with,
// real lines pass, and each kind of drift is caught and named.
#include "support/schema.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/result.h"
#include "encode/input_format.h"
#include "probe/probe.h"

namespace {

// Names as load_schema takes them. A schema left out of this list is not linted by the test below,
// since the later tests name the ones they need themselves.
const char* const schema_names[] = {"version", "failure", "check", "encode", "mux", "probe", "progress"};

// load_schema answers with an empty text on success and sets the pointer. A failed load ends the
// whole test through ASSERT, so the names after it go unchecked, while a lint problem is an EXPECT
// and lets the loop go on.
TEST(SchemaFiles, ParseAndUseOnlyWhatTheValidatorChecks) {
    for (const char* name : schema_names) {
        SCOPED_TRACE(name);
        const JsonValue* schema = nullptr;
        ASSERT_EQ(load_schema(name, &schema), "");
        EXPECT_EQ(schema_problem(*schema), "");
    }
}

// The document's "input" names exactly the layouts of the table, in its order, and the
// bytes of a frame of each, as the schema gives them to a host (and to the acceptance
// run), are the table's.
TEST(SchemaFiles, EncodeInputIsTheLayoutTable) {
    const JsonValue* schema = nullptr;
    ASSERT_EQ(load_schema("encode", &schema), "");
    const JsonValue* names = schema->member("properties")->member("input")->member("enum");
    const JsonValue* sizes = schema->member("$defs")->member("frame_bytes")->member("properties");
    ASSERT_NE(names, nullptr);
    ASSERT_NE(sizes, nullptr);
    // Three lists of the same names, each kept in the order of its source: the enum, the
    // properties of frame_bytes, and the rows of input_formats().
    std::vector<std::string> listed, sized, table;
    for (const JsonValue& name : names->items) listed.push_back(name.text);
    for (const JsonMember& size : sizes->members) sized.push_back(size.name);
    for (const InputFormat& row : input_formats()) {
        table.push_back(row.json_name);
        // Each layout's entry in frame_bytes is a const array of two numbers, numerator then
        // denominator. The lookup falls back to null for a layout the schema lacks, so the ASSERT
        // below names the row instead of indexing a list that is not there.
        const JsonValue* ratio = sizes->member(row.json_name) ? sizes->member(row.json_name)->member("const") : nullptr;
        ASSERT_TRUE(ratio && ratio->items.size() == 2) << row.json_name;
        // Compared as written, not as a ratio: for a row of 3 and 2, a const of [6, 4] or [3.0, 2]
        // would fail.
        EXPECT_EQ(ratio->items[0].text, std::to_string(row.bytes_per_pixel_num)) << row.json_name;
        EXPECT_EQ(ratio->items[1].text, std::to_string(row.bytes_per_pixel_den)) << row.json_name;
    }
    // Comparing whole vectors catches a layout that is missing, extra, doubled or out of order, in
    // either direction.
    EXPECT_EQ(listed, table);
    EXPECT_EQ(sized, table);
}

// The members a probe document may leave out are exactly the figures of the table, in
// its order.
TEST(SchemaFiles, ProbeOptionalMembersAreTheFigureTable) {
    const JsonValue* schema = nullptr;
    ASSERT_EQ(load_schema("probe", &schema), "");
    std::vector<std::string> required, optional, table;
    for (const JsonValue& name : schema->member("required")->items) required.push_back(name.text);
    // x-member-order holds the members in printing order, so dropping the required ones leaves the
    // optional ones still in that order, ready to compare with the figure table.
    for (const JsonValue& name : schema->member("x-member-order")->items)
        if (std::find(required.begin(), required.end(), name.text) == required.end()) optional.push_back(name.text);
    for (const ProbeFigure& row : probe_figures()) table.push_back(row.member);
    EXPECT_EQ(optional, table);
}

// Every document's version is one pattern, of the program's major version, that the
// program's own version matches (schemas/README.md: the compatibility rule).
TEST(SchemaFiles, VersionIsAPatternTheProgramsVersionMatches) {
    // The text before the first dot: "1.2.1" gives "1". Without a dot, find gives npos and substr
    // keeps the whole text.
    const std::string major = std::string(program_version).substr(0, std::string(program_version).find('.'));
    for (const char* name : {"version", "check", "encode", "mux"}) {
        SCOPED_TRACE(name);
        const JsonValue* schema = nullptr;
        ASSERT_EQ(load_schema(name, &schema), "");
        const JsonValue* version = schema->member("properties")->member("version");
        // An ASSERT, because the pattern's text is read two lines down.
        ASSERT_NE(version->member("pattern"), nullptr);
        // A const would pin one exact version, and a line from another minor or patch release
        // would then be refused.
        EXPECT_EQ(version->member("const"), nullptr);
        // For major version 1 the pattern reads ^1\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$. It takes
        // 1.2.0 and 1.10.3, but not 2.0.0, nor 1.02.1, whose middle number has a leading zero.
        EXPECT_EQ(version->member("pattern")->text, "^" + major + "\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$");
        const std::string line = std::string(R"({"ok": true, "version": ")") + program_version + "\"}\n";
        // This short line has just the two members of a version document. The encode, check and
        // mux documents need more, so for them the pattern's text alone is compared.
        if (std::string(name) == "version") {
            EXPECT_EQ(validate_line(line, *schema), "");
        }
    }
}

// Lints schemas that are wrong on purpose. Each expected problem starts with the place in the
// schema, written as a path from #, so the cases pin down both where the fault is reported and
// what it is called.
TEST(SchemaLint, NamesWhatTheValidatorCannotCheck) {
    struct Case {
        const char* schema;
        const char* problem;
    };
    // The second case puts the unknown keyword inside a definition that nothing refers to, so
    // definitions must be walked on their own and not just when a $ref reaches them. The fourth
    // and fifth differ in x-member-order alone: absent, then present but naming y, which is not
    // among the properties.
    const Case cases[] = {
        {R"({"type": "string", "maxLength": 3})", "#/maxLength: unsupported keyword"},
        {R"({"$defs": {"a": {"format": "date"}}})", "#/$defs/a/format: unsupported keyword"},
        {R"({"properties": {"x": {"type": "number"}}})", "#/properties/x: a number without x-decimals"},
        {R"({"type": "object", "properties": {"x": {}}})", "#: an object without x-member-order"},
        {R"({"type": "object", "properties": {"x": {}}, "x-member-order": ["y"]})", "#: x-member-order names \"y\""},
        {R"({"items": {"$ref": "#/$defs/none"}})", "#/items/$ref: $ref #/$defs/none names nothing"},
    };
    for (const Case& c : cases) {
        JsonValue schema;
        // The schema must parse first, otherwise the lint would be looking at an empty or partial
        // value.
        ASSERT_EQ(parse_json(c.schema, schema), "") << c.schema;
        // Searches for a part of the text, since one schema may have further problems reported
        // beside the expected one.
        EXPECT_NE(schema_problem(schema).find(c.problem), std::string::npos) << c.schema << "\n"
                                                                             << schema_problem(schema);
    }
}

// One row of the two tables below. The line is a std::string because many rows are put together at
// run time with with() and onsets(), while the other two members are plain literals.
struct LineCase {
    const char* schema;
    std::string line;       // without its line feed
    const char* violation;  // a part of the expected message; "" when the line conforms
};

// GoogleTest prints a parameter through this operator when a case fails. Without it the report
// would show the raw bytes of the struct. It has to stay in the namespace of LineCase to be found.
std::ostream& operator<<(std::ostream& out, const LineCase& c) {
    return out << c.schema << ": " << c.line;
}

// Holds no state of its own. It gives the Conforming and Drifted tables one shared test body.
class SchemaLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(SchemaLines, ConformOrNameTheViolation) {
    const LineCase& c = GetParam();
    // The line feed that ends a program line is added here, so a row that brings its own ends in
    // two and must be refused.
    const std::string violation = validate_document(c.line + "\n", c.schema);
    if (*c.violation == '\0') {
        EXPECT_EQ(violation, "");
    } else {
        EXPECT_NE(violation, "");
        EXPECT_NE(violation.find(c.violation), std::string::npos) << violation;
    }
}

// A complete conforming document that the tables alter piece by piece. The values agree with each
// other: 5 frames at 24/1 last 5/24 = 0.208333 seconds. Rows find their place by exact text such
// as "bytes": 29532, so an edit here has to be carried over to them.
const std::string encode_line =
    R"({"ok": true, "error": "", "frames": 5, "seconds": 0.208333, "width": 64, "height": 48, "fps": "24/1", )"
    R"("has_audio": true, "audio_rate": 48000, "audio_channels": 2, "bytes": 29532, "bitrate": 200000, )"
    R"("encoder": "software", "hardware_allowed": true, "read_ms": 0.2, "convert_ms": 0.0, "write_ms": 35.9, )"
    R"("finalize_ms": 8.1, "wall_ms": 51, "input": "i420", "version": "1.2.1"})";
// The version comes last, so the first quote followed by a closing brace is the end of the line.
// Rows that append part_file_left rely on that, as they do with encode_line.
const std::string mux_line =
    R"({"ok": true, "error": "", "frames": 5, "seconds": 0.208333, "fps": "24/1", "has_audio": true, )"
    R"("bytes": 27230, "wall_ms": 35, "version": "1.2.1"})";
// Left open, ending in a comma and a space, so that the video and audio parts can follow directly.
const std::string probe_head = R"({"ok": true, "error": "", "duration": 0.666646, )";
const std::string probe_video =
    R"("video": {"codec": "h264", "width": 64, "height": 48, "fps": "24/1", "frames": 5, "first_time": 0.000000, )"
    R"("last_time": 0.166667})";
const std::string probe_audio =
    R"("audio": {"codec": "aac", "sample_rate": 48000, "channels": 2, "decoded_seconds": 0.682667, )"
    R"("first_time": 0.000000})";
// Has no closing brace: a row adds "}" itself, or first appends luma or audio_onsets.
const std::string probe_line = probe_head + probe_video + ", " + probe_audio;
// The head of a successful check, with ok true and an empty error. Drifted rows change one of the
// two and expect the pair to match no branch.
const std::string check_head = R"({"ok": true, "version": "1.2.1", "error": "", )";
const std::string check_lists =
    R"("h264": [{"name": "libx264", "hardware": false}], "aac": [{"name": "AAC", "hardware": true}]})";
const std::string no_encoder = "Windows has no H.264 / AAC encoder (Windows N edition without the Media Feature Pack?)";

// `text` with its first `from` replaced by `to`.
std::string with(std::string text, const std::string& from, const std::string& to) {
    // If `from` does not occur, find gives npos and replace throws std::out_of_range. A row whose
    // anchor text has gone stale therefore fails loudly instead of testing the unaltered line.
    text.replace(text.find(from), from.size(), to);
    return text;
}

// A JSON array of `count` equal onsets, [] for 0. It serves the limit from both sides: 200
// elements conform, 201 do not.
std::string onsets(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? ", " : "") + std::string("0.500000");
    return "[" + list + "]";
}

INSTANTIATE_TEST_SUITE_P(
    Conforming, SchemaLines,
    ::testing::Values(
        LineCase{"version", R"({"ok": true, "version": "1.2.1"})", ""},
        LineCase{"failure", R"({"ok": false, "error": "--out is required"})", ""},
        LineCase{"failure", R"({"ok": false, "error": "unknown option a \"b\" \\ c\nd\re\tf\u0001g \u001f"})", ""},
        LineCase{"check", check_head + check_lists, ""},
        LineCase{"check",
                 R"({"ok": false, "version": "1.2.1", "error": ")" + no_encoder +
                     R"(", "h264": [{"name": "x", "hardware": true}], "aac": []})",
                 ""},
        LineCase{"check",
                 R"({"ok": false, "version": "1.2.1", "error": ")" + no_encoder + R"(", "h264": [], "aac": []})", ""},
        LineCase{"encode", encode_line, ""},
        LineCase{"encode",
                 with(with(encode_line, R"("has_audio": true, "audio_rate": 48000, "audio_channels": 2)",
                           R"("has_audio": false, "audio_rate": 0, "audio_channels": 0)"),
                      "i420", "nv12"),
                 ""},
        LineCase{"mux", mux_line, ""}, LineCase{"mux", with(mux_line, "24/1", "0/0"), ""},
        LineCase{"mux", with(mux_line, "\"}", R"(", "part_file_left": "/t/.o.mp4.1.quillmere-part"})"), ""},
        LineCase{"encode", with(encode_line, "\"}", R"(", "part_file_left": "C:\\x\\.o.mp4.1.quillmere-part"})"), ""},
        LineCase{"probe", probe_line + "}", ""},
        LineCase{"probe", probe_head + R"("video": {}, "audio": {}, "luma": [], "audio_onsets": []})", ""},
        LineCase{"probe", with(probe_line, "0.166667", "-1.000000") + R"(, "luma": [[0.0000, 130.8], [0.0417, 0.0]]})",
                 ""},
        LineCase{"probe", probe_line + R"(, "audio_onsets": )" + onsets(200) + "}", ""}),
    [](const auto& info) { return std::to_string(info.index); });

// Rows start from a line that would conform, and the text names the first thing expected to be
// wrong. Offsets count bytes from 0: {"ok": true, fills 0 to 11, the one allowed space is 12, and
// a second space is reported at 13. The tab row uses an ordinary literal, so a real tab byte
// arrives. Faults of form, nan included, are reported by the parser before the schema is
// consulted; the others carry a path from $, such as $.luma[0][1].
INSTANTIATE_TEST_SUITE_P(
    Drifted, SchemaLines,
    ::testing::Values(
        // The line itself.
        LineCase{"version", R"({"ok": true, "version": "1.2.1"})" + std::string("\n"), "offset 32 is below 0x20"},
        LineCase{"version", R"({"ok": true,  "version": "1.2.1"})", "member name expected at offset 13"},
        LineCase{"version", R"({ "ok": true, "version": "1.2.1"})", "member name expected"},
        LineCase{"version", R"({"ok": true,"version": "1.2.1"})", "one space expected after ','"},
        LineCase{"version", R"({"ok" : true, "version": "1.2.1"})", "':' expected"},
        LineCase{"version", R"({"ok": true, "version": "1.2.1"} )", "text after the value"},
        LineCase{"failure", R"({"ok": false, "error": "a\u000ab"})", "escape the program does not write"},
        LineCase{"failure", R"({"ok": false, "error": "a\u001Fb"})", "lower-case"},
        LineCase{"failure", R"({"ok": false, "error": "a\/b"})", "escape the program does not write"},
        LineCase{"failure", "{\"ok\": false, \"error\": \"a\tb\"}", "byte 9 at offset 25"},
        LineCase{"failure", R"({"ok": false, "error": "a", "error": "b"})", "member \"error\" twice"},
        // Members: order, extra, missing.
        LineCase{"version", R"({"version": "1.2.1", "ok": true})", "\"ok\" is printed after \"version\""},
        LineCase{"encode", with(encode_line, R"("width": 64, "height": 48)", R"("height": 48, "width": 64)"),
                 "$: member \"width\" is printed after \"height\""},
        LineCase{"probe", probe_line + R"(, "audio_onsets": [], "luma": []})", "\"luma\" is printed after"},
        LineCase{"mux", with(mux_line, R"("version")", R"("part_file_left": "/t/p", "version")"),
                 "\"version\" is printed after \"part_file_left\""},
        LineCase{"mux", with(mux_line, "\"}", R"(", "part_file_left": 1})"), "$.part_file_left: "},
        LineCase{"failure", R"({"ok": false, "error": "--out is required", "code": 1})",
                 "member \"code\" is not allowed"},
        LineCase{"mux", with(mux_line, R"("bytes": 27230, )", ""), "member \"bytes\" is missing"},
        LineCase{"probe", with(probe_line, R"(, "frames": 5)", "") + "}", "$.video: matches no branch of oneOf"},
        // Numbers as printed.
        LineCase{"encode", with(encode_line, "0.208333", "1.5"), "$.seconds: 1.5 is not written with 6 decimals"},
        LineCase{"mux", with(mux_line, "0.208333", "2.083330e-01"), "$.seconds: 2.083330e-01 is not written with 6"},
        LineCase{"encode", with(encode_line, "\"frames\": 5", "\"frames\": 5.0"),
                 "$.frames: 5.0 is not a plain integer"},
        LineCase{"mux", with(mux_line, "\"wall_ms\": 35", "\"wall_ms\": 3.5e1"), "$.wall_ms: 3.5e1 is not a plain"},
        LineCase{"encode", with(encode_line, "\"read_ms\": 0.2", "\"read_ms\": 0.20"),
                 "$.read_ms: 0.20 is not written"},
        LineCase{"encode", with(encode_line, "\"bytes\": 29532", "\"bytes\": 0"), "$.bytes: 0 is below the minimum 1"},
        LineCase{"probe", with(probe_line, "0.666646", "nan"), "not the program's JSON: value expected"},
        // Values.
        LineCase{"version", R"({"ok": true, "version": "1.2.0"})", ""},  // any 1.x.y
        LineCase{"version", R"({"ok": true, "version": "2.0.0"})", "$.version: \"2.0.0\" does not match"},
        LineCase{"version", R"({"ok": true, "version": "1.02.1"})", "$.version: \"1.02.1\" does not match"},
        LineCase{"encode", with(encode_line, "\"software\"", "\"gpu\""), "$.encoder: \"gpu\" is none of the enum"},
        LineCase{"encode", with(encode_line, "\"i420\"", "\"yuyv\""), "$.input: \"yuyv\" is none of the enum"},
        LineCase{"mux", with(mux_line, "\"24/1\"", "\"24\""), "$.fps: \"24\" does not match"},
        LineCase{"encode", with(encode_line, "\"has_audio\": true", "\"has_audio\": false"),
                 "$: matches no branch of oneOf"},
        LineCase{"failure", R"({"ok": false, "error": ""})", "shorter than 1"},
        LineCase{"check", with(check_head + check_lists, R"("error": "")", R"("error": "x")"), "no branch of oneOf"},
        LineCase{"check", with(check_head + check_lists, "\"ok\": true", "\"ok\": false"), "no branch of oneOf"},
        LineCase{"check", with(check_head + check_lists, "\"hardware\": false", "\"hardware\": \"false\""),
                 "$.h264[0].hardware: string where boolean is wanted"},
        // Arrays.
        LineCase{"probe", probe_line + R"(, "luma": [[0.0000, 130.8, 1.0]]})", "$.luma[0]: 3 elements, more than 2"},
        LineCase{"probe", probe_line + R"(, "luma": [[0.0000]]})", "$.luma[0]: 1 elements, fewer than 2"},
        LineCase{"probe", probe_line + R"(, "luma": [[0.000, 130.8]]})", "$.luma[0][0]: 0.000 is not written with 4"},
        LineCase{"probe", probe_line + R"(, "luma": [[0.0000, 256.0]]})", "$.luma[0][1]: 256.0 is above the maximum"},
        LineCase{"probe", probe_line + R"(, "audio_onsets": )" + onsets(201) + "}", "201 elements, more than 200"},
        LineCase{"probe", probe_line + R"(, "audio_onsets": [0.5]})", "$.audio_onsets[0]: 0.5 is not written"}),
    [](const auto& info) { return std::to_string(info.index); });

// The line {} would satisfy maxProperties 0, so the refusal can come from the keyword alone. The
// validator thus does not depend on the lint having been run first.
TEST(SchemaValidator, RefusesAKeywordItDoesNotCheck) {
    JsonValue schema;
    ASSERT_EQ(parse_json(R"({"type": "object", "x-member-order": [], "maxProperties": 0})", schema), "");
    EXPECT_EQ(validate_line("{}\n", schema), "$: the schema uses unsupported keyword maxProperties");
}

// Checks which schema a line is held to, given the command's arguments and the line it printed.
TEST(SchemaChoice, ByTheLineThenByTheArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
        const char* schema;
    };
    // Two shapes of failure. The short one has just ok and error; the check command can also fail
    // with its full document, and the shape of the line tells the two apart.
    const std::string failed = R"({"ok": false, "error": "x"})";
    const std::string check_failed = R"({"ok": false, "version": "1.2.1", "error": "x", "h264": [], "aac": []})";
    // The rows show the precedence: --version wins over a command after it, a short failure line
    // gets the failure schema under check and encode alike, and a line that is not JSON is still
    // held to its command's schema. Command names are case-sensitive, so Check is not taken for
    // check.
    const Case cases[] = {
        {{}, R"({"ok": true, "version": "1.2.1"})", "version"},
        {{"--version", "check"}, "{}", "version"},
        {{"check"}, check_failed, "check"},
        {{"check"}, failed, "failure"},
        {{"encode", "--out", "x"}, failed, "failure"},
        {{"encode", "--out", "x"}, encode_line, "encode"},
        {{"mux"}, mux_line, "mux"},
        {{"probe", "x"}, probe_line + "}", "probe"},
        {{"probe"}, R"({"ok": true})", "failure"},
        {{"Check"}, R"({"ok": true})", "failure"},
        {{"encode"}, "not json", "encode"},
    };
    for (const Case& c : cases) EXPECT_EQ(schema_for_command(c.args, c.line + "\n"), c.schema) << c.line;
}

TEST(SchemaChoice, ProbeMembersFollowTheFlags) {
    // An empty luma list conforms to the probe schema itself, so the different verdicts below come
    // from the arguments alone.
    const std::string luma = probe_line + R"(, "luma": []})" + "\n";
    EXPECT_EQ(validate_program_line({"probe", "f", "x", "--luma"}, luma), "");
    // A member that no flag asked for is refused, though the schema lists it as optional.
    EXPECT_NE(validate_program_line({"probe", "f"}, luma), "");
    // The reverse: --audio-onsets was given, but the line has no audio_onsets.
    EXPECT_NE(validate_program_line({"probe", "f", "--luma", "--audio-onsets"}, luma), "");
    // A failed run prints the short failure line, which owes no member to the flags.
    EXPECT_EQ(validate_program_line({"probe", "--audio-onsets"}, R"({"ok": false, "error": "--out is required"})"
                                                                 "\n"),
              "");
}

}  // namespace
