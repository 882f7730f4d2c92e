#pragma once

// Reads a multipart/form-data body as it arrives, in pieces of any size, without keeping more of it than one
// part's headers (bounded) and the length of a boundary: each part's headers are handed over when they are
// complete, its content as it comes. The work is linear in the bytes fed however they are split: they are read
// where they are (or where the rest of the last feed was kept), and none is looked at or moved more often than
// the delimiter is long.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace server {

struct MultipartPart {
    std::string name;
    std::string fileName;
    std::string contentType;
};

class MultipartReader final {
public:
    // A part's headers larger than this make the body malformed.
    static constexpr std::size_t kMaxPartHeaderBytes = 8 * 1024;

    // The boundary of a multipart/form-data Content-Type, or nothing for another type or a missing or
    // impossible boundary.
    static std::optional<std::string> boundaryOf(std::string_view contentType);

    // onPart is called when a part's headers are complete, onContent with its content piece by piece; either
    // answering false stops the reading.
    MultipartReader(std::string boundary, std::function<bool(const MultipartPart &)> onPart,
                    std::function<bool(std::string_view)> onContent);

    // Takes the next bytes of the body; false once the body is malformed or a callback stopped the reading.
    bool feed(std::string_view bytes);
    // Whether the closing boundary has been read.
    bool finished() const { return m_state == State::Done; }
    bool failed() const { return m_state == State::Failed; }

private:
    enum class State { Preamble, AfterBoundary, Headers, Content, Done, Failed };
    bool step();
    bool fail();
    bool readHeaders(std::string_view block);

    const std::string m_delimiter; // CR LF "--" boundary
    std::function<bool(const MultipartPart &)> m_onPart;
    std::function<bool(std::string_view)> m_onContent;
    State m_state = State::Preamble;
    bool m_atStart = true;             // nothing of the body has been dropped yet
    std::string m_buffer;              // what the last feed left unread
    std::string_view m_unread;         // inside feed: the bytes not read yet, a tail of m_buffer or of the fed bytes
    std::size_t m_headersSearched = 0; // where the search for the end of the current part's headers goes on
};

} // namespace server
