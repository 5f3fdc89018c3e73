// The library against a replay of its own traffic with the simulator on 127.0.0.1:8877,
// captured on loopback (Ethernet) and on every interface (Linux cooked), and recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "HwServrComm.h"
#include "hs_constants.h"
#include "sim_process.h"
#include "tcpdump.h"
#include "wire_client.h"

namespace simtest {
namespace {

using hwstest::SimProcess;
using hwstest::TempDir;

struct Results {
    std::vector<int> codes;
    std::vector<Bytes> payloads;
    bool operator==(const Results& other) const {
        return codes == other.codes && payloads == other.payloads;
    }
};

// A list, a keyed list and a query, each on an instance of its own.
Results queries() {
    Results results;
    const auto keep = [&](HwServrComm& client, int rc) {
        results.codes.push_back(rc);
        const unsigned char* data = client.getPayload();
        results.payloads.emplace_back(data, data + (data ? client.getPayloadLength() : 0));
    };
    int rc = -1;
    HwServrComm lists;
    lists.retriveBpaList(&rc);
    keep(lists, rc);
    HwServrComm keyed;
    keyed.retriveFspList(&rc, 1);
    keep(keyed, rc);
    HwServrComm query;
    query.retriveHSQuery(&rc, QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE,
                         nullptr, 0);
    keep(query, rc);
    return results;
}

// The number of exchanges that hws-sim reads from the capture at `path`.
long exchangesIn(const std::string& path) {
    const std::string out = hwstest::runSim({"--replay", path, "--dump"}).out;
    return std::count(out.begin(), out.end(), '\n');
}

TEST(SimReplayLibrary, GetsTheSameAnswersFromCapturesAndRecords) {
    if (!canCapture())
        GTEST_SKIP() << "capturing needs root and /usr/bin/tcpdump";
    TempDir dir;
    Results direct;
    // Taken again when the kernel dropped packets of a capture, as a loaded machine's does
    // now and then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        Tcpdump loopback("lo", 8877, dir.path("lo.pcap"));
        Tcpdump any("any", 8877, dir.path("any.pcap"));
        SimProcess sim({"--quiet", "--record", dir.path("record.jsonl")});
        direct = queries();
        EXPECT_EQ(sim.stop(), 0);
        if (loopback.complete() && any.complete() && exchangesIn(dir.path("lo.pcap")) == 3 &&
            exchangesIn(dir.path("any.pcap")) == 3)
            break;
    }
    EXPECT_EQ(direct.codes, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(linkTypeOf(dir.path("lo.pcap")), "EN10MB");
    EXPECT_EQ(linkTypeOf(dir.path("any.pcap")), "LINUX_SLL2");

    // The same capture as pcapng, converted by editcap (tshark's package) where it is.
    std::vector<std::string> files{"lo.pcap", "any.pcap", "record.jsonl"};
    const std::string convert =
        "/usr/bin/editcap -F pcapng " + dir.path("lo.pcap") + " " + dir.path("lo.pcapng");
    if (access("/usr/bin/editcap", X_OK) == 0 && std::system(convert.c_str()) == 0)
        files.push_back("lo.pcapng");
    for (const std::string& file : files) {
        SimProcess replay({"--replay", dir.path(file)}, dir.path("replay.log"));
        EXPECT_TRUE(queries() == direct)
            << file << ":\n"
            << hwstest::runSim({"--replay", dir.path(file), "--dump"}).out;
        // A request that was not recorded: the failure answer.
        HwServrComm client;
        int rc = -1;
        client.retriveHSQuery(&rc, QUERY_GLOBAL_IPS_REQUEST, QUERY_GLOBAL_IPS_REQUEST + 1,
                              QUERY_GLOBAL_IPS_REQUEST + 2, nullptr, 0);
        EXPECT_EQ(rc, static_cast<int>(HS_INVALID_MINOR_OPCODE)) << file;
        EXPECT_EQ(replay.stop(), 0);
        EXPECT_NE(dir.read("replay.log").find("matches no recorded request (closest recorded"),
                  std::string::npos)
            << file << ": " << dir.read("replay.log");
    }
}

}  // namespace
}  // namespace simtest
