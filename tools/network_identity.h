#pragma once
// Which network a copy runs: the identity a network file carries in its TorchScript archive
// (extra/identity.json, written by training/export.py or training/stamp.py) and the SHA-256
// of the file, so that a user can compare with `sha256sum`.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace inktex::tool {

// test2014 figures in percent, as `inktex eval` prints them.
struct Test2014Figures {
    std::optional<double> exact;
    std::optional<double> within_one;
    std::optional<double> within_two;
};

struct NetworkIdentity {
    std::string sha256;  // hex digest of the whole file
    std::string name;    // empty when the file carries no identity
    std::string trained; // date, as written
    Test2014Figures test2014;

    std::string short_hash() const { return sha256.substr(0, 12); }
    // "crohme-s, trained 2025-01-01, test2014 53.35 % exact, 69.47 % within one error,
    // 79.11 % within two (sha256 0123456789ab)", or "unnamed (sha256 0123456789ab)".
    std::string describe() const;
    // {"name": ... ("unnamed" without identity), "sha256": ..., "trained": ..., "test2014": {...}}
    nlohmann::ordered_json to_json() const;
};

// Hashes the file and reads its identity record when it has one. nullopt when the file cannot
// be read; a file that is no TorchScript archive, or whose record is malformed, is unnamed.
std::optional<NetworkIdentity> read_network_identity(const std::string& model_path);

}  // namespace inktex::tool
