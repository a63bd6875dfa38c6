#pragma once
// The symbol dictionary: the network's integer symbol indices and the LaTeX token of each.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace inktex {

// Ordered map from symbol index to token bytes, stored exactly as the file gives them.
using SymbolDictionary = std::map<int32_t, std::string>;

// Splits `line` at every character of `separators` and returns the non-empty pieces in order.
std::vector<std::string> split_fields(const std::string& line, const std::string& separators);

// Reads a dictionary file (lines of token, index, ... separated by `separators`) and merges its
// entries into `dictionary`, later lines winning. CR LF line ends read like LF. A line with
// fewer than two fields is skipped. An index field that is no integer throws
// std::invalid_argument("invalid stoi argument") and one beyond 32 bits std::out_of_range(
// "stoi argument out of range"); the entries of earlier lines stay. A file that does not open
// reads as empty.
void load_dictionary(const std::string& path, const std::string& separators,
                     SymbolDictionary& dictionary);

}  // namespace inktex
