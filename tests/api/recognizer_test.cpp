// The recognisers of inktex_recognizer.h, through the shared library itself.
#include "inktex_recognizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/library.h"
#include "ink/ink.h"
#include "support/test_support.h"

namespace {

using inktex::testing::record;

// Owned copies of one call's result, so that answers of different calls and different recognisers
// can be compared after the recogniser is closed.
struct Readings {
    inktex_status status;
    std::vector<std::pair<std::string, double>> items;
};

// Asks for up to nbest alternatives and copies them out. The count starts at -1, so if the call
// leaves it unwritten the loop copies nothing and the null pointer is not read.
Readings recognize(inktex_recognizer* r, const std::vector<InkPoint>& ink, int nbest,
                   inktex_format format = INKTEX_FORMAT_TOKENS) {
    const inktex_alternative* alt = nullptr;
    int32_t n = -1;
    Readings out{inktex_recognize(r, ink.data(), static_cast<int32_t>(ink.size()), nbest, format, &alt, &n), {}};
    for (int32_t i = 0; i < n; ++i) out.items.emplace_back(alt[i].latex, alt[i].probability);
    return out;
}

// Reads a bundled sample and turns it into records with stroke-end markers, the form both
// interfaces take.
std::vector<InkPoint> sample_records(const std::string& name) {
    return inktex::ink::to_records(inktex::ink::read_ink_file(INKTEX_SOURCE_DIR "/tests/data/crohme/" + name));
}

std::string shipped(const std::string& file) { return std::string(INKTEX_SOURCE_DIR "/models/") + file; }

// Opens a pair that must fail and returns the message. The buffer starts as "untouched", so a
// failure that writes no message is visible in the comparison. The close does nothing for the
// expected null and frees the handle if the open succeeds after all.
std::string open_error(const std::string& dictionary, const std::string& model) {
    char error[512] = "untouched";
    inktex_recognizer* r = inktex_open(dictionary.c_str(), model.c_str(), error, sizeof error);
    EXPECT_EQ(r, nullptr);
    inktex_close(r);
    return error;
}

TEST(Recognizer, OpenFailuresNameTheFileAndTheReason) {
    const std::string dict = inktex::testing::write_width_dictionary();
    const std::string net = inktex::testing::write_width_alternatives_network();
    const std::string dir = std::filesystem::temp_directory_path().string();
    const std::string text = inktex::testing::write_temp_file("not a network\n");
    const std::string empty = inktex::testing::write_temp_file("");
    const struct {
        std::string dictionary, model, expected;
    } cases[] = {
        {dict, dir + "/no-such.pt", dir + "/no-such.pt: No such file or directory"},
        {dir + "/no-such.dict", net, dir + "/no-such.dict: No such file or directory"},
        {dict, dir, dir + ": not a regular file"},
        {net, dict, net + ": a network archive, not a symbol dictionary: are the dictionary and the network swapped?"},
        {dict, dict, dict + ": a symbol dictionary, not a network: are the dictionary and the network swapped?"},
        {dict, text, text + ": not a TorchScript network (not a zip archive)"},
        {empty, net, empty + ": not a symbol dictionary: no token<TAB>index line"},
    };
    for (const auto& c : cases) {
        // A match at position 0 makes this a prefix test: the message may go on after the expected
        // text. For the swapped pair the dictionary path is the one named, as it is the first
        // argument.
        EXPECT_EQ(open_error(c.dictionary, c.model).rfind(c.expected, 0), 0u)
            << open_error(c.dictionary, c.model) << "\nexpected: " << c.expected;
    }
    char error[64];
    // There is no file name to put in front here, so the message names the argument instead.
    EXPECT_EQ(inktex_open(dict.c_str(), nullptr, error, sizeof error), nullptr);
    EXPECT_EQ(std::string(error).rfind("the network path is null", 0), 0u) << error;
    // A short buffer holds the beginning of the text, terminated; none at all is fine.
    char tiny[8];
    // The message begins with the dictionary's path, used here for both arguments. Eight bytes
    // hold its first seven characters and the terminator.
    EXPECT_EQ(inktex_open(dict.c_str(), dict.c_str(), tiny, sizeof tiny), nullptr);
    EXPECT_EQ(std::string(tiny), dict.substr(0, 7));
    EXPECT_EQ(inktex_open(dict.c_str(), dict.c_str(), nullptr, 0), nullptr);
}

TEST(Recognizer, GivesTheAnswerFirstThenTheOthersByProbabilityAndPrintsNothing) {
    ::testing::internal::CaptureStdout();
    // The capture closes right after this call, so it proves only that opening is silent, unlike
    // init, which prints a line on success. A null error buffer is accepted here too.
    inktex_recognizer* r = inktex_open(inktex::testing::write_width_dictionary().c_str(),
                                       inktex::testing::write_width_alternatives_network().c_str(),
                                       nullptr, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(r, nullptr);
    std::vector<InkPoint> ink;
    // Forty points with a swinging y and a closing marker: enough records and enough movement to
    // get past the "too little" and "too fast" answers.
    for (int i = 0; i < 40; ++i) ink.push_back(record(10.0f + 4.0f * i, 50.0f + 9.0f * std::sin(i / 2.0f)));
    ink.push_back(record(65535.0f, 0.0f));
    // Five are asked for and three come back, so a caller must go by the returned count and not by
    // its own request.
    const Readings all = recognize(r, ink, 5);
    ASSERT_EQ(all.status, INKTEX_OK);
    ASSERT_EQ(all.items.size(), 3u);  // as many as the network finished
    EXPECT_EQ(all.items[0].first.rfind("w = ", 0), 0u) << all.items[0].first;
    EXPECT_EQ(all.items[2].first, "w");
    EXPECT_GT(all.items[0].second, all.items[1].second);
    EXPECT_GT(all.items[1].second, all.items[2].second);
    // 0.125 is a power of two and exact in floating point, so it can be compared this closely.
    EXPECT_DOUBLE_EQ(all.items[2].second, 0.125);
    const Readings one = recognize(r, ink, 1);
    ASSERT_EQ(one.items.size(), 1u);
    // Compares text and probability together: asking for fewer alternatives must not change the
    // answer or its score.
    EXPECT_EQ(one.items[0], all.items[0]);
    EXPECT_EQ(recognize(r, ink, 0).items.size(), 1u);  // at least the answer
    // The compact spelling drops the spaces LaTeX does not need.
    const std::string compact = recognize(r, ink, 1, INKTEX_FORMAT_COMPACT).items[0].first;
    // The token form starts "w = "; the compact one starts "w=", with both spaces gone.
    EXPECT_EQ(compact.rfind("w=", 0), 0u) << compact;
    inktex_close(r);
    // Closing null is allowed, so callers need no check after a failed open.
    inktex_close(nullptr);
}

TEST(Recognizer, DiagnosticsAreStatusesWithTheLibrarysTexts) {
    inktex_recognizer* r = inktex_open(inktex::testing::write_width_dictionary().c_str(),
                                       inktex::testing::write_width_alternatives_network().c_str(),
                                       nullptr, 0);
    ASSERT_NE(r, nullptr);
    std::vector<InkPoint> line;
    // Forty records are enough to pass the length check; it is the lack of any width that gives
    // the "too fast" status.
    for (int i = 0; i < 40; ++i) line.push_back(record(100.0f, 10.0f + i));  // all at one x
    // Also 40 records long, so that the coordinate check answers and not the length check.
    std::vector<InkPoint> nan_ink(40, record(std::nanf(""), 1.0f));
    const struct {
        std::vector<InkPoint> ink;
        inktex_status status;
        const char* text;
    } cases[] = {
        {std::vector<InkPoint>(10, record(1.0f, 1.0f)), INKTEX_TOO_LITTLE, INKTEX_TEXT_TOO_LITTLE},
        {line, INKTEX_TOO_FAST, INKTEX_TEXT_TOO_FAST},
        {nan_ink, INKTEX_DATA_ERROR, INKTEX_TEXT_DATA_ERROR},
    };
    for (const auto& c : cases) {
        const Readings got = recognize(r, c.ink, 5);
        EXPECT_EQ(got.status, c.status) << c.text;
        // A status other than INKTEX_OK comes without alternatives, so there is nothing for the
        // caller to read.
        EXPECT_TRUE(got.items.empty()) << c.text;
        EXPECT_STREQ(inktex_status_text(c.status), c.text);
        // m_inference answers the same ink with the same text.
        EXPECT_STREQ(inktex::m_inference(c.ink.data(), static_cast<int32_t>(c.ink.size())), c.text);
    }
    // Null points, and below a null recogniser, are answered with a status even when the output
    // pointers are null as well.
    EXPECT_EQ(inktex_recognize(r, nullptr, 40, 5, INKTEX_FORMAT_TOKENS, nullptr, nullptr), INKTEX_DATA_ERROR);
    EXPECT_EQ(inktex_recognize(nullptr, line.data(), 40, 5, INKTEX_FORMAT_TOKENS, nullptr, nullptr),
              INKTEX_DATA_ERROR);
    // The macro comes from the header and the function from the library, so a header that does not
    // belong to the loaded library is noticed here.
    EXPECT_STREQ(inktex_version(), INKTEX_VERSION_STRING);
    inktex_close(r);
}

TEST(Recognizer, HandlesOnTwoThreadsAnswerAsTheLibraryDoes) {
    const std::vector<std::string> names = {"504_em_46.inkml", "512_em_281.inkml", "RIT_2014_233.inkml"};
    std::vector<std::vector<InkPoint>> inks;
    for (const auto& name : names) inks.push_back(sample_records(name));
    // What the three exports answer for the same records.
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(inktex::init(shipped("inktex.dict").c_str(), shipped("inktex.pt").c_str()), 1);
    ::testing::internal::GetCapturedStdout();
    // Worked out before the threads start and copied one by one, because each network run rewrites
    // the buffer m_inference points to.
    std::vector<std::string> expected;
    for (const auto& ink : inks) expected.emplace_back(inktex::m_inference(ink.data(), static_cast<int32_t>(ink.size())));

    // One slot per thread, sized in advance: the threads hold references into this vector, and
    // growing it would leave them dangling. Each thread writes only its own slot, so no lock is
    // needed.
    std::vector<std::vector<Readings>> got(2);
    std::vector<std::thread> threads;
    for (auto& mine : got) {
        threads.emplace_back([&mine, &inks] {
            // Each thread opens, uses and closes a handle of its own; no handle is shared between
            // threads.
            inktex_recognizer* r = inktex_open(shipped("inktex.dict").c_str(), shipped("inktex.pt").c_str(), nullptr, 0);
            // The slot then stays empty, and the size check after the join reports the failure on
            // the main thread.
            if (r == nullptr) return;
            for (const auto& ink : inks) mine.push_back(recognize(r, ink, 5));
            inktex_close(r);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& mine : got) {
        ASSERT_EQ(mine.size(), inks.size());
        for (std::size_t i = 0; i < inks.size(); ++i) {
            ASSERT_EQ(mine[i].status, INKTEX_OK) << names[i];
            ASSERT_FALSE(mine[i].items.empty());
            EXPECT_EQ(mine[i].items[0].first, expected[i]) << names[i];
            EXPECT_GE(mine[i].items[0].second, 0.0) << names[i];  // the shipped network calibrates
            // Equal neighbours are accepted; only a rise in probability from one alternative to
            // the next is an error.
            for (std::size_t k = 1; k < mine[i].items.size(); ++k) {
                EXPECT_LE(mine[i].items[k].second, mine[i].items[k - 1].second) << names[i];
            }
        }
    }
    // Exact equality, probabilities included: the same ink must give identical numbers on both
    // handles.
    EXPECT_EQ(got[0][0].items, got[1][0].items);
}

TEST(Recognizer, SymbolsNameTheAnswersTokensAndLastUntilTheNextCall) {
    inktex_recognizer* r = inktex_open(shipped("inktex.dict").c_str(), shipped("inktex.pt").c_str(), nullptr, 0);
    ASSERT_NE(r, nullptr);
    const std::vector<InkPoint> ink = sample_records("512_em_281.inkml");
    const Readings answer = recognize(r, ink, 1, INKTEX_FORMAT_COMPACT);
    ASSERT_EQ(answer.status, INKTEX_OK);
    // Called after the compact form so that the symbols fetched next belong to this reading, whose
    // text can be split at its spaces.
    const Readings tokens = recognize(r, ink, 1);
    const inktex_symbol* symbols = nullptr;
    int32_t count = -1;
    ASSERT_EQ(inktex_symbols(r, &symbols, &count), INKTEX_OK);
    ASSERT_GT(count, 0);
    std::vector<std::string> split;
    // Splits at single spaces: for "x + y" the pieces start at 0, 2 and 4. After the last piece
    // end is npos and at wraps round to 0, but the condition ends the loop before it is used.
    for (std::size_t at = 0, end = 0; end != std::string::npos; at = end + 1) {
        end = tokens.items[0].first.find(' ', at);
        split.push_back(tokens.items[0].first.substr(at, end == std::string::npos ? end : end - at));
    }
    int32_t strokes = 0;
    // Counts the stroke-end markers, which gives the number of strokes; the stroke numbers below
    // start from 0 and must stay under it.
    for (const InkPoint& p : ink) strokes += p.x == 65535.0f && p.y == 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        const inktex_symbol& s = symbols[i];
        // The index is a position among the answer's tokens, not a dictionary index. The cast
        // turns a negative value into a huge one, so this one comparison checks both ends.
        ASSERT_LT(static_cast<std::size_t>(s.index), split.size());
        EXPECT_EQ(split[static_cast<std::size_t>(s.index)], s.latex);
        EXPECT_GT(s.probability, 0.0);
        EXPECT_LE(s.candidate_count, 4);
        for (int32_t j = 0; j < s.stroke_count; ++j) {
            EXPECT_TRUE(s.strokes[j] >= 0 && s.strokes[j] < strokes) << s.strokes[j];
            // Strictly rising, so a stroke is listed at most once for a symbol.
            if (j > 0) {
                EXPECT_LT(s.strokes[j - 1], s.strokes[j]);
            }
        }
    }
    // A call that gives no answer leaves no symbols; neither do a null recogniser or outputs.
    std::vector<InkPoint> few(10, record(1.0f, 1.0f));
    // Replaces the earlier reading with a failed one. The symbols pointer from before must not be
    // read from here on, until inktex_symbols sets it again.
    EXPECT_EQ(recognize(r, few, 1).status, INKTEX_TOO_LITTLE);
    // Having no symbols is not an error: the status is still INKTEX_OK and only the count tells.
    ASSERT_EQ(inktex_symbols(r, &symbols, &count), INKTEX_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(inktex_symbols(r, nullptr, nullptr), INKTEX_OK);
    EXPECT_EQ(inktex_symbols(nullptr, &symbols, &count), INKTEX_DATA_ERROR);
    EXPECT_EQ(count, 0);
    inktex_close(r);
}

}  // namespace
