// The dictionary reader on arbitrary file bytes, checked against a plain re-reading of the
// same lines: the entries, and the one error a bad index field may raise.
//
// Input: byte 0 chooses the separators. Odd: one tab, as init uses. Even: the next
// (byte 0 / 2) % 4 bytes form the separator set. The remaining bytes are the file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/symbol_dictionary.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "dictionary fuzzer: %s\n", what);
    std::abort();
}

// The file lives in memory; the reader opens it by its /proc path like any file.
struct MemoryFile {
    int fd = memfd_create("inktex-dictionary", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    void write_all(const uint8_t* data, std::size_t size) {
        if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) fail("memfd");
        while (size > 0) {
            const ssize_t n = write(fd, data, size);
            if (n <= 0) fail("memfd write");
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
};

// The fields of a line, found one character at a time.
std::vector<std::string> plain_fields(const std::string& line, const std::string& separators) {
    std::vector<std::string> fields;
    if (separators.empty()) return fields;
    std::string field;
    for (const char c : line) {
        if (separators.find(c) != std::string::npos) {
            if (!field.empty()) fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

enum class Outcome { kRead, kInvalid, kOutOfRange };

// The file re-read with std::stoi itself, which the index field is defined by.
Outcome plain_read(const std::string& content, const std::string& separators,
                   inktex::SymbolDictionary& dictionary) {
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::vector<std::string> fields = plain_fields(line, separators);
        if (fields.size() < 2) continue;
        try {
            dictionary[static_cast<int32_t>(std::stoi(fields[1]))] = fields[0];
        } catch (const std::invalid_argument&) {
            return Outcome::kInvalid;
        } catch (const std::out_of_range&) {
            return Outcome::kOutOfRange;
        }
    }
    return Outcome::kRead;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string separators = "\t";
    std::size_t offset = 1;
    if ((data[0] & 1) == 0) {
        const std::size_t n = std::min<std::size_t>((data[0] >> 1) % 4, size - 1);
        separators.assign(reinterpret_cast<const char*>(data + 1), n);
        offset += n;
    }
    const std::string content(reinterpret_cast<const char*>(data + offset), size - offset);

    // split_fields on the whole content as one line, and on its first line.
    const std::string first_line = content.substr(0, content.find('\n'));
    for (const std::string* line : {&content, &first_line}) {
        if (inktex::split_fields(*line, separators) != plain_fields(*line, separators)) {
            fail("split_fields differs from a plain split");
        }
    }

    static MemoryFile file;
    file.write_all(data + offset, size - offset);
    inktex::SymbolDictionary read{{7, "kept"}};
    Outcome outcome = Outcome::kRead;
    try {
        inktex::load_dictionary(file.path, separators, read);
    } catch (const std::invalid_argument& e) {
        if (std::string(e.what()) != "invalid stoi argument") fail("invalid_argument message");
        outcome = Outcome::kInvalid;
    } catch (const std::out_of_range& e) {
        if (std::string(e.what()) != "stoi argument out of range") fail("out_of_range message");
        outcome = Outcome::kOutOfRange;
    }
    inktex::SymbolDictionary expected{{7, "kept"}};
    if (plain_read(content, separators, expected) != outcome) fail("different error");
    if (read != expected) fail("different entries");
    return 0;
}
