// The server's multipart reader, fed a body whole and again in pieces of the sizes the input's first bytes give:
// both readings must find the same parts with the same contents and end the same way.
// The input is a boundary line, then the body.

#include "multipart_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Reading {
    std::vector<std::string> parts; // name, file name, content type and content of each part, joined
    bool ok = true;
    bool finished = false;
};

Reading readBody(const std::string &boundary, std::string_view body, const std::vector<std::size_t> &sizes)
{
    Reading reading;
    server::MultipartReader reader(
        boundary,
        [&](const server::MultipartPart &part) {
            reading.parts.push_back(part.name + '\n' + part.fileName + '\n' + part.contentType + '\n');
            return true;
        },
        [&](std::string_view content) {
            if (reading.parts.empty() || content.empty())
                std::abort(); // content before any part, or an empty piece
            reading.parts.back().append(content);
            return true;
        });
    std::size_t next = 0;
    while (!body.empty() && reading.ok) {
        const std::size_t size = sizes.empty() ? body.size() : std::max<std::size_t>(1, sizes[next++ % sizes.size()]);
        reading.ok = reader.feed(body.substr(0, std::min(size, body.size())));
        body.remove_prefix(std::min(size, body.size()));
    }
    reading.finished = reader.finished();
    return reading;
}

void expect(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t newline = input.find('\n');
    if (newline == std::string_view::npos || newline == 0 || newline > 70 || newline + 1 >= input.size())
        return 0;
    const std::string boundary(input.substr(0, newline));
    // Piece sizes from the last bytes, so the same body is also read as it would arrive over a slow link.
    std::string_view body = input.substr(newline + 1);
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n < 4 && n < body.size(); ++n)
        sizes.push_back(static_cast<unsigned char>(body[body.size() - 1 - n]) % 17 + 1);

    const Reading whole = readBody(boundary, body, {});
    const Reading pieces = readBody(boundary, body, sizes);
    const Reading bytes = readBody(boundary, body, {1});
    expect(whole.ok == pieces.ok && whole.ok == bytes.ok, "a body read in pieces is judged differently");
    expect(whole.finished == pieces.finished && whole.finished == bytes.finished,
           "a body read in pieces ends differently");
    if (whole.ok) {
        expect(whole.parts == pieces.parts && whole.parts == bytes.parts, "a body read in pieces has other parts");
        expect(!whole.finished || !whole.parts.empty() || body.find("--" + boundary + "--") != std::string::npos,
               "finished without its closing boundary");
    }
    return 0;
}
