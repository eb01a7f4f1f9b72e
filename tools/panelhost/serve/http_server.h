// The bench's HTTP server, on Boost.Beast: every request read whole before it is handled, within
// a deadline and byte limits for its header and its body (chunked or not), on one event loop that
// holds many sockets at once, so that idle or slow clients cannot keep a page waiting. Requests
// for another host, from another origin, or with a body that is not JSON are refused before any
// handler sees them. A handler answers at once or later from any thread, or opens an event
// stream (server-sent events) that it writes to for as long as the page listens.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace panelhost::serve {

struct HttpRequest {
    std::string method; // "GET", "POST", ...
    std::string path;   // without the query
    std::string query;  // after '?', undecoded
    std::string body;
    // The query's value for `name` (decoded), or empty.
    std::string parameter(const std::string& name) const;
};

struct HttpAnswer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// An open event stream; send() from any thread. Events wait for their reader in a queue that
// holds at most one of each `key`: a later event takes the place of an earlier one of its key
// that is still waiting, so a slow reader gets the latest of each and the queue never grows past
// the number of keys. A stream whose reader has gone, or has taken nothing for a while, is
// closed: send() then says false.
class EventStream {
public:
    virtual ~EventStream() = default;
    virtual bool send(const std::string& key, const std::string& event,
                      const std::string& data) = 0;
    virtual bool open() const = 0;
};

// One request being answered: exactly one of answer() or openStream(), from any thread.
class HttpExchange {
public:
    virtual ~HttpExchange() = default;
    virtual const HttpRequest& request() const = 0;
    virtual void answer(HttpAnswer answer) = 0;
    virtual std::shared_ptr<EventStream> openStream() = 0;
};

using HttpHandler = std::function<void(const std::shared_ptr<HttpExchange>&)>;

struct HttpLimits {
    size_t headerBytes = 16 * 1024;        // request line and header fields together
    size_t bodyBytes = 256 * 1024;         // the body, as sent or after taking the chunks apart
    std::chrono::seconds readDeadline{10}; // to read one whole request, or write one answer
    // Event streams included. Beyond, one goes to make room: the oldest still sending a request,
    // else the stream whose reader has taken nothing for longest, else the oldest stream.
    size_t connections = 512;
    size_t streamLagBytes = 1 << 20;      // an event stream with more waiting is closed
    std::chrono::seconds streamStall{30}; // an event stream whose reader takes nothing so long
    int streamSendBuffer = 64 * 1024;     // the socket's own buffer for an event stream, bytes
    int threads = 2;                      // of the event loop; handlers must not block
};

// A line for the terminal: why the server closed event streams.
using HttpNotice = std::function<void(const std::string&)>;

class HttpServer {
public:
    HttpServer(HttpLimits limits, HttpHandler handler, HttpNotice notice = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds `address`:`port` (0: a free port); returns the port. Throws std::runtime_error
    // saying why it cannot.
    int bind(const std::string& address, int port);
    // Serves until stop().
    void run();
    // From any thread.
    void stop();

    struct Impl; // the connections' side

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace panelhost::serve
