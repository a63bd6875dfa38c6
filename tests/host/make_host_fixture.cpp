// Writes the dictionary and the fixed-answer network that the C host test loads.
#include <fstream>
#include <iostream>
#include <string>

#include <torch/script.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_host_fixture DICT_OUT MODEL_OUT\n";
        return 2;
    }
    std::ofstream(argv[1]) << "x\t5\n^\t7\n{\t8\n2\t9\n}\t10\n";
    torch::jit::Module module("HostNetwork");
    module.define(
        "def forward(self, x):\n"
        "    return ([torch.tensor([5, 7, 8, 9, 10, 0])], [torch.ones(1)])\n");
    module.save(argv[2]);
    return 0;
}
