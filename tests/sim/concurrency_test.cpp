// Many clients at once: 32 instances of the library in 32 threads, 1,000 exchanges each,
// every answer checked against the inventory, and no descriptor left open on either side.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HwServrComm.h"
#include "fake_hws.h"
#include "sim_expect.h"
#include "sim_process.h"

namespace simtest {
namespace {

const int CLIENTS = 32;
const int EXCHANGES = 1000;

int descriptorsOf(pid_t pid) {
    int count = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// One exchange of the mix, chosen by `n`; an empty string when the answer is the expected
// one, else what was wrong with it.
std::string exchange(HwServrComm& client, int thread, int n) {
    int rc = -1;
    Bytes expected;
    const unsigned char* data = nullptr;
    size_t skipped = 0;
    Bytes command{static_cast<unsigned char>(thread), static_cast<unsigned char>(n),
                  static_cast<unsigned char>(n >> 8)};
    switch (n % 6) {
        case 0:
            data = client.retriveBpaList(&rc);
            expected = queryAnswer(QUERY_GLOBAL_BPAS_REQUEST);
            break;
        case 1:
            data = client.retriveBpaList_VK(&rc, 1 + n % 2);
            expected = managerAnswer(QUERY_VK_BPAS_REQUEST, 1 + n % 2);
            break;
        case 2:
            data = client.retriveFspList(&rc, 1 + n % 2);
            expected = managerAnswer(QUERY_FSPS_REQUEST, 1 + n % 2);
            break;
        case 3:
            data = client.retriveHSQuery(&rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE,
                                         QUERY_VERSION_FAILURE, command.data(), 3);
            expected = queryAnswer(QUERY_VERSION_REQUEST);
            break;
        case 4:  // an echo from an assembly of each generation
            data = client.retriveBpaPassThruCmd(&rc, n % 4 < 2 ? 0x0102 : 0x0211, 0, true,
                                                command.data(), 3, n % 4 >= 2, true);
            expected = command;
            skipped = n % 4 < 2 ? 2 : 26;
            break;
        case 5: {  // a canned answer through the newer form's other pair
            unsigned char canned[] = {0x01};
            data = client.retriveBpaPassThruCmd(&rc, 0x0202, 0, true, canned, 1, true, false);
            expected = textBytes("frame=1 side=B power=on");
            skipped = 26;
            break;
        }
    }
    const Bytes got = data ? Bytes(data, data + client.getPayloadLength() - skipped) : Bytes();
    if (rc != 0)
        return "rc " + std::to_string(rc);
    if (got != expected)
        return "answer " + hwstest::hexOf(got);
    return "";
}

TEST(SimConcurrency, ThirtyTwoClientsInThreadsLoseNothing) {
    hwstest::SimProcess sim({"--quiet"});
    const int own_descriptors = hwstest::openDescriptorCount();
    const int sim_descriptors = descriptorsOf(sim.pid());

    std::atomic<int> answered{0};
    std::vector<std::string> failures(CLIENTS);
    std::vector<std::thread> threads;
    for (int t = 0; t < CLIENTS; ++t) {
        threads.emplace_back([&, t] {
            try {
                HwServrComm client;
                for (int n = 0; n < EXCHANGES; ++n) {
                    const std::string wrong = exchange(client, t, n);
                    if (!wrong.empty()) {
                        failures[t] = "exchange " + std::to_string(n) + ": " + wrong;
                        return;
                    }
                    ++answered;
                }
            } catch (int rc) {
                failures[t] = "constructor threw " + std::to_string(rc);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < CLIENTS; ++t) EXPECT_EQ(failures[t], "") << "client " << t;
    EXPECT_EQ(answered.load(), CLIENTS * EXCHANGES);

    EXPECT_EQ(hwstest::openDescriptorCount(), own_descriptors);
    // The simulator closes its side once it sees the clients gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (descriptorsOf(sim.pid()) > sim_descriptors &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(descriptorsOf(sim.pid()), sim_descriptors);
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
}  // namespace simtest
