/*
 * Reads the dictionary line by line, splits each line into fields and stores the first field under
 * the number in the second. Entries go straight into the caller's map, so an exception part-way
 * leaves those already read.
 */
#include "api/symbol_dictionary.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <stdexcept>

namespace inktex {

std::vector<std::string> split_fields(const std::string& line, const std::string& separators) {
    std::vector<std::string> pieces;
    if (separators.empty()) return pieces;
    std::size_t pos = 0;
    std::size_t b = line.find_first_of(separators, pos);
    while (b != std::string::npos) {
        // Adjacent separators add no empty piece: "a\t\t5" gives "a" and "5", and "\t5" gives only
        // "5", so load_dictionary skips that line.
        if (b != pos) pieces.push_back(line.substr(pos, b - pos));
        pos = b + 1;
        if (pos >= line.size()) break;
        b = line.find_first_of(separators, pos);
    }
    if (pos < line.size()) pieces.push_back(line.substr(pos));
    return pieces;
}

namespace {

// Base-10 `stoi`: leading white space, an optional sign, digits; the rest is ignored.
int32_t parse_index(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin) throw std::invalid_argument("invalid stoi argument");
    // Both tests are needed: where long has 64 bits, 3000000000 parses without ERANGE and only the
    // comparison rejects it.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        throw std::out_of_range("stoi argument out of range");
    return static_cast<int32_t>(value);
}

}  // namespace

void load_dictionary(const std::string& path, const std::string& separators,
                     SymbolDictionary& dictionary) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::vector<std::string> fields = split_fields(line, separators);
        if (fields.size() < 2) continue;
        dictionary[parse_index(fields[1])] = fields[0];
    }
    // A read that fails part-way must not pass for the end of the file.
    if (in.bad()) throw std::ios_base::failure("cannot read " + path);
}

}  // namespace inktex
