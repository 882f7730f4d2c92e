/*
 * Cuts a multipart/form-data body into parts with a small state machine. feed() puts new bytes
 * behind what the last call left over and runs step() until that asks for more. step() moves
 * m_state from Preamble through AfterBoundary, Headers and Content, then back to AfterBoundary at
 * the next delimiter, until "--" behind a delimiter ends the body. They share m_unread as a
 * cursor: steps drop what they have used from its front, and feed() keeps the rest in m_buffer.
 * readHeaders() builds the part for onPart with the help of the header-value functions at the top.
 * A failure is final.
 */
#include "multipart_reader.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace server {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Returns a view into the caller's text, so the result is valid only as long as that text is.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The parameters after the first ";" of a header value, names in lower case, quotes taken off.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view value)
{
    std::vector<std::pair<std::string, std::string>> found;
    std::size_t at = value.find(';');
    while (at != std::string_view::npos && at < value.size()) {
        ++at;
        const std::size_t equals = value.find('=', at);
        if (equals == std::string_view::npos)
            break;
        const std::string name = lower(trimmed(value.substr(at, equals - at)));
        std::size_t start = equals + 1;
        while (start < value.size() && (value[start] == ' ' || value[start] == '\t'))
            ++start;
        std::string text;
        if (start < value.size() && value[start] == '"') {
            // Inside quotes a ";" is plain text and a backslash takes the next character as it
            // stands: "a;b" gives a;b and "a\"b" gives a"b. A missing closing quote lets the value
            // run to the end, where the search for the next ";" finds nothing and ends the loop.
            std::size_t n = start + 1;
            for (; n < value.size() && value[n] != '"'; ++n) {
                if (value[n] == '\\' && n + 1 < value.size())
                    ++n;
                text += value[n];
            }
            at = value.find(';', n);
        } else {
            const std::size_t end = value.find(';', start);
            text = std::string(trimmed(value.substr(start, end == std::string_view::npos ? end : end - start)));
            at = end;
        }
        found.emplace_back(name, std::move(text));
    }
    return found;
}

} // namespace

std::optional<std::string> MultipartReader::boundaryOf(std::string_view contentType)
{
    const std::size_t semicolon = contentType.find(';');
    if (lower(trimmed(contentType.substr(0, semicolon))) != "multipart/form-data")
        return std::nullopt;
    // The first boundary parameter decides. 70 characters is the longest boundary the multipart
    // standard allows.
    for (const auto &[name, value] : parameters(contentType))
        if (name == "boundary")
            return value.empty() || value.size() > 70 ? std::nullopt : std::optional<std::string>(value);
    return std::nullopt;
}

MultipartReader::MultipartReader(std::string boundary, std::function<bool(const MultipartPart &)> onPart,
                                 std::function<bool(std::string_view)> onContent)
    : m_delimiter("\r\n--" + boundary)
    , m_onPart(std::move(onPart))
    , m_onContent(std::move(onContent))
{
}

bool MultipartReader::fail()
{
    // Clearing m_unread makes feed() empty m_buffer on its way out. The constant false lets step()
    // leave with "return fail()".
    m_state = State::Failed;
    m_unread = {};
    return false;
}

bool MultipartReader::feed(std::string_view bytes)
{
    if (m_state == State::Failed)
        return false;
    if (m_state == State::Done)
        return true; // the epilogue is ignored
    // The steps only ever drop bytes from the front of m_unread, so what is left of it is a tail of where it
    // began. Without a rest of the last feed the bytes are read where they are, and only what is left is copied.
    const bool buffered = !m_buffer.empty();
    if (buffered) {
        m_buffer.append(bytes);
        // Set after the append, which may move the buffer's storage and would leave an earlier
        // view dangling.
        m_unread = m_buffer;
    } else {
        m_unread = bytes;
    }
    while (step()) {
    }
    if (buffered)
        m_buffer.erase(0, m_buffer.size() - m_unread.size());
    else
        m_buffer.assign(m_unread);
    // The view must not outlive the call: the fed bytes belong to the caller, and m_buffer has
    // just been changed.
    m_unread = {};
    return m_state != State::Failed;
}

// Takes one step through the unread bytes; false when it needs more bytes (or is done or failed).
bool MultipartReader::step()
{
    switch (m_state) {
    case State::Preamble: {
        // The first boundary may open the body or follow a preamble line.
        const std::string_view opening = std::string_view(m_delimiter).substr(2);
        // A boundary at the very start has no CR LF before it, so it is compared without the
        // delimiter's first two bytes. While the bytes so far are a proper prefix of it the
        // question stays open and more are awaited; after that this test is not made again.
        if (m_atStart) {
            if (m_unread.size() < opening.size() && opening.substr(0, m_unread.size()) == m_unread)
                return false;
            m_atStart = false;
            if (m_unread.starts_with(opening)) {
                m_unread.remove_prefix(opening.size());
                m_state = State::AfterBoundary;
                return true;
            }
        }
        const std::size_t at = m_unread.find(m_delimiter);
        if (at != std::string_view::npos) {
            m_unread.remove_prefix(at + m_delimiter.size());
            m_state = State::AfterBoundary;
            return true;
        }
        // Keeps one byte less than the delimiter, as its start may already be here. With the
        // boundary "xyz" the delimiter has 7 bytes, so the last 6 stay.
        if (m_unread.size() >= m_delimiter.size())
            m_unread.remove_prefix(m_unread.size() - (m_delimiter.size() - 1));
        return false;
    }
    case State::AfterBoundary:
        // Two bytes tell the closing "--" from the CR LF before a part's headers; anything else is
        // malformed.
        if (m_unread.size() < 2)
            return false;
        if (m_unread.starts_with("--")) {
            m_state = State::Done;
            m_unread = {};
            return false;
        }
        if (!m_unread.starts_with("\r\n"))
            return fail();
        m_unread.remove_prefix(2);
        m_state = State::Headers;
        m_headersSearched = 0;
        return true;
    case State::Headers: {
        std::size_t end = 0;
        std::size_t taken = 0;
        // A blank line at once means a part without headers. The empty block then fails in
        // readHeaders() for want of a name.
        if (m_unread.starts_with("\r\n")) {
            taken = 2;
        } else {
            // The headers stay unread until their end comes, so the search goes on where the last one stopped.
            end = m_unread.find("\r\n\r\n", m_headersSearched);
            // The last three bytes may be the start of the four-byte end mark, so they are
            // searched again: with 100 bytes unread the next search starts at 97.
            if (end == std::string_view::npos)
                m_headersSearched = m_unread.size() < 3 ? 0 : m_unread.size() - 3;
            // The first test also guards the sum, since npos + 2 would wrap round to 1. An end
            // found too late fails at once; with none found, waiting goes on until the unread
            // bytes exceed the limit by more than 2.
            if (end == std::string_view::npos || end + 2 > kMaxPartHeaderBytes)
                return m_unread.size() > kMaxPartHeaderBytes + 2 || end != std::string_view::npos ? fail() : false;
            // The block keeps the CR LF of its last header line; the blank line's own CR LF is
            // counted in taken but not handed on.
            end += 2;
            taken = end + 2;
        }
        if (!readHeaders(m_unread.substr(0, end)))
            return fail();
        m_unread.remove_prefix(taken);
        m_state = State::Content;
        return true;
    }
    case State::Content: {
        const std::size_t at = m_unread.find(m_delimiter);
        if (at != std::string_view::npos) {
            // The view given to onContent points into the fed bytes or m_buffer, so the callback
            // must copy what it wants to keep. It is not called for an empty piece, so a part
            // without content gets onPart alone.
            if (at > 0 && !m_onContent(m_unread.substr(0, at)))
                return fail();
            m_unread.remove_prefix(at + m_delimiter.size());
            m_state = State::AfterBoundary;
            return true;
        }
        // Everything but what could be the start of the delimiter is content.
        if (m_unread.size() >= m_delimiter.size()) {
            // With a 7-byte delimiter and 10 bytes unread, 4 are handed over and 6 wait for the
            // next feed.
            const std::size_t safe = m_unread.size() - (m_delimiter.size() - 1);
            if (!m_onContent(m_unread.substr(0, safe)))
                return fail();
            m_unread.remove_prefix(safe);
        }
        return false;
    }
    case State::Done:
    case State::Failed:
        return false;
    }
    return false;
}

bool MultipartReader::readHeaders(std::string_view block)
{
    MultipartPart part;
    // Kept apart from part.name because an empty name is accepted while a missing one is not.
    bool named = false;
    while (!block.empty()) {
        const std::size_t end = block.find("\r\n");
        const std::string_view line = block.substr(0, end);
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return false;
        const std::string name = lower(trimmed(line.substr(0, colon)));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (name == "content-disposition") {
            if (lower(trimmed(value.substr(0, value.find(';')))) != "form-data")
                return false;
            // A repeated parameter overwrites the earlier one, so the last name or filename
            // counts.
            for (const auto &[key, text] : parameters(value)) {
                if (key == "name") {
                    part.name = text;
                    named = true;
                } else if (key == "filename") {
                    part.fileName = text;
                }
            }
        } else if (name == "content-type") {
            part.contentType = std::string(value);
        }
    }
    // A refusal by onPart looks the same to step() as malformed headers: both end in Failed.
    return named && m_onPart(part);
}

} // namespace server
