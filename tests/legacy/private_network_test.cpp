// The port-8877 tests run in a network namespace of their own, never in the one of whoever
// started them (CTest, a script, a shell on a host with a hardware server).
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

std::string networkOf(const std::string& process) {
    char target[PATH_MAX] = {};
    const ssize_t size =
        ::readlink(("/proc/" + process + "/ns/net").c_str(), target, sizeof target - 1);
    return size > 0 ? std::string(target, static_cast<size_t>(size)) : "";
}

TEST(PrivateNetwork, PortTestsRunInANetworkNamespaceOfTheirOwn) {
    const std::string own = networkOf("self");
    const std::string starter = networkOf(std::to_string(::getppid()));
    ASSERT_FALSE(own.empty());
    if (starter.empty())
        GTEST_SKIP() << "the namespace of the process that started this one cannot be read";
    EXPECT_NE(own, starter);
}

}  // namespace
