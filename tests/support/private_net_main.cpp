// hws_private_net COMMAND [ARG...]: runs COMMAND in a network namespace of its own whose
// loopback is up; the CTest launcher of every port-8877 test that is not a GoogleTest
// program. Exits 77 (skipped), with a line saying why, where no namespace can be made.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "private_network.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: hws_private_net COMMAND [ARG...]\n");
        return 2;
    }
    std::string why;
    if (!hwstest::enterPrivateNetwork(why)) {
        std::printf("%s\n", hwstest::skippedWithoutPrivateNetwork(why).c_str());
        return hwstest::kSkipped;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "hws_private_net: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
