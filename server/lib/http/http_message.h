#pragma once

// A request as the routes see it and the answer they give, independent of the HTTP library underneath.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    // The path with its percent-escapes decoded; the query as sent.
    std::string path;
    std::string query;
    HeaderList headers;
    // The whole body, for every request whose body is read into memory.
    std::string body;
    std::string remoteAddress;

    // The first header of this name (compared without regard to case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // The first query parameter of this name, decoded ("+" is a space), or empty.
    std::string param(std::string_view name) const;
};

struct HttpAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
    HeaderList headers;
    // A streamed answer: called until it answers nothing; each piece is sent as a chunk. Throws to cut it off.
    std::function<std::optional<std::string>()> pieces;
    // The connection ends after this answer.
    bool close = false;
};

// What the routes decide from a request's headers, before a byte of its body is read.
struct BodyPlan {
    // Non-zero: the request is answered with this refusal at once, its body unread, and the connection closes.
    int refusal = 0;
    std::string message;
    HeaderList refusalHeaders;
    // Most body bytes taken (a chunked body's included).
    std::uint64_t limit = 0;
    // The body is handed to the route piece by piece instead of being read into memory.
    bool streamed = false;
    // Unused heap memory is given back once the request has been answered (its work leaves large freed blocks).
    bool trimAfter = false;
};

// A streamed body: calls `piece` with each part of it until the body ends (true) or cannot be read to its end:
// cut off, too slow, or larger than the plan's limit (false, with the status that says why in `status`).
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual bool read(const std::function<void(std::string_view)> &piece) = 0;
    // 413 when the body went past its limit, else 400.
    virtual int failureStatus() const = 0;
};

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    // Must not throw.
    virtual BodyPlan plan(const HttpRequest &head) = 0;
    // `body` is set for a streamed request, else request.body holds the whole body. Must not throw.
    virtual void handle(const HttpRequest &request, BodySource *body, HttpAnswer &answer) = 0;
};

// {"error": message} as the answer.
void answerError(HttpAnswer &answer, int status, const std::string &message);

// Decodes %XX escapes, and "+" as a space when `plusIsSpace`.
std::string percentDecode(std::string_view text, bool plusIsSpace);

} // namespace server
