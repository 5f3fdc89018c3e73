/*
 * Binds a Unix stream socket, accepts connections on the caller's io_context and answers each
 * command line with one reply line. A Client alternates between reading and sending, so a command
 * is answered before the next one is parsed. The rules and counters belong to the caller and are
 * touched only while its mutex is held. A connection stays in clients_ until it leaves or the
 * server stops. Handlers refer to the ControlServer by plain pointer or reference, so it must
 * outlive them.
 */
#include "control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "control_protocol.h"

namespace {

// Control connections open at once; one more is told so and closed.
const size_t MAX_CLIENTS = 16;
// A control connection that sends no command (or reads no reply) for this long is closed, so
// that a stuck script cannot hold one of the places for ever.
const auto CLIENT_IDLE = std::chrono::seconds(5);

// Whether a process listens on the Unix socket at `path`.
bool listening(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;  // cannot tell: leave the file alone
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The constructor has already checked that the path and its closing zero fit, so this copy
    // stays within sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Only ECONNREFUSED shows that nobody listens. Any other failure, such as a missing
    // permission, counts as taken, so the file is kept. The result is settled before close, which
    // may change errno.
    const bool taken =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno != ECONNREFUSED;
    ::close(fd);
    return taken;
}

}  // namespace

// One control connection. Its handlers capture a shared pointer, so the object lives until the
// last pending operation has ended, even after clients_ has let go of it.
class ControlServer::Client : public std::enable_shared_from_this<Client> {
  public:
    // The buffer holds the longest line plus its newline: 262144 + 1 bytes. When it is full
    // without a newline, the read ends with not_found.
    Client(asio::local::stream_protocol::socket socket, ControlServer& server)
        : socket_(std::move(socket)),
          idle_(socket_.get_executor()),
          server_(server),
          input_(CONTROL_MAX_LINE + 1) {}

    // Leaves clients_ alone, so ControlServer::stop can call it while looping over that set.
    // Pending operations then end with an error. A second call does no harm.
    void stop() {
        asio::error_code ignored;
        idle_.cancel();
        socket_.close(ignored);
    }

    void readLine() {
        watch();
        // The size passed on counts the newline. Bytes read beyond it stay in input_, where the
        // next read finds them first, so several commands may arrive at once.
        asio::async_read_until(
            socket_, input_, '\n',
            [self = shared_from_this()](const asio::error_code& error, size_t size) {
                self->onLine(error, size);
            });
    }

    // Sends `line` and then reads the next command, or closes after it when `last`.
    void send(std::string line, bool last) {
        watch();
        // The write refers to this memory and does not copy it, so the text must stay unchanged
        // until the handler runs. The next command is read only after that.
        output_ = std::move(line);
        asio::async_write(socket_, asio::buffer(output_),
                          [self = shared_from_this(), last](const asio::error_code& error, size_t) {
                              if (error || last)
                                  return self->leave();
                              self->readLine();
                          });
    }

  private:
    // Closes the connection unless the read or write that begins now ends in time.
    void watch() {
        // Setting a new expiry cancels the earlier wait, whose handler then gets an error and
        // returns.
        idle_.expires_after(CLIENT_IDLE);
        idle_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (error || !self->socket_.is_open())
                return;
            self->server_.journal_.log("control: a connection idle for " +
                                       std::to_string(std::chrono::seconds(CLIENT_IDLE).count()) +
                                       " s closed");
            // Closing the socket makes the pending read or write fail, and that handler calls
            // leave, which removes the client from the set.
            self->stop();
        });
    }

    void onLine(const asio::error_code& error, size_t size) {
        // Tested before other errors because the peer is still connected and can be told. The
        // connection must then close, or the rest of the long line would be taken for a command.
        if (error == asio::error::not_found) {
            return send(controlLine({{"ok", false},
                                     {"error", "line longer than " +
                                                   std::to_string(CONTROL_MAX_LINE) + " bytes"}}),
                        true);
        }
        if (error)
            return leave();
        // For "list\n", size is 5: the line gets 4 bytes and consume drops all 5.
        std::string line(
            asio::buffers_begin(input_.data()),
            asio::buffers_begin(input_.data()) + static_cast<std::ptrdiff_t>(size - 1));
        input_.consume(size);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        nlohmann::ordered_json reply;
        // The lock covers the command alone, not the logging or the write. An exception becomes a
        // refusal instead of escaping into the io_context.
        try {
            std::lock_guard<std::mutex> lock(server_.lock_);
            reply = controlReply(line, server_.rules_, server_.counters_);
        } catch (const std::exception& failure) {
            reply = {{"ok", false}, {"error", failure.what()}};
        }
        const bool ok = reply["ok"].get<bool>();
        server_.journal_.log("control: " + line.substr(0, 200) + ": " +
                             (ok ? std::string("done") : reply["error"].get<std::string>()));
        send(controlLine(reply), false);
    }

    // The erase may drop the last reference but the calling handler's own, which keeps the object
    // alive until that handler returns.
    void leave() {
        stop();
        server_.clients_.erase(shared_from_this());
    }

    // Must be declared before idle_, which takes its executor from this socket during
    // construction.
    asio::local::stream_protocol::socket socket_;
    asio::steady_timer idle_;
    ControlServer& server_;
    asio::streambuf input_;
    std::string output_;
};

ControlServer::ControlServer(asio::io_context& io, const std::string& path, RuleBook& rules,
                             const Counters& counters, std::mutex& lock, Journal& journal)
    : path_(path),
      rules_(rules),
      counters_(counters),
      lock_(lock),
      journal_(journal),
      acceptor_(io),
      retry_(io) {
    if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path))
        throw std::runtime_error("a socket path has 1 to " +
                                 std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes");
    struct stat info {};
    // lstat looks at the link itself, so a symbolic link is refused even if it points to a socket.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode) || listening(path))
            throw std::runtime_error(S_ISSOCK(info.st_mode) ? "in use by another process"
                                                            : "exists and is no socket");
        ::unlink(path.c_str());
    }
    asio::error_code error;
    acceptor_.open(asio::local::stream_protocol(), error);
    if (!error) {
        // Only the simulator's own user may change its faults.
        const mode_t before = ::umask(0177);
        // bind creates the file with 0777 less the mask, here 0600. The mask applies to the whole
        // process, so it is put back at once.
        acceptor_.bind(asio::local::stream_protocol::endpoint(path), error);
        ::umask(before);
    }
    if (!error)
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        path_.clear();  // not ours to remove
        throw std::runtime_error(error.message());
    }
    accept();
}

ControlServer::~ControlServer() {
    stop();
    if (!path_.empty())
        ::unlink(path_.c_str());
}

void ControlServer::stop() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    for (const auto& client : clients_) client->stop();
    clients_.clear();
}

void ControlServer::accept() {
    acceptor_.async_accept([this](const asio::error_code& error,
                                  asio::local::stream_protocol::socket socket) {
        // After stop the chain of accepts ends here.
        if (!acceptor_.is_open())
            return;
        if (error) {
            // Out of descriptors, for one: wait before the next try.
            journal_.log("control: accept failed: " + error.message());
            // An immediate retry would probably fail again and spin. The timer restarts accept, so
            // this branch must return without doing so itself.
            retry_.expires_after(std::chrono::milliseconds(200));
            retry_.async_wait([this](const asio::error_code& waited) {
                if (!waited)
                    accept();
            });
            return;
        }
        {
            auto client = std::make_shared<Client>(std::move(socket), *this);
            clients_.insert(client);
            // The new client is already counted: with 16 open, the next makes 17, is told so and
            // leaves once the reply is written.
            if (clients_.size() > MAX_CLIENTS) {
                client->send(
                    controlLine({{"ok", false}, {"error", "too many control connections"}}), true);
            } else {
                client->readLine();
            }
        }
        accept();
    });
}
