// Writes a dictionary and a small network for the server and page tests, used when no trained
// network is at hand. The network answers "w = <digits>" with the width of the feature image it
// was given, so the answer still depends on the ink: the same text from the page and from the
// command line means the same ink reached the library with the same scaling.
#include <fstream>
#include <iostream>

#include <torch/script.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_web_fixture DICT_OUT MODEL_OUT\n";
        return 2;
    }
    std::ofstream dictionary(argv[1]);
    for (int digit = 0; digit <= 9; ++digit) dictionary << digit << '\t' << digit + 1 << '\n';
    dictionary << "w\t11\n=\t12\n";
    if (!dictionary.flush()) {
        std::cerr << "make_web_fixture: cannot write " << argv[1] << "\n";
        return 1;
    }
    torch::jit::Module module("WidthNetwork");
    module.define(
        "def forward(self, x):\n"
        "    w = x.size(3)\n"
        "    digits = [0]\n"
        "    while w > 0:\n"
        "        digits.insert(0, w % 10 + 1)\n"
        "        w = w // 10\n"
        "    return ([torch.tensor([11, 12] + digits)], [torch.ones(1)])\n");
    module.save(argv[2]);
    return 0;
}
