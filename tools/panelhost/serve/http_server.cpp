#include "serve/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace panelhost::serve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string errorJson(const std::string& message) {
    std::string escaped;
    for (const char c : message) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return "{\"error\":\"" + escaped + "\"}";
}

// A media type's name, without its parameters and the spaces around it, in lower case: media
// types are compared without regard to case.
std::string mediaType(std::string_view field) {
    std::string_view name = field.substr(0, field.find(';'));
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) {
        name.remove_prefix(1);
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
        name.remove_suffix(1);
    }
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

int64_t nowTicks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

std::string HttpRequest::parameter(const std::string& name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('&'), rest.size());
        const std::string_view pair = rest.substr(0, end);
        const size_t equals = pair.find('=');
        if (decoded(pair.substr(0, equals)) == name) {
            return equals == std::string_view::npos ? "" : decoded(pair.substr(equals + 1));
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return "";
}

class Session;

struct HttpServer::Impl {
    HttpLimits limits;
    HttpHandler handler;
    HttpNotice notice;
    net::io_context io;
    tcp::acceptor acceptor{io};
    net::steady_timer acceptAgain{io};
    std::set<std::string> hosts; // Host values taken, and Origins as "http://" + one of them
    std::string primaryHost;
    std::mutex sessionsMutex;
    std::list<std::weak_ptr<Session>> sessions; // oldest first

    // Streams closed by the server, by why, told to the terminal at most every few seconds: a
    // crowd of streams that never read would otherwise fill it.
    std::mutex closedMutex;
    std::map<std::string, size_t> closedStreams;
    std::chrono::steady_clock::time_point closedTold{};

    Impl(HttpLimits l, HttpHandler h, HttpNotice n)
        : limits(l), handler(std::move(h)), notice(std::move(n)) {}
    void accept();
    void admit(const std::shared_ptr<Session>& session);
    void streamClosed(const std::string& why);
    void tellClosedStreams();
};

void HttpServer::Impl::streamClosed(const std::string& why) {
    std::lock_guard lock(closedMutex);
    ++closedStreams[why];
    if (std::chrono::steady_clock::now() - closedTold >= std::chrono::seconds(5)) {
        tellClosedStreams();
    }
}

void HttpServer::Impl::tellClosedStreams() {
    for (const auto& [why, count] : closedStreams) {
        if (notice) {
            notice(count == 1 ? "closed an event stream: " + why
                              : "closed " + std::to_string(count) + " event streams: " + why);
        }
    }
    closedStreams.clear();
    closedTold = std::chrono::steady_clock::now();
}

// One connection: reads requests one after another, each whole and within the limits, and
// writes each answer before reading the next; or, once a stream is opened, writes its events.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, HttpServer::Impl& server)
        : stream_(std::move(socket)), server_(server) {}

    void start() { read(); }
    bool reading() const { return reading_; }
    bool streaming() const { return streaming_; }
    // Since when the stream's reader has had a write waiting on it; 0 when none is waiting.
    int64_t stalledSince() const { return writeBegan_; }
    void close() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->stream_.socket().close(ignored);
        });
    }

    // From any thread: the answer to the request being handled.
    void answer(HttpAnswer answer, bool keepAlive) {
        net::post(stream_.get_executor(),
                  [self = shared_from_this(), answer = std::move(answer), keepAlive]() mutable {
                      self->write(std::move(answer), keepAlive);
                  });
    }

    // From any thread: the answer's header for an event stream, then its events as they come.
    void startStream() {
        streaming_ = true;
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            // What the kernel holds for a reader that does not read stays small too.
            beast::error_code ignored;
            self->stream_.socket().set_option(
                net::socket_base::send_buffer_size(self->server_.limits.streamSendBuffer), ignored);
        });
        queueEvent("", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                       "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    }
    // From any thread: an event for the stream, in place of a waiting one of the same key.
    bool queueEvent(const std::string& key, std::string text) {
        std::lock_guard lock(streamMutex_);
        if (closed_) {
            return false;
        }
        const auto same = std::find_if(waiting_.begin(), waiting_.end(),
                                       [&](const auto& one) { return one.first == key; });
        waitingBytes_ += text.size();
        if (same != waiting_.end()) {
            waitingBytes_ -= same->second.size();
            same->second = std::move(text);
        } else {
            waiting_.emplace_back(key, std::move(text));
        }
        if (waitingBytes_ > server_.limits.streamLagBytes) {
            closeStream("more than " + std::to_string(server_.limits.streamLagBytes >> 10) +
                        " KiB of events waited for the reader");
            return false;
        }
        if (!writing_) {
            writing_ = true;
            net::post(stream_.get_executor(),
                      [self = shared_from_this()] { self->writeWaiting(); });
        }
        return true;
    }
    bool streamOpen() const { return !closed_; }
    // From any thread: the stream is closed, and the server says why; a reader that is reading
    // is told why too, in a last event.
    void endStream(const std::string& why) {
        std::lock_guard lock(streamMutex_);
        if (closed_) {
            return;
        }
        closeStream(why);
        if (!writing_) {
            writing_ = true;
            waiting_.emplace_back("", "event: closed\ndata: " + jsonText(why) + "\n\n");
            net::post(stream_.get_executor(), [self = shared_from_this()] { self->writeLast(); });
        }
    }

private:
    void read() {
        reading_ = true;
        head_ = false;
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(server_.limits.headerBytes));
        parser_->body_limit(server_.limits.bodyBytes);
        stream_.expires_after(server_.limits.readDeadline);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::onRead, shared_from_this()));
    }

    void refuse(int status, const std::string& why) {
        HttpAnswer answer;
        answer.status = status;
        answer.body = errorJson(why);
        write(std::move(answer), false);
    }

    void onRead(beast::error_code error, size_t) {
        reading_ = false;
        if (error == http::error::body_limit) {
            return refuse(413, "the body is larger than " +
                                   std::to_string(server_.limits.bodyBytes / 1024) + " KiB");
        }
        if (error == http::error::header_limit || error == http::error::buffer_overflow) {
            return refuse(431, "the request's header is larger than " +
                                   std::to_string(server_.limits.headerBytes / 1024) + " KiB");
        }
        if (error == beast::error::timeout) {
            return close(); // the stream has closed the socket already
        }
        if (error == http::error::end_of_stream || error == net::error::eof ||
            error == net::error::connection_reset || error == net::error::operation_aborted) {
            return close();
        }
        if (error) {
            return refuse(400, "the request cannot be understood");
        }
        const auto& message = parser_->get();
        if (const auto why = refusal(message)) {
            return refuse(why->first, why->second);
        }
        HttpRequest request;
        request.method = std::string(message.method_string());
        const std::string_view target(message.target().data(), message.target().size());
        const size_t question = target.find('?');
        request.path = std::string(target.substr(0, question));
        if (question != std::string_view::npos) {
            request.query = std::string(target.substr(question + 1));
        }
        request.body = message.body();
        keepAlive_ = message.keep_alive();
        head_ = message.method() == http::verb::head;
        auto exchange = std::make_shared<Exchange>(shared_from_this(), std::move(request));
        try {
            server_.handler(exchange);
        } catch (const std::exception&) {
            exchange->answer(
                {400, "application/json", errorJson("the request cannot be understood"), {}});
        }
    }

    // Why a well-formed request is still refused: another host's name (a page of another site
    // that had its name point here), a page of another origin, a body that is not JSON.
    std::optional<std::pair<int, std::string>>
    refusal(const http::request<http::string_body>& message) const {
        const std::string host(message[http::field::host]);
        if (!server_.hosts.contains(host)) {
            return std::pair<int, std::string>{421, "this bench answers to " + server_.primaryHost +
                                                        ", not to the host '" +
                                                        host.substr(0, 100) + "'"};
        }
        if (const auto origin = message.find(http::field::origin); origin != message.end()) {
            const std::string value(origin->value());
            if (!value.starts_with("http://") || !server_.hosts.contains(value.substr(7))) {
                return std::pair<int, std::string>{403, "requests from other origins (" +
                                                            value.substr(0, 100) + ") are refused"};
            }
        }
        if (message.method() != http::verb::get && message.method() != http::verb::head) {
            const auto type = message[http::field::content_type];
            if (mediaType({type.data(), type.size()}) != "application/json") {
                return std::pair<int, std::string>{415,
                                                   "the body must be sent as application/json"};
            }
        }
        return std::nullopt;
    }

    void write(HttpAnswer answer, bool keepAlive) {
        auto response = std::make_shared<http::response<http::string_body>>();
        response->result(static_cast<unsigned>(answer.status));
        response->version(11);
        response->set(http::field::content_type, answer.contentType);
        response->set(http::field::cache_control, "no-store");
        for (const auto& [name, value] : answer.headers) {
            response->set(name, value);
        }
        response->body() = std::move(answer.body);
        response->keep_alive(keepAlive);
        response->prepare_payload();
        if (head_) {
            // The answer's header alone, with the length its body would have.
            response->body().clear();
        }
        stream_.expires_after(server_.limits.readDeadline);
        http::async_write(
            stream_, *response,
            [self = shared_from_this(), response, keepAlive](beast::error_code error, size_t) {
                if (error) {
                    beast::error_code ignored;
                    self->stream_.socket().close(ignored);
                    return;
                }
                if (!keepAlive) {
                    self->linger();
                    return;
                }
                self->read();
            });
    }

    // After the last answer: the client is told no more will come, and what it still sends is
    // read and dropped for a moment, so that closing does not reset the connection before the
    // client has read the answer (a refused body is usually still on its way).
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::seconds(2));
        drain();
    }
    void drain() {
        scratch_.resize(4096);
        stream_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code error, size_t) {
                                    if (error) {
                                        beast::error_code ignored;
                                        self->stream_.socket().close(ignored);
                                        return;
                                    }
                                    self->drain();
                                });
    }

    static std::string jsonText(const std::string& why) {
        return "{\"reason\":" + errorJson(why).substr(9);
    }

    // Under streamMutex_: no more events; the server's notice says why.
    void closeStream(const std::string& why) {
        closed_ = true;
        waitingBytes_ = 0;
        waiting_.clear();
        server_.streamClosed(why);
        if (writing_) {
            close(); // the write under way ends with the socket
        }
    }

    // On the strand: every event waiting, in one write; then whatever came meanwhile. A write the
    // reader takes nothing of for the stall limit ends the stream.
    void writeWaiting() {
        {
            std::lock_guard lock(streamMutex_);
            if (closed_ || waiting_.empty()) {
                writing_ = false;
                writeBegan_ = 0;
                return;
            }
            written_.clear();
            for (const auto& [key, text] : waiting_) {
                written_ += text;
            }
            waiting_.clear();
            waitingBytes_ = 0;
            writeBegan_ = nowTicks();
        }
        stream_.expires_after(server_.limits.streamStall);
        net::async_write(
            stream_, net::buffer(written_),
            [self = shared_from_this()](beast::error_code error, size_t) {
                if (error) {
                    std::lock_guard lock(self->streamMutex_);
                    if (!self->closed_) {
                        self->closeStream(
                            error == beast::error::timeout
                                ? "the reader took nothing for " +
                                      std::to_string(self->server_.limits.streamStall.count()) +
                                      " s"
                                : "the reader went away");
                    }
                    self->writing_ = false;
                    self->writeBegan_ = 0;
                    beast::error_code ignored;
                    self->stream_.socket().close(ignored);
                    return;
                }
                self->writeWaiting();
            });
        // A stream's reader sends nothing more; its closing the socket ends the stream.
        if (!watching_) {
            watching_ = true;
            watch();
        }
    }

    // On the strand: waits for the reader to close its end. A wait may end with nothing to read
    // (the event loop can report the request's own arrival late): then it waits again.
    void watch() {
        stream_.socket().async_wait(tcp::socket::wait_read,
                                    [self = shared_from_this()](beast::error_code error) {
                                        if (error == net::error::operation_aborted) {
                                            return;
                                        }
                                        char byte = 0;
                                        if (!error &&
                                            ::recv(self->stream_.socket().native_handle(), &byte, 1,
                                                   MSG_PEEK | MSG_DONTWAIT) < 0 &&
                                            (errno == EAGAIN || errno == EWOULDBLOCK)) {
                                            return self->watch();
                                        }
                                        std::lock_guard lock(self->streamMutex_);
                                        self->closed_ = true;
                                        self->waiting_.clear();
                                        beast::error_code ignored;
                                        self->stream_.socket().close(ignored);
                                    });
    }

    // On the strand: the stream's last event, for a reader that reads, then the end.
    void writeLast() {
        {
            std::lock_guard lock(streamMutex_);
            written_.clear();
            for (const auto& [key, text] : waiting_) {
                written_ += text;
            }
            waiting_.clear();
        }
        stream_.expires_after(std::chrono::seconds(2));
        net::async_write(stream_, net::buffer(written_),
                         [self = shared_from_this()](beast::error_code, size_t) {
                             beast::error_code ignored;
                             self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                             self->stream_.socket().close(ignored);
                         });
    }

    class Exchange : public HttpExchange,
                     public EventStream,
                     public std::enable_shared_from_this<Exchange> {
    public:
        Exchange(std::shared_ptr<Session> session, HttpRequest request)
            : session_(std::move(session)), request_(std::move(request)) {}
        const HttpRequest& request() const override { return request_; }
        void answer(HttpAnswer answer) override {
            if (!done_.exchange(true)) {
                session_->answer(std::move(answer), session_->keepAlive_);
            }
        }
        std::shared_ptr<EventStream> openStream() override {
            if (done_.exchange(true)) {
                return nullptr;
            }
            session_->startStream();
            return shared_from_this();
        }
        bool send(const std::string& key, const std::string& event,
                  const std::string& data) override {
            return session_->queueEvent(key, "event: " + event + "\ndata: " + data + "\n\n");
        }
        bool open() const override { return session_->streamOpen(); }

    private:
        std::shared_ptr<Session> session_;
        HttpRequest request_;
        std::atomic<bool> done_{false};
    };

    beast::tcp_stream stream_;
    HttpServer::Impl& server_;
    beast::flat_buffer buffer_{64 * 1024};
    std::vector<char> scratch_; // what a closing client still sends, dropped
    std::optional<http::request_parser<http::string_body>> parser_;
    std::atomic<bool> reading_{false};
    bool keepAlive_ = false;
    bool head_ = false; // the request being answered asked for the header alone
    bool watching_ = false;

    // The event stream's side. Under streamMutex_: the events waiting, at most one of a key, and
    // whether a write is under way (or posted); written_ is the strand's, the text being written.
    std::atomic<bool> streaming_{false};
    std::mutex streamMutex_;
    std::vector<std::pair<std::string, std::string>> waiting_;
    size_t waitingBytes_ = 0;
    bool writing_ = false;
    std::string written_;
    std::atomic<int64_t> writeBegan_{0};
    std::atomic<bool> closed_{false};
};

void HttpServer::Impl::admit(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(sessionsMutex);
    sessions.remove_if([](const std::weak_ptr<Session>& one) { return one.expired(); });
    if (sessions.size() >= limits.connections) {
        // Room is made by the oldest connection still sending its request: a crowd of idle
        // sockets costs itself its place, never a page's. Else by the stream whose reader has
        // taken nothing for longest, else by the oldest stream: streams count like any other.
        auto victim = sessions.end();
        int64_t stalledSince = 0;
        for (auto one = sessions.begin(); one != sessions.end(); ++one) {
            const auto other = one->lock();
            if (!other) {
                continue;
            }
            if (other->reading()) {
                victim = one;
                break;
            }
            if (other->streaming()) {
                const int64_t since = other->stalledSince();
                if (victim == sessions.end() ||
                    (since != 0 && (stalledSince == 0 || since < stalledSince))) {
                    victim = one;
                    stalledSince = since;
                }
            }
        }
        if (victim != sessions.end()) {
            if (const auto other = victim->lock(); other->reading()) {
                other->close();
            } else {
                other->endStream("the server was at its " + std::to_string(limits.connections) +
                                 " connections, and this stream made room for a new one");
            }
            sessions.erase(victim);
        }
    }
    sessions.push_back(session);
}

void HttpServer::Impl::accept() {
    acceptor.async_accept(net::make_strand(io),
                          [this](beast::error_code error, tcp::socket socket) {
                              if (error == net::error::operation_aborted) {
                                  return;
                              }
                              if (error) {
                                  // Out of descriptors, most likely: try again in a moment, not in
                                  // a busy loop.
                                  acceptAgain.expires_after(std::chrono::milliseconds(100));
                                  acceptAgain.async_wait([this](beast::error_code waited) {
                                      if (!waited) {
                                          accept();
                                      }
                                  });
                                  return;
                              }
                              auto session = std::make_shared<Session>(std::move(socket), *this);
                              admit(session);
                              session->start();
                              accept();
                          });
}

HttpServer::HttpServer(HttpLimits limits, HttpHandler handler, HttpNotice notice)
    : impl_(std::make_unique<Impl>(limits, std::move(handler), std::move(notice))) {}

HttpServer::~HttpServer() {
    stop();
}

int HttpServer::bind(const std::string& address, int port) {
    beast::error_code error;
    const auto ip = net::ip::make_address(address, error);
    if (error) {
        throw std::runtime_error("'" + address + "' is no IP address");
    }
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        // A restart may take the port from TIME_WAIT; never shared with a live listener.
        acceptor.set_option(net::socket_base::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(net::socket_base::max_listen_connections, error);
    }
    if (error) {
        beast::error_code ignored;
        acceptor.close(ignored);
        throw std::runtime_error(error.message());
    }
    const int bound = acceptor.local_endpoint().port();
    const std::string suffix = ":" + std::to_string(bound);
    impl_->primaryHost = "127.0.0.1" + suffix;
    impl_->hosts = {"127.0.0.1" + suffix, "localhost" + suffix,
                    (ip.is_v6() ? "[" + address + "]" : address) + suffix};
    return bound;
}

void HttpServer::run() {
    impl_->accept();
    std::vector<std::thread> threads;
    for (int i = 1; i < impl_->limits.threads; ++i) {
        threads.emplace_back([this] { impl_->io.run(); });
    }
    impl_->io.run();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void HttpServer::stop() {
    impl_->io.stop();
    std::lock_guard lock(impl_->closedMutex);
    impl_->tellClosedStreams();
}

} // namespace panelhost::serve
