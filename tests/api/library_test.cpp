/*
 * Calls the library's three exports, init, m_inference and release, in this process and checks the
 * texts they answer and the state they leave behind. Dictionaries and small networks are written
 * to temporary files. A fixed-index network answers the same indices whatever the ink, so the
 * expected text follows from the dictionary alone. State is process-wide, so the fixture resets it
 * before each of its tests, which then load what they need through init_quietly and read answers
 * through recognize. The TruncateCoordinates tests need neither state nor network and check the
 * float-to-integer step directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "api/library.h"
#include "support/test_support.h"

namespace inktex {
namespace {

using testing::write_fixed_index_network;
using testing::write_temp_file;
using testing::write_test_network;

using testing::record;

// A wavy two-stroke trajectory of `points` pen positions, each stroke closed by its marker.
std::vector<InkPoint> wavy_ink(int points = 40) {
    // With the default 40 points this gives 42 records: points 0 to 20, a marker, points 21 to 39,
    // a marker. The sine keeps y moving, because a flat line would be answered "Too Fast" before
    // the network runs.
    std::vector<InkPoint> ink;
    for (int i = 0; i < points; ++i) {
        ink.push_back(record(100.0f + 3.0f * i, 200.0f + 20.0f * std::sin(i / 3.0f)));
        if (i == points / 2) ink.push_back(record(65535.0f, 0.0f));
    }
    ink.push_back(record(65535.0f, 0.0f));
    return ink;
}

// One token, a tab and its index per line. The networks below are written in these indices, so "6,
// 9, 5, 0" reads as "y + x"; the closing 0 adds nothing to the text.
const std::string kDictionary = "x\t5\n+\t9\ny\t6\n";

// Each test starts from the state a freshly loaded library has.
class Library : public ::testing::Test {
protected:
    // Needed because init merges into the dictionary already there: tokens from an earlier test
    // would otherwise show up in the answers of a later one.
    void SetUp() override { library_state() = LibraryState{}; }

    // init with the output captured; returns init's result.
    int32_t init_quietly(const std::string& dictionary, const std::string& model,
                         std::string* printed = nullptr) {
        ::testing::internal::CaptureStdout();
        // A successful init prints a line, which the capture keeps out of the test log. The
        // capture ends before any expectation is checked, so failure messages still reach the log.
        const int32_t ok = inktex::init(dictionary.c_str(), model.c_str());
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (printed != nullptr) *printed = out;
        return ok;
    }

    // Returns a copy. The pointer m_inference gives is to a buffer that the next network run
    // rewrites, so tests that compare two answers need their own text.
    std::string recognize(const std::vector<InkPoint>& ink) {
        return inktex::m_inference(ink.data(), static_cast<int32_t>(ink.size()));
    }
};

// EXPECT_EQ on two char pointers compares addresses, so the loop checks that short counts share
// one pointer, not merely equal text.
TEST_F(Library, AnswersTooLittleBelowThirtyRecordsWithOneStablePointer) {
    ASSERT_EQ(init_quietly(write_temp_file(kDictionary), write_fixed_index_network("5, 9, 5, 0")),
              1);
    const std::vector<InkPoint> ink = wavy_ink();
    // The ink holds 42 records; the count passed is what decides, and 29 is the last value below
    // the minimum.
    const char* first = inktex::m_inference(ink.data(), 29);
    EXPECT_STREQ(first, "Too Little");
    for (int32_t count : {0, -1, INT32_MIN, 1}) {
        EXPECT_EQ(inktex::m_inference(ink.data(), count), first) << count;
    }
    // Points are not read for a short count, so null is fine there.
    EXPECT_EQ(inktex::m_inference(nullptr, 0), first);
    // The first 30 records are the closed first stroke (21 points and a marker) and 8 points of
    // the second, whose marker is cut off. It is still recognised: an unclosed last stroke is no
    // error.
    EXPECT_STREQ(inktex::m_inference(ink.data(), 30), "x + x");
    // The diagnostic text has storage of its own, so a network run in between leaves it alone.
    EXPECT_STREQ(first, "Too Little");
}

TEST(TruncateCoordinates, TruncatesTowardZeroAndIgnoresReservedBytes) {
    InkPoint p = record(12.9f, -2.7f);
    std::memset(p.reserved, 0xAB, sizeof p.reserved);
    // The extremes that still fit: -2147483648 is INT32_MIN exactly, and 2147483520 is the largest
    // float below 2^31, where neighbouring floats lie 128 apart.
    const InkPoint points[] = {p, record(-2147483648.0f, 2147483520.0f), record(-0.5f, 0.99f)};
    std::vector<int32_t> coords;
    ASSERT_TRUE(truncate_coordinates(points, 3, coords));
    // The output is flat, x then y for each point. Truncation is toward zero, so -2.7 gives -2 and
    // not -3, and -0.5 gives 0.
    EXPECT_EQ(coords, (std::vector<int32_t>{12, -2, INT32_MIN, 2147483520, 0, 0}));
}

TEST(TruncateCoordinates, RejectsValuesWithoutA32BitTruncation) {
    // The two finite values near the limits are the nearest floats outside the range: 2^31 itself,
    // and -2^31 - 256, the next float below INT32_MIN. C++ leaves the conversion of such values to
    // int32_t undefined, so they must be refused before the cast.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 2147483648.0f, -2147483904.0f,
                         3e38f};
    for (float v : bad) {
        std::vector<int32_t> coords;
        // The bad value is tried in each position beside a valid 1, so a check of only one
        // coordinate would fail here.
        const InkPoint as_x[] = {record(v, 1.0f)};
        const InkPoint as_y[] = {record(1.0f, v)};
        EXPECT_FALSE(truncate_coordinates(as_x, 1, coords)) << v;
        EXPECT_FALSE(truncate_coordinates(as_y, 1, coords)) << v;
    }
}

TEST_F(Library, AnswersDataErrorForUnrepresentableCoordinatesAndNullPoints) {
    ASSERT_EQ(init_quietly(write_temp_file(kDictionary), write_fixed_index_network("5, 0")), 1);
    std::vector<InkPoint> ink = wavy_ink();
    // With 30 records claimed the length check passes, so null is now an error of its own; with a
    // count of 0 the same pointer is answered "Too Little".
    EXPECT_STREQ(inktex::m_inference(nullptr, 30), "data error");
    ink[3].y = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(recognize(ink), "data error");
    // Finite, but beyond 32 bits, so a test for NaN and infinity alone would let it through.
    ink[3].y = 1e10f;
    EXPECT_EQ(recognize(ink), "data error");
}

TEST_F(Library, InitFailsSilentlyWhenAFileDoesNotOpen) {
    const std::string dictionary = write_temp_file(kDictionary);
    const std::string model = write_fixed_index_network("5, 0");
    const std::string missing = testing::temp_path(".missing");
    std::string printed;
    EXPECT_EQ(init_quietly(missing, model, &printed), 0);
    EXPECT_EQ(printed, "");
    // The dictionary is readable this time and only the network fails. The empty dictionary
    // checked below shows that its tokens are not merged until the network has loaded too.
    EXPECT_EQ(init_quietly(dictionary, missing, &printed), 0);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(library_state().dictionary.empty());
    EXPECT_EQ(inktex::init(nullptr, model.c_str()), 0);
    EXPECT_EQ(inktex::init(dictionary.c_str(), nullptr), 0);
}

// A directory opens and reads as an empty file, /dev/zero never ends and a FIFO blocks the
// open: each is refused at once, as a file that does not open is.
TEST_F(Library, InitRefusesPathsThatAreNotRegularFiles) {
    const std::string dictionary = write_temp_file(kDictionary);
    const std::string model = write_fixed_index_network("6, 9, 5, 0");
    // A known good state first. "old" is the only token and index 1 the only answer, so a
    // dictionary or network taken over from a refused call would change what is checked in the
    // loop.
    ASSERT_EQ(init_quietly(write_temp_file("old\t1\n"), write_fixed_index_network("1, 0")), 1);
    const std::string folder = testing::temp_path(".d");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string fifo = testing::temp_path(".fifo");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string dictionary;
        std::string model;
    };
    for (const Case& c : {Case{folder, model}, Case{dictionary, folder}, Case{"/dev/zero", model},
                          Case{fifo, model}, Case{dictionary, fifo}}) {
        SCOPED_TRACE(c.dictionary + " " + c.model);
        std::string printed;
        EXPECT_EQ(init_quietly(c.dictionary, c.model, &printed), 0);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(library_state().dictionary, (SymbolDictionary{{1, "old"}}));
        EXPECT_EQ(recognize(wavy_ink()), "old");
    }
}

// One call at a time is the contract; a call that overlaps another is refused at once instead
// of sharing the state with it.
TEST_F(Library, OverlappingCallsAreRefusedWithoutWaiting) {
    ASSERT_EQ(init_quietly(write_temp_file(kDictionary), write_fixed_index_network("6, 9, 5, 0")), 1);
    // Setting the flag by hand makes the overlap certain, without depending on thread timing.
    library_busy().store(true);  // as while another thread is inside a call
    EXPECT_STREQ(inktex::m_inference(wavy_ink().data(), 42), "data error");
    // A count of 0 would normally be answered "Too Little"; "data error" shows that the busy flag
    // is looked at before the count.
    EXPECT_STREQ(inktex::m_inference(nullptr, 0), "data error");
    // Had this been let in, index 5 would read "z" and the network would answer a single token;
    // both are checked after the flag is cleared.
    EXPECT_EQ(init_quietly(write_temp_file("z\t5\n"), write_fixed_index_network("5, 0")), 0);
    // Must be cleared by hand, since no call is really running that would do it; otherwise the
    // recognition below would be refused as well.
    library_busy().store(false);
    EXPECT_EQ(library_state().dictionary.at(5), "x");
    EXPECT_EQ(recognize(wavy_ink()), "y + x");
}

// A host thread that loads the network again while another recognises: each call either runs
// alone or is refused, never works on a model being replaced.
TEST_F(Library, InitBesideRecognitionNeverCorruptsAnAnswer) {
    const std::string dictionary = write_temp_file(kDictionary);
    const std::string model = write_fixed_index_network("6, 9, 5, 0");
    ASSERT_EQ(init_quietly(dictionary, model), 1);
    const std::vector<InkPoint> ink = wavy_ink();
    std::vector<std::string> answers;
    std::vector<int32_t> loads;
    ::testing::internal::CaptureStdout();
    // The thread calls init directly because init_quietly starts a capture, and Google Test allows
    // only one stdout capture at a time. The capture around both loops covers all 200 loads.
    std::thread loader([&] {
        for (int i = 0; i < 200; ++i) loads.push_back(inktex::init(dictionary.c_str(), model.c_str()));
    });
    for (int i = 0; i < 200; ++i) {
        answers.emplace_back(inktex::m_inference(ink.data(), static_cast<int32_t>(ink.size())));
    }
    // The loader alone appends to loads, so the vector may be read only after the join.
    loader.join();
    ::testing::internal::GetCapturedStdout();
    // Each load uses the same two files, so a call that got through has just one right text;
    // anything else would come from a half-replaced state.
    for (const std::string& a : answers) EXPECT_TRUE(a == "y + x" || a == "data error") << a;
    for (const int32_t ok : loads) EXPECT_TRUE(ok == 0 || ok == 1);
    EXPECT_EQ(recognize(ink), "y + x");
}

TEST_F(Library, SuccessfulInitPrintsOnceAndLoadsBoth) {
    std::string printed;
    EXPECT_EQ(init_quietly(write_temp_file(kDictionary), write_fixed_index_network("6, 9, 5, 0"),
                           &printed),
              1);
    EXPECT_EQ(printed, "load model ok\n");
    EXPECT_EQ(library_state().dictionary.size(), 3u);
    EXPECT_EQ(recognize(wavy_ink()), "y + x");
}

TEST_F(Library, InitErrorsAfterOpeningAnswerZeroAndLeaveTheStateAsItWas) {
    ASSERT_EQ(init_quietly(write_temp_file("old\t1\n"), write_fixed_index_network("1, 0")), 1);
    std::string printed;

    // A failed init leaves dictionary and network as they were: a bad index line part-way
    // merges none of the lines before it, and a network the loader rejects (not a zip, or a
    // zip that holds no TorchScript) takes none of the new dictionary's tokens with it.
    const std::string empty_zip("PK\x05\x06" + std::string(18, '\0'), 22);
    // Each dictionary would leave a trace if it were merged: "a" would appear under index 2, and
    // "new" would replace "old" under index 1, which is also the index the loaded network answers.
    const struct {
        const char* what;
        std::string dictionary, model;
    } failures[] = {
        {"bad index line", "a\t2\nb\tnot-a-number\nc\t3\n", write_fixed_index_network("2, 0")},
        {"not a zip", "old\t1\nnew\t1\n", write_temp_file("not a zip archive", ".pt")},
        {"a zip, not a network", "old\t1\nnew\t1\n", write_temp_file(empty_zip, ".pt")},
    };
    for (const auto& f : failures) {
        const std::string model = f.model;
        EXPECT_EQ(init_quietly(write_temp_file(f.dictionary), model, &printed), 0) << f.what;
        EXPECT_EQ(printed, "") << f.what;
        EXPECT_EQ(library_state().dictionary, (SymbolDictionary{{1, "old"}})) << f.what;
        // Runs the old network as well, since the dictionary comparison alone would not notice a
        // model that had been emptied or replaced.
        EXPECT_EQ(recognize(wavy_ink()), "old") << f.what;
    }
}

TEST_F(Library, OverlappingReleasesFreeTheTokenOnce) {
    // Run under AddressSanitizer in CI, where a double free is reported.
    for (int round = 0; round < 50; ++round) {
        // The round before ended with a null token, so each round needs a new state to have
        // something to free.
        library_state() = LibraryState{};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([] { inktex::release(); });
        for (auto& t : threads) t.join();
        // One of them freed it, or all were refused while another ran: a later call frees it.
        inktex::release();
        EXPECT_EQ(library_state().instance_token, nullptr);
    }
}

TEST_F(Library, RepeatedInitMergesDictionariesAndReplacesTheModel) {
    ASSERT_EQ(init_quietly(write_temp_file("a\t1\nb\t2\n"), write_fixed_index_network("1, 2, 0")),
              1);
    EXPECT_EQ(recognize(wavy_ink()), "a b");
    // Index 2 is in both files and the later spelling wins; index 1 is kept from the first file
    // and 3 is added. The answer grows from two tokens to three because the network is replaced,
    // not merged.
    ASSERT_EQ(init_quietly(write_temp_file("B\t2\nc\t3\n"), write_fixed_index_network("1, 2, 3")),
              1);
    EXPECT_EQ(library_state().dictionary, (SymbolDictionary{{1, "a"}, {2, "B"}, {3, "c"}}));
    EXPECT_EQ(recognize(wavy_ink()), "a B c");
}

TEST_F(Library, ReleaseFreesOnlyTheTokenAndIsIdempotent) {
    ASSERT_EQ(init_quietly(write_temp_file(kDictionary), write_fixed_index_network("5, 0")), 1);
    const std::string before = recognize(wavy_ink());
    // Fetched before the release and read after it, to show that the diagnostic text does not live
    // in the token.
    const char* too_little = inktex::m_inference(nullptr, 0);
    EXPECT_NE(library_state().instance_token, nullptr);
    inktex::release();
    EXPECT_EQ(library_state().instance_token, nullptr);
    inktex::release();
    EXPECT_STREQ(too_little, "Too Little");
    // Dictionary and network outlive release, so recognition goes on without another init.
    EXPECT_EQ(recognize(wavy_ink()), before);
}

TEST_F(Library, RecognisedTextSurvivesDiagnosticAnswersUntilTheNextNetworkRun) {
    ASSERT_EQ(init_quietly(write_temp_file(kDictionary), write_fixed_index_network("5, 9, 6")),
              1);
    const std::vector<InkPoint> ink = wavy_ink();
    // The raw pointer is kept on purpose, without recognize's copy: the test is about how long the
    // text behind it stays.
    const char* text = inktex::m_inference(ink.data(), static_cast<int32_t>(ink.size()));
    ASSERT_STREQ(text, "x + y");
    EXPECT_STREQ(inktex::m_inference(ink.data(), 3), "Too Little");
    // A straight line gives no usable map.
    std::vector<InkPoint> straight;
    for (int i = 0; i < 40; ++i) straight.push_back(record(10.0f * i, 50.0f));
    straight.push_back(record(65535.0f, 0.0f));
    EXPECT_EQ(recognize(straight), "Too Fast");
    EXPECT_STREQ(text, "x + y");

    ASSERT_EQ(init_quietly(write_temp_file(kDictionary), write_fixed_index_network("6, 0")), 1);
    EXPECT_EQ(recognize(ink), "y");
    // The old pointer now reads the new answer: both runs write to the same buffer. A caller that
    // wants to keep a text must copy it before the next run.
    EXPECT_STREQ(text, "y");
}

TEST_F(Library, UnknownIndicesNeverReachTheLibraryDictionary) {
    ASSERT_EQ(init_quietly(write_temp_file(kDictionary), write_fixed_index_network("5, 77, 9")),
              1);
    const SymbolDictionary before = library_state().dictionary;
    // Index 77 has no token and contributes an empty string, but its separators stay, hence the
    // two spaces.
    EXPECT_EQ(recognize(wavy_ink()), "x  +");
    // Looking an index up with a map's operator[] would insert an empty entry for 77; the
    // comparison catches that.
    EXPECT_EQ(library_state().dictionary, before);
    EXPECT_EQ(recognize(wavy_ink()), "x  +");
}

TEST_F(Library, ErrorsInsideARequestAnswerDataErrorSilently) {
    const std::string dictionary = write_temp_file(kDictionary);
    // No successful init yet: the model is empty.
    EXPECT_EQ(recognize(wavy_ink()), "data error");

    // These load without error and fail only when run or when their result is read: a view whose
    // size does not match the input, a bare tensor, and an integer.
    const char* failing_networks[] = {
        "def forward(self, x):\n    return ([x.view(3, 5)], [x])\n",
        "def forward(self, x):\n    return x\n",
        "def forward(self, x):\n    return ([x], [x], 3)[2]\n",
    };
    for (const char* source : failing_networks) {
        ASSERT_EQ(init_quietly(dictionary, write_test_network(source)), 1) << source;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Both captures are closed before the expectations, so that only what the library prints
        // is compared.
        const std::string answer = recognize(wavy_ink());
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, "data error") << source;
        EXPECT_EQ(out + err, "") << source;
    }
}

}  // namespace
}  // namespace inktex
