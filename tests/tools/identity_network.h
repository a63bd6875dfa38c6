#pragma once
// Test networks with and without the identity record that training/export.py and
// training/stamp.py write into the archive.

#include <cstdio>
#include <string>

#include <torch/script.h>

#include "support/test_support.h"

namespace inktex::testing {

// The fixed network "1, 2, 3, 4, 5, 0" (A ^ { T } with the tool tests' dictionary), with
// `identity` as extra/identity.json unless it is empty.
inline std::string write_identity_network(const std::string& identity) {
    torch::jit::Module module("IdentityNetwork");
    module.define(
        "def forward(self, x):\n"
        "    return ([torch.tensor([1, 2, 3, 4, 5, 0])], [torch.ones(1)])\n");
    const std::string path = temp_path(".pt");
    torch::jit::ExtraFilesMap extra;
    if (!identity.empty()) extra["identity.json"] = identity;
    module.save(path, extra);
    return path;
}

// The file's SHA-256 as `sha256sum` prints it, which is what a user compares with.
inline std::string sha256sum(const std::string& path) {
    std::string command = "sha256sum '" + path + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char hex[65] = {};
    const std::size_t read = std::fread(hex, 1, 64, pipe);
    pclose(pipe);
    return read == 64 ? std::string(hex, 64) : "";
}

}  // namespace inktex::testing
