/*
 * Pins how a dictionary file becomes a map from index to token: a line is split at the separators,
 * its first piece is the token and its second the index. Loading merges into the map it is given
 * and throws at an index it cannot read. The load tests compare whole maps, so a stray entry fails
 * as surely as a missing one.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/symbol_dictionary.h"
#include "support/test_support.h"

namespace inktex {
namespace {

using testing::write_temp_file;

// With no separators the result is no pieces at all, not the whole line. The space in "\\frac {"
// stays because only the tab separates there.
TEST(SplitFields, SplitsAtEverySeparatorAndDropsEmptyPieces) {
    struct Case {
        std::string line;
        std::string separators;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a\tb", "\t", {"a", "b"}},
        {"a\t\t\tb", "\t", {"a", "b"}},
        {"\ta\tb\t", "\t", {"a", "b"}},
        {"\\frac {", "\t", {"\\frac {"}},
        {"", "\t", {}},
        {"\t\t", "\t", {}},
        {"a\tb", "", {}},
        {"a,b;c", ",;", {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_fields(c.line, c.separators), c.pieces) << '"' << c.line << '"';
    }
}

// Leading digits are enough, so "17abc" reads as 17. Empty pieces are dropped before the index is
// picked, so doubled or leading tabs do not shift it, and a third field is ignored.
TEST(LoadDictionary, ReadsIndexFieldsTheWayStoiDoes) {
    struct Case {
        std::string line;
        int32_t index;
    };
    const Case cases[] = {
        {"T\t17", 17},         {"T\t0017", 17},      {"T\t-3", -3},
        {"T\t17abc", 17},      {"T\t\t17", 17},      {"\tT\t17", 17},
        {"T\t17\tthird", 17},  {"T\t  +17", 17},     {"T\t-2147483648", INT32_MIN},
        {"T\t2147483647", INT32_MAX},
    };
    for (const Case& c : cases) {
        SymbolDictionary d;
        load_dictionary(write_temp_file(c.line + "\n"), "\t", d);
        EXPECT_EQ(d, (SymbolDictionary{{c.index, "T"}})) << c.line;
    }
}

// The space before the tab belongs to the token, index 2 goes from "x" to "y", and the last line
// counts without a newline.
TEST(LoadDictionary, KeepsTokenBytesAndLetsLaterLinesWin) {
    SymbolDictionary d;
    load_dictionary(write_temp_file("\\frac { \t1\nx\t2\ny\t2\n\xce\xb1\t3\nlast\t4"), "\t", d);
    EXPECT_EQ(d, (SymbolDictionary{{1, "\\frac { "}, {2, "y"}, {3, "\xce\xb1"}, {4, "last"}}));
}

TEST(LoadDictionary, ReadsCrLfLikeLf) {
    SymbolDictionary lf;
    SymbolDictionary crlf;
    load_dictionary(write_temp_file("a\t1\nb c\t2\n"), "\t", lf);
    load_dictionary(write_temp_file("a\t1\r\nb c\t2\r\n"), "\t", crlf);
    EXPECT_EQ(lf, crlf);
    // Equal maps could both be wrong, so one entry is checked by itself.
    EXPECT_EQ(lf.at(2), "b c");
}

// "\t5" has one piece, the leading empty one being dropped, so it does not become an entry with an
// empty token.
TEST(LoadDictionary, SkipsLinesWithFewerThanTwoFields) {
    SymbolDictionary d;
    load_dictionary(write_temp_file("\nlonely\nx\t\t\n\t5\ny\t6\n"), "\t", d);
    EXPECT_EQ(d, (SymbolDictionary{{6, "y"}}));
}

TEST(LoadDictionary, StopsAtABadIndexKeepingEarlierLines) {
    struct Case {
        std::string bad_line;
        std::string message;
        bool out_of_range;
    };
    const Case cases[] = {
        {"b\tseven", "invalid stoi argument", false},
        {"b\t+", "invalid stoi argument", false},
        {"b\t2147483648", "stoi argument out of range", true},
        {"b\t-2147483649", "stoi argument out of range", true},
        {"b\t99999999999999999999999", "stoi argument out of range", true},
    };
    for (const Case& c : cases) {
        SymbolDictionary d{{9, "kept"}};
        const std::string path = write_temp_file("a\t1\n" + c.bad_line + "\nz\t3\n");
        try {
            load_dictionary(path, "\t", d);
            ADD_FAILURE() << "no error for " << c.bad_line;
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(c.out_of_range) << c.bad_line;
            EXPECT_STREQ(e.what(), c.message.c_str());
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(c.out_of_range) << c.bad_line;
            EXPECT_STREQ(e.what(), c.message.c_str());
        }
        // The entry from before the load and the line ahead of the bad one are there; "z", after
        // it, is not.
        EXPECT_EQ(d, (SymbolDictionary{{1, "a"}, {9, "kept"}})) << c.bad_line;
    }
}

// No exception is expected, and the entry already in the map must stay.
TEST(LoadDictionary, MissingFileReadsAsEmpty) {
    SymbolDictionary d{{1, "a"}};
    load_dictionary(testing::temp_path(".missing"), "\t", d);
    EXPECT_EQ(d, (SymbolDictionary{{1, "a"}}));
}

}  // namespace
}  // namespace inktex
