/*
 * Checks the ink reader stage by stage: text becomes strokes, truth and stroke labels, and strokes
 * become scaled InkPoint records. Tables of good and bad inputs go straight to parse_inkml or
 * parse_json, while the file tests reach the same parsers through read_ink_file, with paths made
 * by test_support. The scaling tests build Ink values by hand, so normalize_resolution and
 * to_records are checked apart from parsing. The manifest test joins all stages on the CROHME sets
 * and is skipped where a set is absent.
 */
#include "ink/ink.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace inktex::ink {
namespace {

// Adds the root with InkML's default namespace. Cases about another root, a prefixed namespace or
// broken XML write out the whole document instead.
std::string inkml(const std::string& body) {
    return "<ink xmlns=\"http://www.w3.org/2003/InkML\">\n" + body + "</ink>\n";
}

// Good inputs: what the reader must accept and what it must make of them.
struct GoodCase {
    // Becomes the end of the test's name, so it has to be unique in the table and made of letters
    // and digits only.
    const char* label;
    std::string text;
    // Picks the parser: true sends the text to parse_json, false to parse_inkml.
    bool json;
    // Holds x and y only. A third value in a point, such as the 100 in "3.27 10.5 100" or the 99
    // in the JSON case, must be gone.
    std::vector<InkStroke> strokes;
    // Stays empty both when the input has no truth and when its truth is blank. Otherwise it is
    // the raw text, with outer spaces and dollar signs kept.
    std::optional<std::string> truth;
};

class ReadsWellFormedInk : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ReadsWellFormedInk, StrokesAndTruth) {
    const GoodCase& c = GetParam();
    // The text is parsed from memory, so no file of this name is needed. The name matters for
    // error messages, which start with it.
    const Ink ink = c.json ? parse_json(c.text, "case.json") : parse_inkml(c.text, "case.inkml");
    // Compares doubles exactly, without a tolerance: 3.27 in the text must give the same double as
    // the literal 3.27 in the table. Rounding inside the parser would fail here.
    EXPECT_EQ(ink.strokes, c.strokes);
    EXPECT_EQ(ink.truth, c.truth);
}

// The braces in the strokes column nest as list of strokes, stroke, point, so {{{1, 2}, {3, 4}},
// {{5, 6}}} is a stroke of two points followed by a stroke of one.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReadsWellFormedInk,
    ::testing::Values(
        GoodCase{"CrohmeStyleWithIdsAndFormat",
                 inkml("<traceFormat><channel name=\"X\" type=\"decimal\"/>"
                       "<channel name=\"Y\" type=\"decimal\"/></traceFormat>\n"
                       "<annotation type=\"writer\">7</annotation>\n"
                       "<annotation type=\"truth\">$x^2$</annotation>\n"
                       "<trace id=\"0\">\n1 2, 3 4\n</trace>\n<trace id=\"1\">5 6</trace>\n"),
                 false,
                 {{{1, 2}, {3, 4}}, {{5, 6}}},
                 std::string("$x^2$")},
        // MathBrush: no traceFormat, truth with spaces kept raw.
        GoodCase{"NoTraceFormat",
                 inkml("<annotation type=\"truth\"> \\sin ^ 2 </annotation>"
                       "<trace>10 20,11 21</trace>"),
                 false,
                 {{{10, 20}, {11, 21}}},
                 std::string(" \\sin ^ 2 ")},
        // MfrDB: a third (time) channel that is not kept; decimals and negatives (HAMEX, ISICAL).
        GoodCase{"ThirdChannelDecimalsNegatives",
                 inkml("<trace>3.27 10.5 100, -1 2.25 116</trace>"),
                 false,
                 {{{3.27, 10.5}, {-1, 2.25}}},
                 std::nullopt},
        GoodCase{"PrefixedNamespaceAndTraceGroup",
                 "<inkml:ink xmlns:inkml=\"http://www.w3.org/2003/InkML\"><inkml:traceGroup>"
                 "<inkml:trace>1 1, 2 2</inkml:trace></inkml:traceGroup></inkml:ink>",
                 false,
                 {{{1, 1}, {2, 2}}},
                 std::nullopt},
        GoodCase{"BlankTruthIsNoTruth",
                 inkml("<annotation type=\"truth\">  </annotation><trace>1 1</trace>"),
                 false,
                 {{{1, 1}}},
                 std::nullopt},
        GoodCase{"Json",
                 R"({"strokes": [[[1, 2], [3.5, 4]], [[5, 6, 99]]], "truth": "a+b"})",
                 true,
                 {{{1, 2}, {3.5, 4}}, {{5, 6}}},
                 std::string("a+b")}),
    [](const auto& info) { return std::string(info.param.label); });

// Malformed inputs: an InkError whose message names the input and the problem.
struct BadCase {
    const char* label;
    std::string text;
    bool json;
    // Pieces that must each occur somewhere in the message, in any order. The wording between them
    // is free to change without touching the table.
    std::vector<std::string> message_parts;
};

class RejectsMalformedInk : public ::testing::TestWithParam<BadCase> {};

// An exception of a type other than InkError is not caught here, so it fails the test too.
TEST_P(RejectsMalformedInk, WithMessageNamingFileAndProblem) {
    const BadCase& c = GetParam();
    const std::string name = c.json ? "bad.json" : "bad.inkml";
    try {
        c.json ? parse_json(c.text, name) : parse_inkml(c.text, name);
        // FAIL records the failure and returns. Without it, a parser that accepts the bad text
        // would pass, because the checks sit in the catch block.
        FAIL() << "accepted";
    } catch (const InkError& e) {
        const std::string message = e.what();
        // rfind gives the last match, so 0 means that the message starts with the name and does
        // not repeat it followed by a colon later on.
        EXPECT_EQ(message.rfind(name + ": ", 0), 0u) << message;
        for (const std::string& part : c.message_parts) {
            EXPECT_NE(message.find(part), std::string::npos) << message << " lacks " << part;
        }
    }
}

// Positions in messages count from 1: in OneCoordinate the lone 3 is the second point of the
// second trace, hence "trace 2 (id "7"), point 2". A number too large for a double is reported
// differently by format: 1e999 in InkML is "not finite", while 1e400 in JSON makes the whole text
// "not valid JSON".
INSTANTIATE_TEST_SUITE_P(
    Fixtures, RejectsMalformedInk,
    ::testing::Values(
        BadCase{"NotXml", "x y, 1 2", false, {"not well-formed XML"}},
        BadCase{"Truncated", "<ink><trace>1 2</trace>", false, {"not well-formed XML"}},
        BadCase{"WrongRoot", "<svg><trace>1 2</trace></svg>", false, {"<svg>", "not <ink>"}},
        BadCase{"NoTraces", inkml("<annotation type=\"truth\">$x$</annotation>"), false,
                {"no <trace>"}},
        BadCase{"OneCoordinate", inkml("<trace>1 2</trace><trace id=\"7\">1 2, 3</trace>"),
                false, {"trace 2 (id \"7\"), point 2", "only one coordinate"}},
        BadCase{"TextInNumber", inkml("<trace>1 2, 3 4x</trace>"), false,
                {"trace 1, point 2", "\"4x\" is not a number"}},
        BadCase{"DifferenceEncoding", inkml("<trace>1 2, '3 '4</trace>"), false,
                {"is not a number"}},
        BadCase{"EmptyTrace", inkml("<trace>1 2</trace><trace> \n </trace>"), false,
                {"trace 2", "no points"}},
        BadCase{"EmptyPoint", inkml("<trace>1 2,, 3 4</trace>"), false,
                {"point 2", "empty point"}},
        BadCase{"NotFinite", inkml("<trace>1 2, nan 4</trace>"), false, {"not finite"}},
        BadCase{"Overflow", inkml("<trace>1 2, 1e999 4</trace>"), false, {"not finite"}},
        BadCase{"JsonSyntax", R"({"strokes": [[[1, 2]])", true, {"not valid JSON"}},
        BadCase{"JsonNumberBeyondDouble", R"({"strokes": [[[1, 2], [1e400, 3]]]})", true,
                {"not valid JSON"}},
        BadCase{"JsonNoStrokes", R"({"points": []})", true, {"\"strokes\""}},
        BadCase{"JsonZeroStrokes", R"({"strokes": []})", true, {"no strokes"}},
        BadCase{"JsonEmptyStroke", R"({"strokes": [[[1, 2]], []]})", true,
                {"stroke 2", "no points"}},
        BadCase{"JsonOneCoordinate", R"({"strokes": [[[1, 2], [3]]]})", true,
                {"stroke 1, point 2", "only one coordinate"}},
        BadCase{"JsonTextInNumber", R"({"strokes": [[[1, "2"]]]})", true,
                {"\"2\" is not a number"}},
        BadCase{"JsonPointNotArray", R"({"strokes": [[{"x": 1, "y": 2}]]})", true,
                {"not an array"}}),
    [](const auto& info) { return std::string(info.param.label); });

// The segmentation's labels per stroke: nested groups, "#" references, xml:id, a stroke no
// group names, and references that point nowhere (ignored, never an error).
TEST(ParseInkml, StrokeSymbolsFromTraceGroups) {
    // Trace b carries its id as xml:id, and trace c is the one that no group names.
    const std::string traces =
        "<trace id=\"a\">0 0, 1 1</trace><trace xml:id=\"b\">2 2</trace>"
        "<trace id=\"c\">3 3</trace><trace id=\"d\">4 4</trace>";
    // The groups refer to a, b and d, with b written as "#b". Results are ordered by trace, not by
    // group, so c must leave a gap between b and d.
    const Ink ink = parse_inkml(
        inkml(traces +
              "<traceGroup><annotation type=\"truth\">Segmentation</annotation>"
              "<traceGroup><annotation type=\"truth\"> \\lt </annotation>"
              "<traceView traceDataRef=\"a\"/><traceView traceDataRef=\"#b\"/></traceGroup>"
              "<traceGroup><annotation type=\"truth\">x</annotation>"
              "<traceView traceDataRef=\"d\"/><traceView traceDataRef=\"nowhere\"/>"
              "</traceGroup></traceGroup>"),
        "case.inkml");
    // The blanks around \lt in the annotation are trimmed, unlike those of the expression's truth.
    // The unnamed stroke c gets an empty label, which keeps index i of the labels on stroke i.
    EXPECT_EQ(ink.stroke_symbols, (std::vector<std::string>{"\\lt", "\\lt", "", "x"}));
    // The outer "Segmentation" group is number 0 and names no trace itself.
    EXPECT_EQ(ink.stroke_groups, (std::vector<int>{1, 1, -1, 2}));
    // Scaling moves points but keeps the number and order of strokes, so the labels and group
    // numbers must come through unchanged.
    EXPECT_EQ(normalize_resolution(ink).stroke_symbols, ink.stroke_symbols);
    EXPECT_EQ(normalize_resolution(ink).stroke_groups, ink.stroke_groups);

    // No segmentation, or one that names no stroke: no labels at all.
    EXPECT_TRUE(parse_inkml(inkml(traces), "case.inkml").stroke_groups.empty());
    // The group has a label but its only reference finds no trace. The result must be an empty
    // list, not four empty labels.
    EXPECT_TRUE(parse_inkml(inkml(traces + "<traceGroup><annotation type=\"truth\">y</annotation>"
                                           "<traceView traceDataRef=\"zz\"/></traceGroup>"),
                            "case.inkml")
                    .stroke_symbols.empty());

    // There is one entry per stroke, not per symbol, which is why \phi appears twice.
    EXPECT_EQ(read_ink_file(testing::source_sample("formulaire001-equation001.inkml")).stroke_symbols,
              (std::vector<std::string>{"\\phi", "\\phi", "(", "x", ")"}));
}

// The ending alone decides: .json and .inkml are read, and .txt is refused.
TEST(ReadInkFile, ChoosesParserByEndingAndNamesThePath) {
    const std::string json = testing::write_temp_file(R"({"strokes": [[[0, 0], [1, 1]]]})", ".json");
    EXPECT_EQ(read_ink_file(json).strokes.size(), 1u);

    const std::string other = testing::write_temp_file("1 2", ".txt");
    EXPECT_THROW(read_ink_file(other), InkError);

    // An empty file passes the choice by ending and then fails in reading. The message must still
    // hold the full path.
    const std::string empty = testing::write_temp_file("", ".inkml");
    try {
        read_ink_file(empty);
        FAIL();
    } catch (const InkError& e) {
        EXPECT_NE(std::string(e.what()).find(empty), std::string::npos);
    }
    // temp_path only makes up a name and creates nothing, so this path does not exist.
    EXPECT_THROW(read_ink_file(testing::temp_path(".inkml")), InkError);
}

// Nesting is the file's choice: 30,000 levels around a trace and its trace group read like one.
TEST(ParseInk, DeepNestingReadsWithoutRecursion) {
    // A reader or a destructor that calls itself once per level would risk running out of stack at
    // this depth.
    const int depth = 30000;
    std::string open_tags;
    std::string close_tags;
    for (int i = 0; i < depth; ++i) {
        open_tags += "<a>";
        close_tags += "</a>";
    }
    // The inner group lies 30,000 elements below the outer one, so the search for groups has to go
    // as deep as the search for traces.
    const std::string groups = "<traceGroup>" + open_tags +
                               "<traceGroup><annotation type=\"truth\">x</annotation>"
                               "<traceView traceDataRef=\"t\"/></traceGroup>" + close_tags +
                               "</traceGroup>";
    const Ink ink = parse_inkml("<ink>" + open_tags + "<trace id=\"t\">1 2, 3 4</trace>" +
                                    close_tags + groups + "</ink>",
                                "deep.inkml");
    // Stops the test here if no stroke was read, because the next line indexes the first one.
    ASSERT_EQ(ink.strokes.size(), 1u);
    EXPECT_EQ(ink.strokes[0], (InkStroke{{1, 2}, {3, 4}}));
    EXPECT_EQ(ink.stroke_symbols, (std::vector<std::string>{"x"}));

    // A nested value where a coordinate belongs is refused by its kind, not written out.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    try {
        parse_json("{\"strokes\": [[[1, " + nested + "]]]}", "deep.json");
        FAIL();
    } catch (const InkError& e) {
        // Compares the whole message, so none of the 60,000 brackets can have been copied into it.
        EXPECT_STREQ(e.what(), "deep.json: stroke 1, point 1: an array is not a number");
    }
}

// Only regular files up to the size limit are read; the rest is refused at once with the path.
TEST(ReadInkFile, RefusesWhatIsNotARegularFileOfBoundedSize) {
    const std::string folder = testing::temp_path(".inkml");
    // The folder's name ends in .inkml, so the choice by ending lets it through and the refusal
    // has to come from the kind of file.
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string fifo = testing::temp_path(".inkml");
    // Opening a pipe for reading normally waits until someone opens it for writing, and nobody
    // does here. A reader that opens before it checks the kind would hang this test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = testing::temp_path(".json");
    // The link has an accepted ending but leads to a device that yields zeros without end. The
    // check has to look at the link's target, not at the link.
    std::filesystem::create_symlink("/dev/zero", device);
    const std::string large = testing::write_temp_file("", ".inkml");
    // One byte over the limit is the smallest size that must be refused.
    std::filesystem::resize_file(large, kMaxInkFileBytes + 1);  // sparse: costs no disk
    struct Case {
        std::string path;
        std::string problem;
    };
    // The last path is made up on the spot and never created, which gives the one case where
    // opening itself fails.
    for (const Case& c : {Case{folder, "not a regular file"}, Case{fifo, "not a regular file"},
                          Case{device, "not a regular file"}, Case{large, "larger than 16 MiB"},
                          Case{testing::temp_path(".inkml"), "cannot open"}}) {
        try {
            read_ink_file(c.path);
            // Unlike FAIL, ADD_FAILURE does not return, so the remaining cases still run.
            ADD_FAILURE() << c.path;
        } catch (const InkError& e) {
            EXPECT_EQ(std::string(e.what()), c.path + ": " + c.problem);
        }
    }
}

TEST(ReadInkFile, ReadsCrohmeSamplesOfEverySource) {
    for (const char* file : {"18_em_0.inkml", "formulaire001-equation002.inkml", "MfrDB0284.inkml"}) {
        const Ink ink = read_ink_file(testing::source_sample(file));
        EXPECT_FALSE(ink.strokes.empty()) << file;
        // Ends the test when there is no truth, since the next line dereferences it. front() then
        // has a character to return, because a blank truth is read as none.
        ASSERT_TRUE(ink.truth.has_value()) << file;
        EXPECT_EQ(ink.truth->front(), '$') << file;
    }
}

// Every file that a set's manifest lists reads, with the manifest's truth, and gives records
// within the marker's clearance.
TEST(ReadInkFile, ReadsEveryFileOfTheCrohmeSets) {
    for (const char* set : {"train2014", "test2014"}) {
        const std::filesystem::path manifest = std::filesystem::path(testing::crohme_path(set)) / "manifest.tsv";
        std::ifstream in(manifest);
        // GTEST_SKIP returns from the whole test, so a set missing first also leaves the other one
        // unread.
        if (!in) {
            GTEST_SKIP() << "no CROHME set at " << manifest.parent_path().string()
                         << " (INKTEX_CROHME_DIR names the folder of train2014 and test2014)";
        }
        std::string line;
        std::getline(in, line);  // header
        std::size_t files = 0;
        while (std::getline(in, line)) {
            // The first column is the file and the last one the truth, whatever stands between: a
            // line "a.inkml", tab, "5", tab, "$x$" gives "a.inkml" and "$x$".
            const std::string file = line.substr(0, line.find('\t'));
            const std::string truth = line.substr(line.rfind('\t') + 1);
            SCOPED_TRACE(file);
            const Ink ink = read_ink_file((manifest.parent_path() / file).string());
            ASSERT_TRUE(ink.truth.has_value());
            // The manifest writes tabs and line breaks as spaces and trims the ends.
            std::string flat = *ink.truth;
            std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
            const std::size_t first = flat.find_first_not_of(' ');
            // The test for npos is needed because substr would throw on a truth of spaces only.
            // For " a b " the first kept index is 1 and the last 3, so the length is 3 - 1 + 1 =
            // 3.
            flat = first == std::string::npos ? "" : flat.substr(first, flat.find_last_not_of(' ') - first + 1);
            EXPECT_EQ(flat, truth);
            for (const InkPoint& r : to_records(ink)) {
                // Stroke-end markers lie outside the coordinate range on purpose and would fail
                // the check below.
                if (r.x == 65535.0f && r.y == 0.0f) continue;
                ASSERT_TRUE(r.x >= 0.0f && r.x <= kMaxCoordinate && r.y >= 0.0f && r.y <= kMaxCoordinate);
            }
            ++files;
        }
        // A manifest with nothing but its header would otherwise pass without a single file read.
        EXPECT_GT(files, 0u) << set;
    }
}

// Bounding box of all points.
std::array<double, 4> bounds(const Ink& ink) {
    // Order: smallest x, smallest y, largest x, largest y. Starting from the infinities lets the
    // first point set all four; an ink without points returns them as they are.
    std::array<double, 4> b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const InkStroke& s : ink.strokes) {
        for (const auto& p : s) {
            b[0] = std::min(b[0], p[0]);
            b[1] = std::min(b[1], p[1]);
            b[2] = std::max(b[2], p[0]);
            b[3] = std::max(b[3], p[1]);
        }
    }
    return b;
}

TEST(NormalizeResolution, MedianStrokeExtentBecomesSymbolExtent) {
    // Extents 2 (horizontal), 0.5 (vertical) and 1 (diagonal): median 1, in centimetre-like
    // units as HAMEX writes them, offset from the origin.
    Ink ink;
    // A stroke's extent is the larger side of its box. The median 1 must become 64 units, so the
    // scale is 64, and the ink's corner (10, 19) moves to the origin.
    ink.strokes = {{{10, 20}, {12, 20}}, {{13, 20}, {13, 20.5}}, {{14, 19}, {15, 20}}};
    ink.truth = "$x$";
    const Ink out = normalize_resolution(ink);
    ASSERT_EQ(out.strokes.size(), 3u);
    EXPECT_EQ(out.truth, ink.truth);
    EXPECT_DOUBLE_EQ(out.strokes[0][1][0], 128.0);  // (12 - 10) * 64
    EXPECT_DOUBLE_EQ(out.strokes[1][1][1], 96.0);   // (20.5 - 19) * 64
    const auto b = bounds(out);
    EXPECT_DOUBLE_EQ(b[0], 0.0);
    EXPECT_DOUBLE_EQ(b[1], 0.0);
    // The largest x is 15, from the third stroke: (15 - 10) * 64 = 320.
    EXPECT_DOUBLE_EQ(b[2], 320.0);
}

TEST(NormalizeResolution, EvenStrokeCountTakesMeanOfMiddleExtents) {
    Ink ink;
    // Extents 1, 3, 5 and 100. The median 4 gives the scale 64 / 4 = 16, so x = 100 lands on 1600.
    // The long stroke does not pull the scale down, as it would with a mean of all four.
    ink.strokes = {{{0, 0}, {1, 0}}, {{0, 0}, {3, 0}}, {{0, 0}, {5, 0}}, {{0, 0}, {100, 0}}};
    EXPECT_DOUBLE_EQ(normalize_resolution(ink).strokes[3][1][0], 1600.0);  // median (3 + 5) / 2 = 4
}

TEST(NormalizeResolution, DegenerateCases) {
    Ink dots;  // only dots: the whole expression's larger side, 32, becomes 64 units
    // All three extents are 0, the last one from two equal points, so the median cannot give a
    // scale. The box of 32 by 8 gives 64 / 32 = 2, which takes (32, 8) to (64, 16).
    dots.strokes = {{{0, 0}}, {{32, 8}}, {{16, 0}, {16, 0}}};
    EXPECT_EQ(normalize_resolution(dots).strokes[1][0], (std::array<double, 2>{64, 16}));

    Ink point;  // nothing to measure: scale 1, moved to the origin
    point.strokes = {{{5, 7}}, {{5, 7}}};
    EXPECT_EQ(normalize_resolution(point).strokes[1][0], (std::array<double, 2>{0, 0}));

    // Tiny strokes in a long expression: the scale is capped so nothing exceeds 60000.
    Ink wide;
    // The median extent 0.001 asks for a scale of 64000, which would put x = 1000 at 64,000,000.
    // The cap gives 60000 / 1000 = 60 instead, so (1000, 1) becomes (60000, 60).
    wide.strokes = {{{0, 0}, {0.001, 0}}, {{0, 0}, {0.001, 0}}, {{1000, 0}, {1000, 1}}};
    EXPECT_EQ(normalize_resolution(wide).strokes[2][1], (std::array<double, 2>{60000, 60}));
}

TEST(ToRecords, MarkerAfterEveryStrokeAndReservedBytesZero) {
    Ink ink;
    // Extents 1 and 0 (a dot): median 0.5, scale 128.
    ink.strokes = {{{0, 0}, {1, 1}}, {{2, 0}}};
    // to_records does the scaling itself, so the ink goes in unscaled. Three points and two
    // markers make five records.
    const std::vector<InkPoint> records = to_records(ink);
    ASSERT_EQ(records.size(), 5u);
    const std::vector<std::array<float, 2>> expected = {
        {0, 0}, {128, 128}, {65535, 0}, {256, 0}, {65535, 0}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Exact comparison holds because these small whole numbers times 128 have exact float
        // values.
        EXPECT_EQ(records[i].x, expected[i][0]) << i;
        EXPECT_EQ(records[i].y, expected[i][1]) << i;
        const uint8_t zero[8] = {};
        // A host may compare or store records as raw bytes, so the reserved part must be cleared
        // and not left with whatever memory held.
        EXPECT_EQ(std::memcmp(records[i].reserved, zero, 8), 0) << i;
    }
}

}  // namespace
}  // namespace inktex::ink
