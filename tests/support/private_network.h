// A network namespace of the process's own, so that what a test does on 127.0.0.1:8877 meets
// neither a hardware server of this host nor another test run: the port-8877 tests enter one
// before they start (CTest's port lock orders them within one run only).
#ifndef HWS_TEST_PRIVATE_NETWORK_H
#define HWS_TEST_PRIVATE_NETWORK_H

#include <string>

namespace hwstest {

// The status with which a test that cannot have a private network reports itself skipped
// (the tests' SKIP_RETURN_CODE).
constexpr int kSkipped = 77;

// Moves the calling process, which must have no other thread, into a new network namespace
// whose loopback is up: as root directly, otherwise inside a new user namespace in which the
// process keeps its user and group and none of the capabilities. False, with the reason in
// `why`, when the system grants neither.
bool enterPrivateNetwork(std::string& why);

// The line that a test prints when it is skipped for want of a private network.
std::string skippedWithoutPrivateNetwork(const std::string& why);

}  // namespace hwstest

#endif  // HWS_TEST_PRIVATE_NETWORK_H
