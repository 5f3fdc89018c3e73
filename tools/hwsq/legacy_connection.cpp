// The legacy face: an instance of HwServrComm per connection, its answers copied out.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "HwServrComm.h"
#include "connections.h"

namespace hwsq {

namespace {

Answer payloadAnswer(HwServrComm& comm, int rc, const unsigned char* result) {
    Answer answer;
    answer.rc = rc;
    answer.completed = rc == 0;
    if (answer.completed)
        answer.length = comm.getPayloadLength();
    if (answer.completed && result != nullptr)
        answer.bytes.assign(result, result + comm.getPayloadLength());
    return answer;
}

// The socket descriptors that the process holds.
std::set<int> sockets() {
    std::set<int> found;
    DIR* const listing = opendir("/proc/self/fd");
    if (listing == nullptr)
        return found;
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        struct stat info {};
        if (entry->d_name[0] != '.' && *end == 0 && fstat(static_cast<int>(fd), &info) == 0 &&
            S_ISSOCK(info.st_mode))
            found.insert(static_cast<int>(fd));
    }
    closedir(listing);
    return found;
}

class LegacyConnection final : public Connection {
  public:
    // Connects to localhost:8877 or throws the library's code. The instance keeps its
    // socket to itself; hwsq finds it as the one socket that the construction opened, to shut
    // it down when a call has to end before the library's budget does.
    static std::unique_ptr<LegacyConnection> connect() {
        const std::set<int> before = sockets();
        auto connection = std::make_unique<LegacyConnection>();
        for (const int fd : sockets())
            if (before.count(fd) == 0)
                connection->fd_ = fd;
        return connection;
    }

    Answer bpaList() override {
        int rc = 0;
        unsigned char* list = comm_.retriveBpaList(&rc);
        return payloadAnswer(comm_, rc, list);
    }
    Answer vkBpaList(uint32_t manager) override {
        int rc = 0;
        unsigned char* list = comm_.retriveBpaList_VK(&rc, manager);
        return payloadAnswer(comm_, rc, list);
    }
    Answer fspList(uint32_t manager) override {
        int rc = 0;
        unsigned char* list = comm_.retriveFspList(&rc, manager);
        return payloadAnswer(comm_, rc, list);
    }
    Answer query(const QueryCodes& q, const Bytes& payload) override {
        Bytes request = payload;
        int rc = 0;
        unsigned char* answer =
            comm_.retriveHSQuery(&rc, q.request, q.response, q.failure, request.data(),
                                 static_cast<unsigned short>(request.size()));
        return payloadAnswer(comm_, rc, answer);
    }
    Answer passThrough(const PassThruCommand& c) override {
        Bytes command = c.command;
        Answer answer;
        unsigned char* result = comm_.retriveBpaPassThruCmd(
            &answer.rc, c.port, c.cage, c.data_expected, command.data(),
            static_cast<unsigned short>(command.size()), c.newer, c.dca);
        answer.completed = result != nullptr;
        answer.status = answer.completed;
        if (answer.completed) {
            answer.length = comm_.getPayloadLength();
            answer.bytes.assign(result,
                                result + (*answer.length - hws::passThroughDataAt(c.newer)));
        }
        return answer;
    }
    // An instance never reconnects; ConnectionKeeper replaces it after a lost connection.
    bool closed() const override { return false; }
    int descriptor() const override { return fd_; }

  private:
    HwServrComm comm_;
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<Connection> connectLegacy() {
    return LegacyConnection::connect();
}

}  // namespace hwsq
