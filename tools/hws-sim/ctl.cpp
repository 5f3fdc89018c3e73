#include "ctl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "control_protocol.h"
#include "hwskit/parse.h"

namespace {

const int EXIT_REFUSED = 2;
// The longest reply read: the counters of many open connections fit.
const size_t MAX_REPLY = 16 * 1024 * 1024;
// Applies to each wait for data, not to the whole reply: the time starts anew after every piece
// received.
const int REPLY_TIMEOUT_MS = 10000;

const char* const USAGE = "usage: hws-sim ctl PATH add RULE | remove ID | list | clear | counters";
const char* const HELP =
    "Sends one command to the control socket PATH of a running hws-sim (--control PATH) and\n"
    "prints its reply as one JSON object.\n"
    "  add RULE    adds a fault rule, written as for --fault; the reply holds its id\n"
    "  remove ID   removes the rule with that id\n"
    "  list        the rules in force, each with its id and where it came from\n"
    "  clear       removes every rule, those of the start-up too\n"
    "  counters    the simulator's counters\n"
    "Exit status: 0, or 2 with the reason on standard error.\n"
    "Example: hws-sim ctl /tmp/hws.ctl add failure,rc=HS_MSG_TIME_OUT,p=0.5\n";

int refuse(const std::string& why) {
    std::fprintf(stderr, "hws-sim ctl: %s\n", why.c_str());
    return EXIT_REFUSED;
}

// Owns a descriptor and closes it on every way out of the scope. Copying is deleted because two
// owners would close it twice; a negative value is held but not closed.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

bool writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the process before the reply is read.
        const ssize_t wrote = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// One line of reply, without its newline; an error text instead when there is none.
bool readLine(int fd, std::string& line, std::string& why) {
    char buffer[4096];
    while (line.find('\n') == std::string::npos) {
        // Tested before each read, so the text can pass the limit by at most one buffer of 4096
        // bytes.
        if (line.size() > MAX_REPLY) {
            why = "reply longer than " + std::to_string(MAX_REPLY) + " bytes";
            return false;
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, REPLY_TIMEOUT_MS);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0) {
            why = "no reply within " + std::to_string(REPLY_TIMEOUT_MS / 1000) + " s";
            return false;
        }
        // A failed poll is treated as a failed recv, so both report errno below.
        const ssize_t got = polled < 0 ? -1 : ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            why = got == 0 ? "connection closed without a reply" : std::strerror(errno);
            return false;
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    // Whatever came after the first newline is dropped.
    line.resize(line.find('\n'));
    return true;
}

// The command of `argv` (PATH excluded) as the control socket takes it: its JSON object;
// null, with why in `why`, when the words are wrong.
nlohmann::json commandOf(int argc, char** argv, std::string& why) {
    // Needs at least one word, which runCtl has checked.
    const std::string command = argv[0];
    const char* argument = nullptr;
    // "list" needs a count of 1 and "add RULE" a count of 2, so a rule with blanks must be quoted
    // in the shell. `argument` is read only once the name is known.
    if (!controlCommand(command, &argument) || argc != (argument ? 2 : 1)) {
        why = USAGE;
        return nullptr;
    }
    nlohmann::json request{{"cmd", command}};
    if (command == "add")
        request["rule"] = argv[1];
    if (command == "remove") {
        try {
            request["id"] = hwskit::parseNumber(argv[1], UINT64_MAX);
        } catch (const hwskit::ParseError& error) {
            why = std::string("remove: ") + error.what() +
                  "; give the id of a rule, as list shows it";
            return nullptr;
        }
    }
    return request;
}

// Prints the reply `line` of the simulator at `path` without its "ok", or refuses it.
int printReply(const std::string& path, const std::string& line) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::parse(line, nullptr, false);
    // Text that is not JSON parses to a discarded value, which is no object and so ends here as
    // well.
    if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean())
        return refuse(path + ": not a reply: " + line.substr(0, 200));
    if (!reply["ok"].get<bool>()) {
        const auto error = reply.find("error");
        return refuse(error != reply.end() && error->is_string() ? error->get<std::string>()
                                                                 : "refused");
    }
    reply.erase("ok");
    std::printf(
        "%s\n",
        reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    // Flushing here reveals a failed write, such as on a full disk, while the exit status can
    // still show it.
    return std::fflush(stdout) == 0 ? 0 : refuse("cannot write the reply");
}

}  // namespace

int runCtl(int argc, char** argv) {
    if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
        std::printf("%s\n%s", USAGE, HELP);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0
                                                                : refuse("cannot write the help");
    }
    if (argc < 2)
        return refuse(USAGE);
    const std::string path = argv[0];
    std::string why;
    const nlohmann::json request = commandOf(argc - 1, argv + 1, why);
    if (!why.empty())
        return refuse(why);

    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return refuse(path + ": path longer than " + std::to_string(sizeof address.sun_path - 1) +
                      " bytes");
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return refuse(path + ": cannot connect: " + std::strerror(errno));
    std::string line;
    try {
        line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const std::exception& error) {
        return refuse(error.what());
    }
    // A simulator that refuses the connection answers and closes before it reads: its reply
    // is read even when the command could not be sent.
    const bool sent = writeAll(fd.get(), line);
    const int send_error = errno;
    line.clear();
    if (!readLine(fd.get(), line, why))
        return refuse(path + ": " +
                      (sent ? why : "cannot send: " + std::string(std::strerror(send_error))));
    return printReply(path, line);
}
