#include "serve/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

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
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::set<std::string> hosts; // Host values taken, and Origins as "http://" + one of them
    std::string primaryHost;
    std::mutex sessionsMutex;
    std::list<std::weak_ptr<Session>> sessions; // oldest first

    Impl(HttpLimits l, HttpHandler h) : limits(l), handler(std::move(h)) {}
    void accept();
    void admit(const std::shared_ptr<Session>& session);
};

// One connection: reads requests one after another, each whole and within the limits, and
// writes each answer before reading the next; or, once a stream is opened, writes its events.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, HttpServer::Impl& server)
        : stream_(std::move(socket)), server_(server) {}

    void start() { read(); }
    bool reading() const { return reading_; }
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
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            self->queue("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
        });
    }
    bool queueEvent(std::string text) {
        if (closed_) {
            return false;
        }
        if (queuedBytes_.fetch_add(text.size()) + text.size() > server_.limits.streamLagBytes) {
            close();
            closed_ = true;
            return false;
        }
        net::post(stream_.get_executor(),
                  [self = shared_from_this(), text = std::move(text)]() mutable {
                      self->queue(std::move(text));
                  });
        return true;
    }
    bool streamOpen() const { return !closed_; }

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
            const std::string type(message[http::field::content_type]);
            if (type.substr(0, type.find(';')) != "application/json") {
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

    void queue(std::string text) {
        pending_.push_back(std::move(text));
        if (pending_.size() == 1) {
            writeNext();
        }
    }
    void writeNext() {
        stream_.expires_never();
        net::async_write(stream_, net::buffer(pending_.front()),
                         [self = shared_from_this()](beast::error_code error, size_t) {
                             self->queuedBytes_ -= self->pending_.front().size();
                             self->pending_.pop_front();
                             if (error) {
                                 self->closed_ = true;
                                 self->pending_.clear();
                                 beast::error_code ignored;
                                 self->stream_.socket().close(ignored);
                                 return;
                             }
                             if (!self->pending_.empty()) {
                                 self->writeNext();
                             }
                         });
        // A stream's reader sends nothing more; its closing the socket ends the stream.
        if (!watching_) {
            watching_ = true;
            stream_.socket().async_wait(tcp::socket::wait_read,
                                        [self = shared_from_this()](beast::error_code) {
                                            self->closed_ = true;
                                            beast::error_code ignored;
                                            self->stream_.socket().close(ignored);
                                        });
        }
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
        bool send(const std::string& event, const std::string& data) override {
            return session_->queueEvent("event: " + event + "\ndata: " + data + "\n\n");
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
    std::array<char, 16384> scratch_{};
    std::optional<http::request_parser<http::string_body>> parser_;
    std::atomic<bool> reading_{false};
    bool keepAlive_ = false;
    bool head_ = false; // the request being answered asked for the header alone
    bool watching_ = false;
    std::deque<std::string> pending_;
    std::atomic<size_t> queuedBytes_{0};
    std::atomic<bool> closed_{false};
};

void HttpServer::Impl::admit(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(sessionsMutex);
    sessions.remove_if([](const std::weak_ptr<Session>& one) { return one.expired(); });
    if (sessions.size() >= limits.connections) {
        // The oldest connection still sending its request makes room: a crowd of idle sockets
        // costs itself its place, never a page's.
        for (auto one = sessions.begin(); one != sessions.end(); ++one) {
            if (auto other = one->lock(); other && other->reading()) {
                other->close();
                sessions.erase(one);
                break;
            }
        }
    }
    sessions.push_back(session);
}

void HttpServer::Impl::accept() {
    acceptor.async_accept(
        net::make_strand(io), [this](beast::error_code error, tcp::socket socket) {
            if (error == net::error::operation_aborted) {
                return;
            }
            if (!error) {
                auto session = std::make_shared<Session>(std::move(socket), *this);
                admit(session);
                session->start();
            }
            accept();
        });
}

HttpServer::HttpServer(HttpLimits limits, HttpHandler handler)
    : impl_(std::make_unique<Impl>(limits, std::move(handler))) {}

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
}

} // namespace panelhost::serve
