// The control socket of a running simulator: rules added, listed and cleared between the
// requests of an open connection, the counters, refused input, and repeatable probabilities.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "sim_expect.h"
#include "sim_process.h"
#include "wire_client.h"

namespace simtest {
namespace {

using hwstest::runSim;
using hwstest::SimProcess;
using hwstest::SimRun;
using hwstest::TempDir;
using nlohmann::json;

// A simulator on a free port with a control socket in a private directory.
struct ControlledSim {
    // The members are initialized in the order of their declaration, not of this list: the
    // directory, then the path in it, then the process. The lambda reads `socket`, so `sim` has to
    // stay the last of the three. The options in `extra` come after the fixed ones.
    explicit ControlledSim(std::vector<std::string> extra = {})
        : socket(dir.path("control")), sim([&] {
              // Port 0 lets the system pick a free port, which `sim.port()` then reports, so that
              // simulators running side by side do not collide.
              std::vector<std::string> args{"--listen", "127.0.0.1:0", "--quiet", "--control",
                                            socket};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }()) {}

    // Runs `hws-sim ctl` as a process of its own and hands back its status and both outputs
    // unchecked, for the tests that expect a refusal.
    SimRun ctl(const std::vector<std::string>& words) const {
        std::vector<std::string> args{"ctl", socket};
        args.insert(args.end(), words.begin(), words.end());
        return runSim(args);
    }
    // The reply of a command that must succeed.
    json ok(const std::vector<std::string>& words) const {
        // The expectations do not stop the function. If the command printed nothing, `json::parse`
        // throws, and the test fails there too.
        const SimRun run = ctl(words);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        return json::parse(run.out);
    }

    // Destruction runs the other way round: the simulator goes before the directory that holds its
    // socket.
    TempDir dir;
    std::string socket;
    SimProcess sim;
};

// Sends `text` over the control socket at `path` and returns what comes back until the
// simulator closes the connection or `lines` lines have come.
std::string converse(const std::string& path, const std::string& text, size_t lines) {
    // Close-on-exec keeps this end out of the processes a test starts. An inherited copy would
    // hold the connection open after the `close` here.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the bound of one byte less than the array keep the path terminated. A
    // path longer than that is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A send may take only part of a long text, such as the 300 KiB line of LineTooLong, so the
    // loop goes on from what was taken. If the simulator has closed its end, MSG_NOSIGNAL turns
    // the signal that would end the test into an error. The loop then stops, and the reply is
    // still read.
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buffer[4096];
    // One recv may bring half a line or several, so the newlines of the whole reply are counted
    // afresh each time. Bytes beyond the last line asked for are returned as well.
    while (static_cast<size_t>(std::count(reply.begin(), reply.end(), '\n')) < lines) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        reply.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return reply;
}

// The plain version query that the tests send when the request itself does not matter.
const Bytes VERSION = request(HS_QUERY, QUERY_VERSION_REQUEST);

// The result code of a failure answer, or 0 for any other answer. A failure answer is 34 bytes: 30
// of header, with the minor code at offset 5, and the code as 4 little-endian bytes from offset
// 30. A version answer has another minor code and so gives 0.
uint32_t failureCode(const Bytes& answer) {
    return answer.size() == 34 && answer[5] == QUERY_VERSION_FAILURE ? getLe32(answer.data() + 30)
                                                                     : 0;
}

// One connection is opened before the rule is added and carries all three requests, so that the
// answers before, during and after the rule show it acting on a connection already open.
TEST(SimControl, RuleAddedHitsTheNextRequestOfAnOpenConnectionAndIsGoneAfterClear) {
    ControlledSim sim;
    struct stat info {};
    // `lstat` looks at the entry itself, so a symbolic link to a socket would not pass. Mode 0600
    // leaves the socket to its owner.
    ASSERT_EQ(lstat(sim.socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    WireClient client(sim.sim.port());
    client.send(VERSION);
    EXPECT_TRUE(answers(client.readAnswer(), VERSION, QUERY_VERSION_RESPONSE));

    // The rule is given with `rc` first and by name. The reply puts `minor` first and `rc` as a
    // number, so the test compares against that form and not against its own input.
    const json added = sim.ok({"add", "failure,rc=HS_MSG_TIME_OUT,minor=QUERY_VERSION_REQUEST"});
    // Listed in the --fault syntax with the requests it matches, so that it reads back as added.
    const std::string described =
        "failure,minor=QUERY_VERSION_REQUEST,rc=" + std::to_string(HS_MSG_TIME_OUT);
    EXPECT_EQ(added, (json{{"id", 1}, {"rule", described}}));
    client.send(VERSION);
    EXPECT_EQ(failureCode(client.readAnswer()), HS_MSG_TIME_OUT);

    // `applied` is 1 and not 2, because the first request came before the rule.
    EXPECT_EQ(sim.ok({"list"})["rules"],
              (json{{{"id", 1}, {"rule", described}, {"from", "control"}, {"applied", 1}}}));
    EXPECT_EQ(sim.ok({"clear"}), json::parse(R"({"cleared":1})"));
    EXPECT_EQ(sim.ok({"list"})["rules"], json::array());
    client.send(VERSION);
    EXPECT_TRUE(answers(client.readAnswer(), VERSION, QUERY_VERSION_RESPONSE));
}

// Rules go one at a time: remove takes the id that list shows, whichever way the rule came
// (the configuration file, a --fault option, the control socket), and leaves the others.
TEST(SimControl, RemoveTakesOneRuleAndListSaysWhereEachCameFrom) {
    TempDir files;
    const std::string config = files.write(
        "sim.json",
        R"({"faults": [{"kind": "failure", "rc": 7, "minor": "QUERY_VERSION_REQUEST"}]})");
    // The ids follow the order in which the rules come into force: the file's rule is 1, the
    // option's 2, and the one added over the socket 3.
    ControlledSim sim({"--config", config, "--fault", "delay_header,ms=1"});
    // The 1,000th request is not reached here and a delay of 1 ms changes no bytes, so rule 1
    // alone shows in the answers.
    sim.ok({"add", "no_answer,nth=1000"});
    const auto listed = [&] {
        std::vector<std::pair<int, std::string>> rules;
        // The reply needs a name: a loop directly over `sim.ok(...)["rules"]` would walk an
        // element of a temporary that is already destroyed.
        const json list = sim.ok({"list"});
        for (const json& rule : list["rules"])
            rules.emplace_back(rule["id"].get<int>(), rule["from"].get<std::string>());
        return rules;
    };
    using Rules = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(listed(), (Rules{{1, "--config"}, {2, "--fault"}, {3, "control"}}));

    WireClient client(sim.sim.port());
    client.send(VERSION);
    EXPECT_EQ(failureCode(client.readAnswer()), 7u);
    EXPECT_EQ(sim.ok({"remove", "1"}),
              (json{{"removed", 1}, {"rule", "failure,minor=QUERY_VERSION_REQUEST,rc=7"}}));
    // The remaining rules keep their ids 2 and 3; they are not renumbered after a removal.
    EXPECT_EQ(listed(), (Rules{{2, "--fault"}, {3, "control"}}));
    client.send(VERSION);
    EXPECT_TRUE(answers(client.readAnswer(), VERSION, QUERY_VERSION_RESPONSE));

    // The id of a removed rule is not taken over by another, so a second removal is refused
    // instead of hitting the wrong rule.
    const SimRun again = sim.ctl({"remove", "1"});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, "hws-sim ctl: no rule with id 1 in force (list shows them)\n");
    const SimRun word = sim.ctl({"remove", "first"});
    EXPECT_EQ(word.status, 2);
    EXPECT_NE(word.err.find("hws-sim ctl: remove: "), std::string::npos) << word.err;
    EXPECT_EQ(listed(), (Rules{{2, "--fault"}, {3, "control"}}));
}

// A line in words, as hws-sim ctl takes them, does what the JSON command does: a script needs
// no JSON to write.
TEST(SimControl, CommandsInWordsDoWhatTheJsonDoes) {
    ControlledSim sim;
    // Six commands go out in one piece, with blanks around `list` and a carriage return after
    // `remove 1`. Both must be tolerated, and six replies must come back in the order of the
    // commands.
    const std::string replies = converse(sim.socket,
                                         "add no_answer,nth=3\n  list \nremove 1\r\nadd stale\n"
                                         "clear\ncounters\n",
                                         6);
    std::vector<json> each;
    std::istringstream lines(replies);
    for (std::string line; std::getline(lines, line);) each.push_back(json::parse(line));
    ASSERT_EQ(each.size(), 6u) << replies;
    EXPECT_EQ(each[0], json::parse(R"({"ok":true,"id":1,"rule":"no_answer,nth=3"})"));
    EXPECT_EQ(each[1]["rules"],
              json::parse(R"([{"id":1,"rule":"no_answer,nth=3","from":"control","applied":0}])"));
    EXPECT_EQ(each[2], json::parse(R"({"ok":true,"removed":1,"rule":"no_answer,nth=3"})"));
    // The id is 2 although rule 1 is gone: ids are not used again.
    EXPECT_EQ(each[3]["id"], 2);
    // Only `stale` is left to clear, since rule 1 was removed before.
    EXPECT_EQ(each[4], json::parse(R"({"ok":true,"cleared":1})"));
    // The control connection that asks is not counted among the connections of clients.
    EXPECT_EQ(each[5]["connections"], 0);
}

// Sixteen control connections that each sent a command and then hang hold every place only
// until they have been idle for 5 s; then another client is served.
TEST(SimControl, IdleControlConnectionsAreClosed) {
    ControlledSim sim;
    // Taken before the first connection, so the time measured at the end covers the whole idle
    // time of each one.
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> hung;
    for (int i = 0; i < 16; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, sim.socket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(send(fd, "list\n", 5, MSG_NOSIGNAL), 5);
        char reply[256];
        // Waiting for the reply proves that the simulator has given this connection a place before
        // the next one asks. The buffer has to take the whole reply, since bytes left unread would
        // later be read where end of file is expected.
        ASSERT_GT(recv(fd, reply, sizeof reply, 0), 0);
        hung.push_back(fd);
    }
    // The seventeenth connection, while the sixteen hold every place.
    const SimRun refused = sim.ctl({"list"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "hws-sim ctl: too many control connections\n");
    // Each ends (end of file) within 20 s: a simulator that never closes them fails the test.
    std::vector<pollfd> ends;
    for (const int fd : hung) ends.push_back({fd, POLLIN, 0});
    size_t closed = 0;
    while (closed < ends.size() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        // The wait of one second at most lets the loop look at its deadline even when nothing
        // happens.
        if (poll(ends.data(), ends.size(), 1000) <= 0)
            continue;
        for (pollfd& end : ends) {
            char byte;
            if (end.revents != 0 && end.fd >= 0) {
                // Zero is end of file. A byte or an error here would mean something other than an
                // orderly close.
                EXPECT_EQ(recv(end.fd, &byte, 1, 0), 0);
                close(end.fd);
                // `poll` skips negative descriptors, so a closed connection is neither reported
                // nor counted again.
                end.fd = -1;
                ++closed;
            }
        }
    }
    for (const pollfd& end : ends) {
        if (end.fd >= 0)
            close(end.fd);
    }
    EXPECT_EQ(closed, ends.size());
    // The lower bound catches a simulator that closes the connections at once; it lies one second
    // below the 5 s of idling to leave room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(sim.ctl({"list"}).status, 0);
}

TEST(SimControl, CountersMatchWhatTheClientsDid) {
    ControlledSim sim({"--fault", "no_answer,nth=2"});
    // Both clients connect before anything is sent, the first one first, because the counters
    // below are checked by connection number.
    WireClient first(sim.sim.port());
    WireClient second(sim.sim.port());
    // Three requests on the first connection, the second of them unanswered.
    for (int i = 0; i < 3; ++i) first.send(request(HS_QUERY, QUERY_VERSION_REQUEST, 0, {}, 0, i));
    // The correlation text begins at offset 14 with the 8 characters `HwSComm:`, so offset 22
    // holds the request's number. Answer 0 followed directly by answer 2 shows that request 1 was
    // the one left unanswered.
    EXPECT_EQ(first.readAnswer()[14 + 8], '0');
    EXPECT_EQ(first.readAnswer()[14 + 8], '2');
    second.send(VERSION);
    EXPECT_TRUE(answers(second.readAnswer(), VERSION, QUERY_VERSION_RESPONSE));

    json counters = sim.ok({"counters"});
    // Of 4 requests, one met the fault, which leaves 3 answers: 2 on the first connection and 1 on
    // the second.
    const json expected = json::parse(R"({"requests":4,"answers":3,"faults":1,"misses":0,
        "connections":2,"open":2,"per_connection":[
        {"connection":1,"requests":3,"answers":2,"faults":1,"misses":0,"open":true},
        {"connection":2,"requests":1,"answers":1,"faults":0,"misses":0,"open":true}]})");
    // The peers' ports differ from run to run, so they are checked against the clients' own
    // addresses and then erased before the whole is compared.
    EXPECT_EQ(counters["per_connection"][0]["peer"], first.localAddress());
    EXPECT_EQ(counters["per_connection"][1]["peer"], second.localAddress());
    for (json& each : counters["per_connection"]) each.erase("peer");
    EXPECT_EQ(counters, expected);

    // A closed connection stays listed, marked closed.
    const std::string gone = second.localAddress();
    {
        WireClient third(sim.sim.port());
        third.send(VERSION);
        // Reading the answer makes sure the request was served before the end of the block closes
        // the connection.
        third.readAnswer();
    }
    // The simulator notices the close in its own time, so `open` may still be 3 at first. The test
    // asks up to 100 times, 20 ms apart.
    for (int tries = 0; tries < 100 && sim.ok({"counters"})["open"] != 2; ++tries) usleep(20000);
    counters = sim.ok({"counters"});
    EXPECT_EQ(counters["connections"], 3);
    EXPECT_EQ(counters["open"], 2);
    EXPECT_EQ(counters["per_connection"][2]["open"], false);
    EXPECT_EQ(counters["per_connection"][2]["answers"], 1);
}

struct BadInput {
    const char* name;
    std::string line;
    const char* error;  // a part of the error text
};

// The suite below has no name generator, so GoogleTest numbers its cases; this puts the name
// beside the number.
void PrintTo(const BadInput& c, std::ostream* out) {
    *out << c.name;
}

class SimControlRefuses : public ::testing::TestWithParam<BadInput> {};

TEST_P(SimControlRefuses, WithAMessageAndChangesNothing) {
    ControlledSim sim;
    // A rule in force beforehand makes a wrong effect visible: if the `clear` with an extra key
    // were carried out, the list would come back empty.
    sim.ok({"add", "delay_header,ms=1"});
    const json before = sim.ok({"list"});

    const std::string reply = converse(sim.socket, GetParam().line + "\n", 1);
    // Stops here on an empty reply, which could not be parsed.
    ASSERT_FALSE(reply.empty());
    const json refused = json::parse(reply);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_NE(refused["error"].get<std::string>().find(GetParam().error), std::string::npos)
        << refused["error"];
    EXPECT_EQ(sim.ok({"list"}), before);
}

// The cases cover both forms of a command, JSON and words. RemoveUnknownId asks for id 2 because
// the rule added beforehand holds id 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimControlRefuses,
    ::testing::Values(
        BadInput{"NotJson", R"({"cmd":"add")", "not JSON"},
        BadInput{"NotAnObject", R"(["add","no_answer"])", "expected an object"},
        BadInput{"NoCmd", R"({"rule":"no_answer"})", "expected an object"},
        BadInput{"UnknownCmd", R"({"cmd":"restart"})", "unknown cmd \"restart\""},
        BadInput{"UnknownWord", "restart now", "unknown cmd \"restart\""},
        BadInput{"WordWithMore", "list all", "list takes nothing more"},
        BadInput{"AddWordWithoutRule", "add", "add takes a rule"},
        BadInput{"RemoveWordWithoutId", "remove ", "remove takes the id of a rule"},
        BadInput{"RemoveWordNotANumber", "remove one", "remove: "},
        BadInput{"RemoveWithoutId", R"({"cmd":"remove"})", "remove takes \"id\""},
        BadInput{"RemoveIdAsText", R"({"cmd":"remove","id":"1"})", "id: must be the number"},
        BadInput{"RemoveUnknownId", R"({"cmd":"remove","id":2})", "no rule with id 2"},
        BadInput{"AddWithoutRule", R"({"cmd":"add"})", "add takes \"rule\""},
        BadInput{"ExtraKey", R"({"cmd":"clear","all":true})", "clear takes nothing but"},
        BadInput{"RuleAsObject", R"({"cmd":"add","rule":{"kind":"no_answer"}})",
                 "must be a string"},
        BadInput{"UnknownKind", R"({"cmd":"add","rule":"explode"})", "unknown kind \"explode\""},
        BadInput{"MissingKey", R"({"cmd":"add","rule":"throttle"})", "bps: missing"},
        BadInput{"ProbabilityAboveOne", R"({"cmd":"add","rule":"no_answer,p=1.5"})",
                 "p: must be a number from 0 to 1"},
        BadInput{"LineTooLong", std::string(300 * 1024, ' '), "line longer than"}));

TEST(SimControl, CtlRefusesWithTheReasonOnStandardErrorAndStatus2) {
    ControlledSim sim;
    struct Case {
        std::vector<std::string> words;
        const char* error;
    };
    const Case cases[] = {
        {{"add", "no_answer,nth=0"}, "nth: must be a request number"},
        {{"add"}, "usage: hws-sim ctl PATH"},
        {{"list", "more"}, "usage: hws-sim ctl PATH"},
        {{"restart"}, "usage: hws-sim ctl PATH"},
    };
    // Standard output must stay empty on a refusal, so that a script reading it does not take an
    // error for a reply.
    for (const Case& c : cases) {
        const SimRun run = sim.ctl(c.words);
        EXPECT_EQ(run.status, 2) << c.words[0];
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    // Nothing listens at this path in the simulator's own directory, so the command fails at
    // connecting.
    const SimRun absent = runSim({"ctl", sim.dir.path("absent"), "list"});
    EXPECT_EQ(absent.status, 2);
    EXPECT_NE(absent.err.find("cannot connect"), std::string::npos) << absent.err;
    EXPECT_EQ(sim.ok({"list"})["rules"], json::array());
}

// Help is asked for, not a mistake: on standard output, status 0, with or without a path.
TEST(SimControl, CtlHelpGoesToStandardOutputWithStatus0) {
    for (const char* flag : {"--help", "-h"}) {
        const SimRun run = runSim({"ctl", flag});
        EXPECT_EQ(run.status, 0) << flag << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind("usage: hws-sim ctl PATH add RULE", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("counters"), std::string::npos) << run.out;
    }
    // The id is a number all the same: the refusal says which ones there are.
    ControlledSim sim;
    const SimRun negative = sim.ctl({"remove", "-1"});
    EXPECT_EQ(negative.status, 2);
    EXPECT_NE(negative.err.find("remove: '-1' must be 0 or more"), std::string::npos)
        << negative.err;
    const SimRun add = sim.ctl({"add", "delay_header,ms=-5"});
    EXPECT_EQ(add.status, 2);
    EXPECT_NE(add.err.find("ms: '-5' must be 0 or more"), std::string::npos) << add.err;
}

// The requests of one connection that a rule with p=0.5 fails, over `count` requests.
std::set<int> failedRequests(const std::string& seed, int count) {
    // Each call starts a new simulator, so the draws begin again from the seed.
    SimProcess sim(
        {"--listen", "127.0.0.1:0", "--quiet", "--seed", seed, "--fault", "failure,rc=7,p=0.5"});
    WireClient client(sim.port());
    Bytes all;
    for (int i = 0; i < count; ++i) all = concat(all, VERSION);
    // All requests go out at once on one connection. Each is answered, by the version or by the
    // failure, so the answer read at step `i` belongs to request `i`.
    client.send(all);
    std::set<int> failed;
    for (int i = 0; i < count; ++i) {
        if (failureCode(client.readAnswer()) == 7)
            failed.insert(i);
    }
    return failed;
}

TEST(SimControl, ProbabilityWithAFixedSeedHitsTheSameRequestsOnEveryRun) {
    const std::set<int> first = failedRequests("42", 64);
    EXPECT_EQ(failedRequests("42", 64), first);
    // With p=0.5, 32 of 64 requests are expected to fail; 17 to 47 are accepted. The wide range
    // rules out a rule that hits nearly all or nearly none.
    EXPECT_GT(first.size(), 16u);
    EXPECT_LT(first.size(), 48u);
    // Another seed must give another set, which shows that the seed is really used.
    EXPECT_NE(failedRequests("43", 64), first);
}

}  // namespace
}  // namespace simtest
