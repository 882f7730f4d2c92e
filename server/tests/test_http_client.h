/*
 * Every request goes through Client's private send: it opens a TCP socket, writes the head and the
 * body, and hands the socket to readAnswer, which collects bytes until the server closes and then
 * parses them into a Response. Socket failures come back as text in a Result, so a caller tests
 * the Result before using the Response in it. Between requests the client keeps only its settings:
 * host, port, local address and timeout.
 */
#pragma once

// A small blocking HTTP/1.1 client for the server's tests and benchmarks: one connection per request (closed by
// the server after its answer), bodies given whole, as a multipart form, or produced piece by piece.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testhttp {

struct FormPart {
    std::string name;
    std::string content;
    // Left empty, this and contentType drop their part header, as a plain text field such as a
    // date needs.
    std::string fileName;
    std::string contentType;
};
using FormParts = std::vector<FormPart>;

struct Response {
    int status = -1;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Names match whatever their letter case, so "retry-after" finds "Retry-After". The first
    // match wins, and an absent header gives the same empty string as one without a value.
    std::string header(const std::string &name) const
    {
        for (const auto &[key, value] : headers) {
            if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                }))
                return value;
        }
        return {};
    }
};

// The answer, or why there is none.
class Result {
public:
    Result() = default;
    explicit Result(std::string error) : m_error(std::move(error)) {}
    explicit Result(Response response) : m_response(std::move(response)) {}
    explicit operator bool() const { return m_response.has_value(); }
    // Test the Result as a bool first: with no response held, dereferencing the empty optional is
    // undefined.
    const Response *operator->() const { return &*m_response; }
    const Response &operator*() const { return *m_response; }
    const std::string &error() const { return m_error; }

private:
    std::optional<Response> m_response;
    std::string m_error;
};

// Fills `piece` with the next bytes of a body; false when the body is complete.
using BodyProducer = std::function<bool(std::string &piece)>;

class Client {
public:
    Client(std::string host, int port) : m_host(std::move(host)), m_port(port) {}

    // The limit applies to each wait for the socket, not to the whole request: it starts again
    // after every piece sent or received.
    void setTimeout(std::chrono::seconds timeout) { m_timeout = timeout; }
    // Connects from this local address.
    void setLocalAddress(std::string address) { m_local = std::move(address); }

    Result get(const std::string &path) const { return send("GET", path, {}, "", nullptr, 0); }
    Result post(const std::string &path, const std::string &body, const std::string &contentType) const
    {
        return send("POST", path, body, contentType, nullptr, body.size());
    }
    // Joins the parts into one body in memory. A part "date" of "20240301" becomes a delimiter
    // line, its Content-Disposition line, an empty line and the value. Nothing is escaped, so no
    // content may contain the boundary.
    Result post(const std::string &path, const FormParts &parts) const
    {
        std::string body;
        for (const FormPart &part : parts) {
            body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
            if (!part.fileName.empty())
                body += "; filename=\"" + part.fileName + "\"";
            body += "\r\n";
            if (!part.contentType.empty())
                body += "Content-Type: " + part.contentType + "\r\n";
            body += "\r\n" + part.content + "\r\n";
        }
        body += "--" + kBoundary + "--\r\n";
        return post(path, body, formType());
    }
    // A body of `length` bytes produced piece by piece.
    Result post(const std::string &path, std::uint64_t length, const BodyProducer &producer,
                const std::string &contentType) const
    {
        // `length` goes out as Content-Length before the first piece exists, so the producer has
        // to deliver exactly that many bytes.
        return send("POST", path, {}, contentType, &producer, length);
    }

    static std::string formType() { return "multipart/form-data; boundary=" + kBoundary; }
    inline static const std::string kBoundary = "----test-boundary-7MA4YWxkTrZu0gW";

private:
    Result send(const std::string &method, const std::string &path, const std::string &body,
                const std::string &contentType, const BodyProducer *producer, std::uint64_t length) const
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return Result(std::string("socket failed"));
        struct Closer {
            int fd;
            ~Closer() { close(fd); }
        } closer{fd};
        // The local port stays zero, which lets the system choose a free one; without m_local it
        // chooses the address too.
        if (!m_local.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, m_local.c_str(), &local.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0)
                return Result(std::string("bind failed"));
        }
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(m_port));
        // Only a dotted IPv4 address works as the host: names such as "localhost" are not
        // resolved.
        inet_pton(AF_INET, m_host.c_str(), &remote.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0)
            return Result(std::string("connection failed"));
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: " + m_host + ":" + std::to_string(m_port) +
                           "\r\nConnection: close\r\n";
        if (!contentType.empty())
            head += "Content-Type: " + contentType + "\r\n";
        if (method != "GET")
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        head += "\r\n";
        // A server that refuses a request may stop reading it: its answer is read all the same.
        bool sending = sendAll(fd, head) && (producer || sendAll(fd, body));
        if (sending && producer) {
            std::string piece;
            // The producer is handed an empty `piece` each time, and what it leaves there when it
            // returns false is not sent.
            while (sending && (*producer)(piece)) {
                sending = sendAll(fd, piece);
                piece.clear();
            }
        }
        return readAnswer(fd);
    }

    bool sendAll(int fd, std::string_view bytes) const
    {
        while (!bytes.empty()) {
            pollfd watched{fd, POLLOUT, 0};
            if (poll(&watched, 1, static_cast<int>(m_timeout.count() * 1000)) <= 0)
                return false;
            // A send may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL
            // turns a connection closed by the server into an error return instead of a SIGPIPE
            // that would end the test.
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    Result readAnswer(int fd) const
    {
        std::string text;
        char buffer[64 * 1024];
        for (;;) {
            pollfd watched{fd, POLLIN, 0};
            if (poll(&watched, 1, static_cast<int>(m_timeout.count() * 1000)) <= 0)
                return Result(std::string("read timed out"));
            const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            // Zero is the server's close and a negative value an error such as a reset; both end
            // the reading, and what arrived before is still parsed.
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t end = text.find("\r\n\r\n");
        if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos)
            return Result(std::string(text.empty() ? "connection closed without an answer" : "malformed answer"));
        Response response;
        // In "HTTP/1.1 200 OK" the status starts at offset 9.
        response.status = std::atoi(text.c_str() + 9);
        std::size_t at = text.find("\r\n") + 2;
        // `end` is where the last header line stops, so the step past it leaves the loop; with no
        // headers `at` begins beyond `end` already.
        while (at < end) {
            const std::size_t lineEnd = text.find("\r\n", at);
            const std::string line = text.substr(at, lineEnd - at);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                response.headers.emplace_back(line.substr(0, colon), value);
            }
            at = lineEnd + 2;
        }
        std::string body = text.substr(end + 4);
        if (response.header("Transfer-Encoding") == "chunked") {
            std::string joined;
            std::size_t pos = 0;
            // Joins the chunks until one of size 0. For "5\r\nhello\r\n0\r\n\r\n" the size line
            // ends at 1, the data is taken from 3 and `pos` moves to 10, where the "0" stands.
            // Trailers after it are ignored.
            for (;;) {
                const std::size_t lineEnd = body.find("\r\n", pos);
                if (lineEnd == std::string::npos)
                    return Result(std::string("chunked answer cut off"));
                const std::size_t size = std::stoul(body.substr(pos, lineEnd - pos), nullptr, 16);
                if (size == 0)
                    break;
                if (lineEnd + 2 + size > body.size())
                    return Result(std::string("chunked answer cut off"));
                joined.append(body, lineEnd + 2, size);
                pos = lineEnd + 2 + size + 2;
            }
            body = std::move(joined);
        } else if (const std::string length = response.header("Content-Length"); !length.empty()) {
            // Too few bytes mean the connection ended early; bytes beyond the stated length are
            // dropped. With neither header the body is everything up to the close.
            if (body.size() < std::stoull(length))
                return Result(std::string("answer cut off"));
            body.resize(std::stoull(length));
        }
        response.body = std::move(body);
        return Result(std::move(response));
    }

    std::string m_host;
    int m_port;
    std::string m_local;
    std::chrono::seconds m_timeout{30};
};

} // namespace testhttp
