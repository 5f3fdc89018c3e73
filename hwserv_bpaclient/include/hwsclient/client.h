/// @file client.h
/// hwsclient::Client: the hardware server's protocol for new programs, with a deadline on every
/// call, any endpoint, answers that the caller owns and errors that explain themselves.
///
/// Include as `#include <hwsclient/client.h>`; it is the library libhwsclient (CMake
/// `hwsclient::client`, pkg-config `hwsclient`), which sends the bytes of HwServrComm's library,
/// request for request, with the same checks of every answer. C++17; it throws nothing: every
/// failure comes back as an Error.
///
/// @code
/// hwsclient::Options options;
/// options.timeout = std::chrono::seconds(2);
/// auto client = hwsclient::Client::connect(options);
/// if (!client) { std::fprintf(stderr, "%s\n", client.error().message().c_str()); return 1; }
/// auto list = client.value().bpaList();
/// if (list) use(list.value()); else report(list.error().name(), list.error().message());
/// @endcode
#ifndef HWSCLIENT_CLIENT_H
#define HWSCLIENT_CLIENT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "hwsclient/error.h"

namespace hwsclient {

/// Where to connect and how long to wait.
///
/// **Timeouts.** `std::chrono::milliseconds::max()`, or any span too long to add to the
/// monotonic clock, is no limit: the wait ends only when the server answers or goes away. A
/// timeout below 1 ms (zero or negative) is taken as 1 ms, the least wait; setTimeout() follows
/// the same rule. An error names the timeout in force (`no answer header within 1 ms`).
struct Options {
    std::string host = "localhost";  ///< a name, or an IPv4 or IPv6 literal (no brackets)
    std::uint16_t port = 8877;       ///< TCP port of the hardware server
    /// The whole of connect(): resolving a name and the TCP handshake; also the most that a
    /// call's new connection may take of the call's own timeout.
    std::chrono::milliseconds connect_timeout{5000};
    /// The whole of one call, from its start to its result, whatever the server does.
    std::chrono::milliseconds timeout{120000};
};

/// A value of type T or an Error. Test it before use: value() and error() require what ok()
/// says (a call against it ends the program).
template <class T>
class Result {
  public:
    Result(T value) noexcept(std::is_nothrow_move_constructible<T>::value)  ///< success
        : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) noexcept : v_(std::in_place_index<1>, std::move(error)) {}  ///< failure

    bool ok() const noexcept { return v_.index() == 0; }          ///< holds a value
    explicit operator bool() const noexcept { return ok(); }      ///< as ok()
    T& value() & noexcept { return *held(std::get_if<0>(&v_)); }  ///< the value (ok() only)
    const T& value() const& noexcept { return *held(std::get_if<0>(&v_)); }     ///< as value()
    T&& value() && noexcept { return std::move(*held(std::get_if<0>(&v_))); }   ///< moved out
    const Error& error() const noexcept { return *held(std::get_if<1>(&v_)); }  ///< (!ok() only)

  private:
    template <class P>
    static P* held(P* p) noexcept {
        if (p == nullptr)
            __builtin_trap();
        return p;
    }
    std::variant<T, Error> v_;
};

/// A command passed through the hardware server to one power assembly.
struct PassThru {
    std::uint32_t port = 0;     ///< the hardware server's virtual port that leads to the assembly
    std::uint8_t cage = 0;      ///< the cage; sent in the older form only
    bool data_expected = true;  ///< older form: whether the command asks for data back
    bool newer = false;         ///< the newer hardware generation's packet form
    /// Newer form: the answer comes as VK_BPA_PASSTHROUGH_RESPONSE (true) or as
    /// FSP_PASSTHROUGH_RESPONSE (false).
    bool dca = false;
    /// The command bytes: at most 65535 in the older form, 65511 in the newer.
    std::vector<std::uint8_t> command;
};

/// A power assembly's answer to a pass-through command.
struct PassThruReply {
    int status;                      ///< its status byte, 0 to 255 (its own meaning)
    std::vector<std::uint8_t> data;  ///< the data after the status byte and the skipped byte
};

/// One call as a value, for Client::pipeline(), AsyncClient and Engine: it sends what the
/// Client's method of the same name sends, byte for byte.
struct HWSCLIENT_API Request {
    /// As Client::bpaList().
    static Request bpaList();
    /// As Client::vkBpaList().
    static Request vkBpaList(std::uint32_t connection_manager);
    /// As Client::fspList().
    static Request fspList(std::uint32_t connection_manager);
    /// As Client::query(): any query (major HS_QUERY) by its three minor codes.
    static Request query(std::uint8_t request, std::uint8_t response, std::uint8_t failure,
                         std::vector<std::uint8_t> data = {});
    /// As Client::passThrough().
    static Request passThrough(PassThru command);

    bool pass_through = false;       ///< a pass-through (`command`), or a query (the rest)
    std::uint8_t minor = 0;          ///< a query's request minor code
    std::uint8_t response = 0;       ///< the minor code of its answer
    std::uint8_t failure = 0;        ///< the minor code of its failure answer
    std::vector<std::uint8_t> data;  ///< a query's request bytes, at most 65535
    PassThru command;                ///< a pass-through's command
};

/// The answer to a Request: for a query its payload, for a pass-through the power assembly's
/// status byte and the data after it.
struct Reply {
    int status = 0;                  ///< a pass-through's status byte, 0 to 255; 0 for a query
    std::vector<std::uint8_t> data;  ///< the payload, or the pass-through's data
};

/// A connection to a hardware server.
///
/// **Deadlines.** Each call ends by its timeout (Options::timeout, or setTimeout()), measured
/// on the monotonic clock from the call's start, whatever the server does: every wait (for a
/// new connection, the request's write, the answer's header and payload) lasts what is left of
/// it, to the millisecond. Past it the call fails with Errc::timed_out (1206). connect()
/// likewise ends by Options::connect_timeout.
///
/// **Never a stale answer.** Before each request the call looks at its idle connection without
/// waiting: bytes that arrived since the last answer (a late duplicate, an answer to nothing
/// that was asked) mean the stream is out of step, an end of the stream that the server went
/// away. Either way the connection is replaced, within the call's deadline, and nothing read
/// before the request was written is taken for its answer. A request is written once: a call
/// that fails after writing it never writes it again (a pass-through may not be idempotent).
///
/// **The connection after a failure.** A failure that leaves the stream in an unknown state (a
/// rejected, cut or late answer, a failed write) closes the connection; the next call connects
/// again, once, within its own deadline, before it sends. A failure answer of the hardware
/// server (its return code as Error::code()) leaves the connection as it is. The server's reset
/// of the connection is 1205, as its close is.
///
/// **Threads.** One instance serves one thread at a time; separate instances share nothing.
/// Movable, not copyable; the calls of a moved-from instance fail with 1201. The Client writes no
/// trace records: its errors are its report.
class HWSCLIENT_API Client {
  public:
    /// Resolves `options.host` (a literal needs no resolver) and connects to the first address
    /// that accepts, TCP_NODELAY set, all within `options.connect_timeout`.
    /// @return the client, or Error 1200 (name not resolved), 1201 (refused, unreachable) or
    ///   1206 (the connect timeout passed).
    static Result<Client> connect(const Options& options = {});

    Client(Client&& other) noexcept;             ///< takes over the connection of `other`
    Client& operator=(Client&& other) noexcept;  ///< closes its own, takes over `other`'s
    Client(const Client&) = delete;              ///< not copyable
    Client& operator=(const Client&) = delete;   ///< not copyable
    ~Client();                                   ///< closes the connection

    /// The global list of power assemblies (QUERY_GLOBAL_BPAS_REQUEST): the answer's payload,
    /// empty for an empty answer.
    Result<std::vector<std::uint8_t>> bpaList();
    /// The newer generation's power assemblies of one connection manager.
    Result<std::vector<std::uint8_t>> vkBpaList(std::uint32_t connection_manager);
    /// The service processors of one connection manager.
    Result<std::vector<std::uint8_t>> fspList(std::uint32_t connection_manager);
    /// Any query (major HS_QUERY) by its three minor codes, with `size` request bytes at `data`
    /// (sent from the caller's memory during the call, not kept; at most 65535).
    Result<std::vector<std::uint8_t>> query(std::uint8_t request, std::uint8_t response,
                                            std::uint8_t failure,
                                            const std::uint8_t* data = nullptr,
                                            std::size_t size = 0);
    /// As above, with the request bytes in a vector.
    Result<std::vector<std::uint8_t>> query(std::uint8_t request, std::uint8_t response,
                                            std::uint8_t failure,
                                            const std::vector<std::uint8_t>& data) {
        return query(request, response, failure, data.data(), data.size());
    }
    /// Passes `command` through to a power assembly: its status byte and data, or an Error
    /// (1202 when the answer is too short to hold the status byte).
    Result<PassThruReply> passThrough(const PassThru& command);

    /// Sends `requests` with up to `depth` (at least 1) written ahead of their answers, on one
    /// connection: their results in the order of `requests`. Each request has the Client's
    /// timeout from when it is written; answers are matched by correlator in whatever order
    /// they come. A failure of the stream fails the requests in flight on it, and the batch
    /// goes on on a new connection for those not yet written; none is written twice. With
    /// `depth` 1 the bytes on the wire are those of the single calls, one after the other.
    /// Pipelining needs a server known to accept it: see the README.
    std::vector<Result<Reply>> pipeline(const std::vector<Request>& requests, std::size_t depth);
    /// As above, the results into `results`, which a program that runs batches in a loop
    /// keeps: the buffers of the replies it holds are reused for the next batch's, so that
    /// their answers cost no allocation (a buffer keeps the capacity of the largest reply it
    /// held).
    void pipeline(const std::vector<Request>& requests, std::size_t depth,
                  std::vector<Result<Reply>>& results);

    /// The timeout of every later call, by the rule of Options (`max()` no limit, below 1 ms
    /// taken as 1 ms).
    void setTimeout(std::chrono::milliseconds timeout);
    /// The connection's socket, -1 when not connected (after a failure closed it).
    int nativeHandle() const;
    /// Ends the call or batch in progress as soon as it can, from any thread or a signal
    /// handler (async-signal-safe): its connection is shut down and closed, a call then fails
    /// with Errc::cancelled (1207), and a batch writes nothing more (the requests not yet
    /// written fail with 1207). A connect in progress ends by its own timeout first. With no
    /// call in progress it does nothing that the next call keeps.
    void interrupt() noexcept;

  private:
    struct State;
    explicit Client(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace hwsclient

#endif  // HWSCLIENT_CLIENT_H
