// The main of the GoogleTest programs whose tests use port 8877: they run in a network
// namespace of their own (private_network.h), or are skipped, with a line saying why. Listing
// the tests, as CTest's discovery does, touches no port and needs none.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "private_network.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    std::string why;
    if (!listing && !hwstest::enterPrivateNetwork(why)) {
        std::printf("%s\n", hwstest::skippedWithoutPrivateNetwork(why).c_str());
        return hwstest::kSkipped;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
