/*
 * Turns an answer's symbols into bytes and back, and moves whole buffers over a stream socket.
 * Numbers go out as raw memory, texts and lists behind a 32-bit count, so pack_symbols and
 * unpack_symbols must handle the fields in the same order. Reader checks what is left before each
 * read, which lets damaged bytes end in false instead of a read past the end.
 */
#include "workers/channel.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace inktex::workers {

namespace {

// Copies the object's memory as it is, so T must be trivially copyable and hold no pointers.
template <typename T>
void put(std::string& bytes, const T& value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void put_text(std::string& bytes, const std::string& text) {
    put(bytes, static_cast<std::uint32_t>(text.size()));
    bytes.append(text);
}

// Reads from `bytes` at `at`, never past its end.
struct Reader {
    const std::string& bytes;
    std::size_t at = 0;

    template <typename T>
    bool get(T& value) {
        // `at` moves only after a successful check and so never exceeds the size; the subtraction
        // cannot wrap.
        if (bytes.size() - at < sizeof value) return false;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        at += sizeof value;
        return true;
    }
    bool get_text(std::string& text) {
        std::uint32_t size = 0;
        if (!get(size) || bytes.size() - at < size) return false;
        text.assign(bytes, at, size);
        at += size;
        return true;
    }
    // A count of items each at least `least` bytes long that the rest can hold.
    bool get_count(std::uint32_t& count, std::size_t least) {
        // Checked by division, with no product to overflow. With 30 bytes left and least = 12, a
        // count of 2 passes and 3 fails, before the caller resizes anything for it.
        return get(count) && count <= (bytes.size() - at) / least;
    }
};

}  // namespace

std::string pack_symbols(const std::vector<SymbolReading>& symbols) {
    std::string bytes;
    put(bytes, static_cast<std::uint32_t>(symbols.size()));
    for (const SymbolReading& symbol : symbols) {
        put(bytes, symbol.index);
        put(bytes, symbol.probability);
        put_text(bytes, symbol.latex);
        put(bytes, static_cast<std::uint32_t>(symbol.strokes.size()));
        for (const std::int32_t stroke : symbol.strokes) put(bytes, stroke);
        put(bytes, static_cast<std::uint32_t>(symbol.candidates.size()));
        for (const Alternative& candidate : symbol.candidates) {
            put(bytes, candidate.probability);
            put_text(bytes, candidate.latex);
        }
    }
    return bytes;
}

bool unpack_symbols(const std::string& bytes, std::vector<SymbolReading>& symbols) {
    symbols.clear();
    Reader in{bytes};
    // Filled apart from `symbols`, so a failure midway leaves the caller's vector empty rather
    // than half read.
    std::vector<SymbolReading> read;
    std::uint32_t count = 0;
    // Each symbol takes at least its index, probability and three counts.
    if (!in.get_count(count, 4 + 8 + 3 * 4)) return false;
    read.resize(count);
    for (SymbolReading& symbol : read) {
        std::uint32_t strokes = 0;
        std::uint32_t candidates = 0;
        if (!in.get(symbol.index) || !in.get(symbol.probability) || !in.get_text(symbol.latex) ||
            !in.get_count(strokes, 4)) {
            return false;
        }
        symbol.strokes.resize(strokes);
        for (std::int32_t& stroke : symbol.strokes) {
            if (!in.get(stroke)) return false;
        }
        if (!in.get_count(candidates, 8 + 4)) return false;
        symbol.candidates.resize(candidates);
        for (Alternative& candidate : symbol.candidates) {
            if (!in.get(candidate.probability) || !in.get_text(candidate.latex)) return false;
        }
    }
    // Bytes left over after the last symbol also mean a malformed list.
    if (in.at != bytes.size()) return false;
    symbols = std::move(read);
    return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that would by
        // default end the process. send also limits `fd` to sockets.
        const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got < 0 && errno == EINTR) continue;
        // 0 is end of file, a failure even after part of the buffer has arrived. A request for 0
        // bytes never gets here and succeeds.
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace inktex::workers
