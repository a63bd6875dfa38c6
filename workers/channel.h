#pragma once
// The messages between a parent and one of its worker processes, over a stream socket: the
// worker first says whether it loaded the network, then answers one request at a time.
// Both sides run the same executable, so the structures travel in the machine's own layout.
// Every length is checked against its bound before anything is allocated for it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inference/alternative.h"

namespace inktex::workers {

// The worker's end of its socket: the parent puts it there before exec.
inline constexpr int kChannelFd = 3;
// Records one request may carry: the most the library's interface takes.
inline constexpr std::uint32_t kMaxRecords = 1000000;
// A longer answer, or alternative, is reported as a failure instead of sent.
inline constexpr std::uint32_t kMaxAnswerBytes = 1u << 20;
// The most alternatives one answer carries: all that the library decodes.
inline constexpr std::uint32_t kMaxReplyAlternatives = static_cast<std::uint32_t>(kMaxAlternatives);

inline constexpr std::uint32_t kHelloMagic = 0x31574b49;  // "IKW1"

enum class HelloKind : std::uint32_t { kLoaded = 1, kNotLoaded = 2, kExecFailed = 3 };

struct Hello {
    std::uint32_t magic = kHelloMagic;
    HelloKind kind = HelloKind::kLoaded;
    std::int32_t error = 0;  // errno of a failed exec
    std::uint32_t unused = 0;
};

// Followed by `count` InkPoint records.
struct RequestHeader {
    std::uint32_t count = 0;
};

enum class ReplyKind : std::uint32_t { kAnswer = 1, kFailure = 2 };

// Followed by `length` bytes: the library's answer, or why there is none; then, for an
// answer, its `alternatives`, each an AlternativeHeader and its bytes, then `symbol_bytes`
// bytes of its symbols (pack_symbols).
struct ReplyHeader {
    ReplyKind kind = ReplyKind::kAnswer;
    std::uint32_t length = 0;
    double milliseconds = 0.0;  // time spent in m_inference
    std::uint32_t alternatives = 0;
    std::uint32_t symbol_bytes = 0;
};

struct AlternativeHeader {
    std::uint32_t length = 0;
    std::uint32_t unused = 0;
    double probability = 0.0;
};

// An answer's symbols as bytes, and back: false for bytes that are no such list (cut short, a
// length beyond what is left), leaving `symbols` empty.
std::string pack_symbols(const std::vector<SymbolReading>& symbols);
bool unpack_symbols(const std::string& bytes, std::vector<SymbolReading>& symbols);

// The whole buffer, retrying after signals and short transfers; false at end of file or on an
// error. Writing never raises SIGPIPE.
bool write_all(int fd, const void* data, std::size_t size);
bool read_all(int fd, void* data, std::size_t size);

}  // namespace inktex::workers
