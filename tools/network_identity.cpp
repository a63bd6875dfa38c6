/*
 * Identifies a network file by its SHA-256 and by the name, training date and accuracy figures
 * stored in its archive, and words that identity as text or JSON. The hash comes first and is the
 * one part that must succeed: if the file can't be read there is no identity, while a missing or
 * malformed record still yields one holding just the hash. The helpers signal absence with an
 * empty optional or an empty string, and both output methods turn an empty name into "unnamed".
 */
#include "tools/network_identity.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <caffe2/serialize/inline_container.h>
#include <openssl/evp.h>

namespace inktex::tool {

namespace {

// The archive reader puts the archive's own top folder in front of this path, so it works whatever
// that folder is called.
constexpr const char* kIdentityRecord = "extra/identity.json";

// Digests the file in 64 KiB pieces, so memory use doesn't grow with the size of the network. The
// result is 64 lowercase hex digits, the form `sha256sum` prints.
std::optional<std::string> file_sha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                           &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::array<char, 1 << 16> buffer;
    // The last read normally falls short and sets the fail state, yet its bytes still count, so
    // gcount() decides what is hashed. A file of 100000 bytes gives 65536, then 34464, and the
    // loop ends.
    while (in) {
        in.read(buffer.data(), buffer.size());
        if (in.gcount() > 0 &&
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount())) != 1) {
            return std::nullopt;
        }
    }
    // End of file also sets failbit, so only badbit marks a real read error. Without this test the
    // digest of a partial read would pass for that of the whole file.
    if (in.bad()) return std::nullopt;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return std::nullopt;
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the terminating zero. The padding matters: byte 10 must give "0a", or the
        // digest would lose digits.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// The identity record's text, read without loading the network.
std::optional<std::string> identity_record(const std::string& path) {
    try {
        caffe2::serialize::PyTorchStreamReader reader(path);
        if (!reader.hasRecord(kIdentityRecord)) return std::nullopt;
        auto [data, size] = reader.getRecord(kIdentityRecord);
        // Record data has no terminating zero, so the length must be passed along.
        return std::string(static_cast<const char*>(data.get()), size);
    } catch (const std::exception&) {
        return std::nullopt;  // not an archive: the library will say so when it loads it
    }
}

// Integers count as numbers too: 53 gives 53.0, but the string "53" gives nullopt.
std::optional<double> percent(const nlohmann::json& figures, const char* key) {
    if (!figures.is_object()) return std::nullopt;
    const auto it = figures.find(key);
    if (it == figures.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::string text_field(const nlohmann::json& doc, const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Default stream format: at most six significant digits and no trailing zeros, so 53.35 stays
// "53.35" and 70.0 becomes "70".
std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

std::string NetworkIdentity::describe() const {
    const std::string hash = "(sha256 " + short_hash() + ")";
    if (name.empty()) return "unnamed " + hash;
    std::string text = name;
    if (!trained.empty()) text += ", trained " + trained;
    std::string figures;
    // The first figure present is led by a space and later ones by a comma, so any subset reads
    // well: with within_one alone the text gains ", test2014 69.47 % within one error".
    const auto add = [&figures](const std::optional<double>& value, const char* what) {
        if (!value) return;
        figures += (figures.empty() ? " " : ", ") + number(*value) + " % " + what;
    };
    add(test2014.exact, "exact");
    add(test2014.within_one, "within one error");
    add(test2014.within_two, "within two");
    if (!figures.empty()) text += ", test2014" + figures;
    return text + " " + hash;
}

nlohmann::ordered_json NetworkIdentity::to_json() const {
    // The null entries fix the key order and keep both keys present when their values are unknown.
    nlohmann::ordered_json doc = {{"name", name.empty() ? "unnamed" : name},
                                  {"sha256", sha256},
                                  {"trained", nullptr},
                                  {"test2014", nullptr}};
    if (!trained.empty()) doc["trained"] = trained;
    if (test2014.exact || test2014.within_one || test2014.within_two) {
        nlohmann::ordered_json figures = nlohmann::ordered_json::object();
        if (test2014.exact) figures["exact"] = *test2014.exact;
        if (test2014.within_one) figures["within_one"] = *test2014.within_one;
        if (test2014.within_two) figures["within_two"] = *test2014.within_two;
        doc["test2014"] = figures;
    }
    return doc;
}

std::optional<NetworkIdentity> read_network_identity(const std::string& model_path) {
    std::optional<std::string> hash = file_sha256(model_path);
    if (!hash) return std::nullopt;
    NetworkIdentity identity;
    identity.sha256 = std::move(*hash);
    const std::optional<std::string> record = identity_record(model_path);
    if (!record) return identity;
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // ends at the next check.
    const nlohmann::json doc = nlohmann::json::parse(*record, nullptr, false);
    if (!doc.is_object()) return identity;
    identity.name = text_field(doc, "name");
    if (identity.name.empty()) return identity;  // figures without a name identify nothing
    identity.trained = text_field(doc, "trained");
    const auto figures = doc.find("test2014");
    if (figures != doc.end()) {
        identity.test2014 = {percent(*figures, "exact"), percent(*figures, "within_one"),
                             percent(*figures, "within_two")};
    }
    return identity;
}

}  // namespace inktex::tool
