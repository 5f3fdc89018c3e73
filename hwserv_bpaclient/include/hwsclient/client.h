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
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#ifndef HWSCLIENT_API
/// Marks what the shared library exports; everything else in it is hidden.
#define HWSCLIENT_API __attribute__((visibility("default")))
#endif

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

/// The library's own error codes, beside the hardware server's return codes (hs_constants.h),
/// which Error::code() passes through unchanged. They come from the library's list in
/// hs_codes.def, which HwServrComm's HwsResultCode shares: `no_hostname` (1200, the host name
/// could not be resolved), `no_connection` (1201, the connection could not be made),
/// `bad_response` (1202, the answer was rejected or unreadable), `no_buffer` (1203, memory could
/// not be allocated), `write_failed` (1204, the request could not be written),
/// `connection_closed` (1205, the server closed or reset the connection), `timed_out` (1206,
/// the call's deadline passed) and `cancelled` (1207, AsyncClient::cancel() or the client's end
/// ended the call).
enum class Errc : int {
/// @cond
#define HWS_RESULT_CODE(name, value, errc, meaning) errc = value,
#include "hs_codes.def"
    /// @endcond
};

/// The category of Error's codes: the library's 1200 to 1207 and the hardware server's return
/// codes. Its message() names the code and says what it means.
HWSCLIENT_API const std::error_category& category() noexcept;

/// An std::error_code for `code` in the library's category.
inline std::error_code make_error_code(Errc code) noexcept {
    return {static_cast<int>(code), category()};
}

/// The name of a code of the library or of the hardware server ("HWS_RC_TIMED_OUT",
/// "HS_BAD_VPORT"), or "UNKNOWN" for any other value. Never null.
HWSCLIENT_API const char* codeName(int code) noexcept;

/// A field of an answer's 30-byte header, as the checks of every answer name them; they look
/// at them in this order (`none` aside) and report the first that fails.
enum class Field : int {
    none = 0,        ///< no header field: the error is not a rejected header
    mark,            ///< bytes 0-3, the begin-of-packet mark HS_BOP
    major,           ///< byte 4, the request's major code
    port,            ///< bytes 8-11, the request's virtual port
    cage,            ///< byte 12, the request's cage
    correlator,      ///< bytes 14-28, the request's correlator
    minor,           ///< byte 5, the response's or the failure answer's minor code
    failure_length,  ///< bytes 6-7 of a failure answer, which announce its 4-byte return code
};

/// The field's name as messages and tools write it ("mark", "failure_length"; "none").
HWSCLIENT_API const char* fieldName(Field field) noexcept;

/// Which header field an answer got wrong, the value it held and the value the request called
/// for. Numbers as the header holds them: the mark's four bytes with byte 0 lowest (expected
/// HS_BOP), the major, the virtual port, the cage, the minor (expected: the response's minor;
/// the message names the failure answer's too), or a failure answer's announced length
/// (expected 4). The correlator's 15 compared bytes are in the two arrays instead, its numbers
/// 0.
struct Rejection {
    Field field = Field::none;                  ///< Field::none: the error is not a rejected header
    std::uint32_t received = 0;                 ///< the field's value in the answer
    std::uint32_t expected = 0;                 ///< the value the request called for
    std::uint8_t received_correlator[15] = {};  ///< Field::correlator: the answer's bytes 14-28
    std::uint8_t expected_correlator[15] = {};  ///< Field::correlator: the request's
};

/// The request of a failed call that an answer answered: a rejected answer, or a failure answer
/// of the hardware server.
struct SentRequest {
    /// The Client's method: "bpaList", "vkBpaList", "fspList", "query" or "passThrough"; empty
    /// (never null) for an error that is not about an answer (connect, write, timeout, close).
    const char* method = "";
    std::uint32_t port = 0;  ///< its virtual port (0 for queries)
    std::uint8_t minor = 0;  ///< its minor code
};

/// What went wrong in one call: a code and one line that says what happened, with the values
/// involved, e.g. `connect to 127.0.0.1:9000: Connection refused` or
/// `no answer header within 250 ms`. An error about an answer names the request it answered
/// and has its facts at hand: `answer rejected: virtual port 0x77 is not the request's 0x0
/// (request: bpaList, virtual port 0x0, minor 0x1a)` has rejection() {Field::port, 0x77, 0} and
/// request() {"bpaList", 0, 0x1a}.
///
/// The facts are the error's data, and its message is written from them when the library makes
/// it; nothing reads them back from a text. Every copy shares them. An Error made with a
/// message of the caller's own has none, whatever its text says.
class HWSCLIENT_API Error {
  public:
    /// An error with `code` and `message` (kept as far as memory allows), without facts.
    Error(int code, std::string message) noexcept;
    /// 1200 to 1207 (Errc), or the hardware server's return code from a failure answer: its
    /// unsigned 32-bit value as an `int`, so those above 0x7FFFFFFF are negative, and the
    /// message shows that value with its 32-bit form (`HS_BAD_INPUT_PARM (-65536,
    /// 0xffff0000)`).
    int code() const noexcept { return code_; }
    /// The code's name, as codeName() gives it.
    const char* name() const noexcept { return codeName(code_); }
    /// One line, without a newline.
    const std::string& message() const noexcept;
    /// The code in the library's category(), for std::system_error and Asio-style callers.
    std::error_code errorCode() const noexcept { return {code_, category()}; }
    /// For a rejected answer header (1202): the field, the value received and the value
    /// expected. Field::none for every other error.
    Rejection rejection() const noexcept;
    /// For an error about an answer (a rejection, 1202, or a failure answer): the request it
    /// answered. An empty method for every other error.
    SentRequest request() const noexcept;

  private:
    // The facts of an error about an answer, behind a pointer: they may grow without a change
    // of Error's layout. Made and read inside the library alone (ErrorFacts).
    struct Facts;
    friend struct ErrorFacts;
    int code_;
    std::string message_;
    std::shared_ptr<const Facts> facts_;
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

namespace std {
/// Errc converts to std::error_code.
template <>
struct is_error_code_enum<hwsclient::Errc> : true_type {};
}  // namespace std

#endif  // HWSCLIENT_CLIENT_H
