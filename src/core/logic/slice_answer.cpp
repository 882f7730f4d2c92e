/*
 * Turns the body of a slice answer into decoded images in two steps. AnswerReader walks the JSON
 * once, checks its syntax and notes for each image only where its text lies in the body.
 * readSliceAnswer then makes one job per image and runs the jobs, through forEach when one is
 * given. Each job writes only its own slot and its own flag, so jobs can run side by side. The
 * notes are offsets into body, which must stay unchanged until the last job has ended. Views keep
 * the order of SliceSet::viewKeys() from start to finish.
 */
#include "slice_answer.h"

#include "logic/base64.h"
#include "models/slice_set.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The answer's own object is level 1, which leaves 255 levels inside it. The error text in
// skipValue spells the number out and has to change with it.
constexpr int kMaxDepth = 256;

// What a byte inside a JSON string asks of the reader.
enum CharClass : std::uint8_t { Plain, Quote, Backslash, Control, NonAscii };

constexpr std::array<std::uint8_t, 256> makeClasses()
{
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0; c < 256; ++c)
        classes[std::size_t(c)] = c < 0x20 ? Control : c >= 0x80 ? NonAscii : Plain;
    // Set after the loop, which has classed both characters as Plain.
    classes['"'] = Quote;
    classes['\\'] = Backslash;
    return classes;
}

constexpr std::array<std::uint8_t, 256> kClasses = makeClasses();

// Where one image's text lies in the body: between its quotes, escapes still in place when it has any.
struct ImageText {
    qsizetype offset = 0;
    qsizetype length = 0;
    // When false, the text can be decoded straight from the body without a copy.
    bool escaped = false;
};

// Expects a code point up to U+10FFFF that is no surrogate and does not check it. For example,
// 0xE9 gives the bytes C3 A9.
void appendUtf8(std::string &out, std::uint32_t code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xc0 | (code >> 6));
        out += char(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += char(0xe0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    } else {
        out += char(0xf0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3f));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    }
}

int hexValue(std::uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Negative, so that hex4 can tell a wrong character from the digit 0.
    return -1;
}

// The text of a string that was already checked by the reader below, with its escapes resolved.
std::string unescaped(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        // Cannot run past the end, because string() has already accepted the text and with it a
        // character after each backslash.
        const char kind = raw[++i];
        switch (kind) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            const auto unit = [&](std::size_t at) {
                std::uint32_t value = 0;
                for (std::size_t k = 0; k < 4; ++k)
                    value = value * 16 + std::uint32_t(hexValue(std::uint8_t(raw[at + k])));
                return value;
            };
            // Here i stands on the 'u'. Adding 4 moves it to the last digit, from where the digits
            // of a following low surrogate start at i + 3, past its backslash and 'u'. Adding 6
            // then reaches the last digit of that one, and the loop steps on.
            std::uint32_t code = unit(i + 1);
            i += 4;
            if (code >= 0xd800 && code <= 0xdbff) { // the reader made sure a low surrogate follows
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                code = 0x10000 + ((code - 0xd800) << 10) + (unit(i + 3) - 0xdc00);
                i += 6;
            }
            appendUtf8(out, code);
            break;
        }
        default:
            out += kind;
            break; // '"', '\\' and '/'
        }
    }
    return out;
}

// A strict JSON reader (RFC 8259) shaped for the slice answer: the view arrays' strings are only located, and
// every other value is checked and skipped. It stops at the first fault with a std::runtime_error.
class AnswerReader final {
public:
    // Keeps pointers into body, which therefore has to outlive the reader.
    explicit AnswerReader(const QByteArray &body)
        : m_begin(reinterpret_cast<const std::uint8_t *>(body.constData()))
        , m_at(m_begin)
        , m_end(m_begin + body.size())
    {
    }

    // Answers one list per view key; a view that is absent or null has an empty one. It can run
    // only once per reader, as m_at does not go back.
    std::vector<std::vector<ImageText>> read()
    {
        std::vector<std::vector<ImageText>> views(std::size_t(SliceSet::viewKeys().size()));
        std::vector<bool> seen(views.size(), false);
        // A UTF-8 byte order mark is stepped over while m_begin stays, so offsets still count from
        // the first byte of the body.
        if (m_end - m_at >= 3 && m_at[0] == 0xef && m_at[1] == 0xbb && m_at[2] == 0xbf)
            m_at += 3;
        skipSpace();
        if (peek() != '{') {
            skipValue(0); // a fault in the JSON itself is reported as such
            fail("the slice answer is not a JSON object");
        }
        ++m_at;
        skipSpace();
        if (peek() == '}') {
            ++m_at;
        } else {
            for (;;) {
                const std::string name = key();
                const int view = viewIndex(name);
                skipSpace();
                if (view < 0) {
                    skipValue(1);
                } else {
                    // Only views are held to appearing once; other members may repeat. The flag is
                    // set before the value is read, so a null view counts as well.
                    if (seen[std::size_t(view)])
                        fail("the slice view \"" + name + "\" appears twice");
                    seen[std::size_t(view)] = true;
                    readView(name, views[std::size_t(view)]);
                }
                skipSpace();
                const int next = take();
                if (next == '}')
                    break;
                if (next != ',')
                    syntax("expected ',' or '}' after a member of the object");
                // The loop goes back to key(), which insists on a quote, so a comma before the
                // closing brace is an error.
                skipSpace();
            }
        }
        skipSpace();
        if (m_at != m_end)
            syntax("bytes after the answer's object");
        return views;
    }

    qsizetype offsetOf(const std::uint8_t *p) const { return p - m_begin; }

private:
    // The -1 at the end equals no byte, so callers can compare the result without testing for the
    // end first.
    int peek() const { return m_at < m_end ? *m_at : -1; }
    int take() { return m_at < m_end ? *m_at++ : -1; }

    [[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }
    [[noreturn]] void syntax(const std::string &what)
    {
        // The position is where the reader stands now; when take() has consumed the wrong byte,
        // that is one past it.
        fail("the slice answer is not valid JSON: " + what + " at byte " + std::to_string(m_at - m_begin));
    }

    void skipSpace()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }

    static int viewIndex(const std::string &name)
    {
        const QStringList &keys = SliceSet::viewKeys();
        for (qsizetype i = 0; i < keys.size(); ++i) {
            // The key is compared as Latin-1 bytes with a name in UTF-8; the two encodings agree
            // for ASCII keys.
            if (keys[i].toLatin1().toStdString() == name)
                return int(i);
        }
        return -1;
    }

    // A member's name and its ':', read from its opening quote on.
    std::string key()
    {
        if (take() != '"')
            syntax("expected a member name");
        const std::uint8_t *from = m_at;
        const bool escaped = string();
        // m_at is already past the closing quote, hence the 1 taken off the length.
        std::string_view raw(reinterpret_cast<const char *>(from), std::size_t(m_at - 1 - from));
        std::string name = escaped ? unescaped(raw) : std::string(raw);
        skipSpace();
        if (take() != ':')
            syntax("expected ':' after a member name");
        return name;
    }

    void readView(const std::string &name, std::vector<ImageText> &images)
    {
        const int first = peek();
        // A null view is treated like an empty list; literal() still refuses other words that
        // begin with 'n'.
        if (first == 'n') {
            literal("null");
            return;
        }
        if (first != '[') {
            // The value is read through first, so broken JSON is reported as a syntax error and
            // only well-formed JSON as the wrong kind.
            skipValue(1);
            fail("the slice view \"" + name + "\" is not a list");
        }
        ++m_at;
        skipSpace();
        if (peek() == ']') {
            ++m_at;
            return;
        }
        for (;;) {
            if (peek() != '"') {
                // Depth 2, as the element sits in the view's list inside the answer's object.
                skipValue(2);
                fail("slice " + std::to_string(images.size()) + " of \"" + name + "\" is not a string");
            }
            ++m_at;
            const std::uint8_t *from = m_at;
            const bool escaped = string();
            images.push_back({offsetOf(from), qsizetype(m_at - 1 - from), escaped});
            skipSpace();
            const int next = take();
            if (next == ']')
                return;
            if (next != ',')
                syntax("expected ',' or ']' in a list");
            skipSpace();
        }
    }

    // The rest of a string after its opening quote, up to and including the closing one. Answers whether it
    // holds escapes.
    bool string()
    {
        bool escaped = false;
        for (;;) {
            // Nearly all the time goes here: the whole Base64 alphabet is Plain, so an image text
            // runs through in this loop with one table lookup per byte.
            while (m_at < m_end && kClasses[*m_at] == Plain)
                ++m_at;
            if (m_at == m_end)
                syntax("a string without its closing quote");
            switch (kClasses[*m_at]) {
            case Quote:
                ++m_at;
                return escaped;
            case Backslash:
                escaped = true;
                escape();
                break;
            case Control:
                // Does not return, so control never falls into the next case.
                syntax("a control character in a string");
            default:
                utf8();
                break;
            }
        }
    }

    std::uint32_t hex4()
    {
        std::uint32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = m_at < m_end ? hexValue(*m_at) : -1;
            if (digit < 0)
                syntax("a \\u escape without four hexadecimal digits");
            value = value * 16 + std::uint32_t(digit);
            ++m_at;
        }
        return value;
    }

    // Checks one escape without resolving it, starting on the backslash. unescaped() relies on
    // these checks and makes none of its own.
    void escape()
    {
        ++m_at; // the backslash
        const int kind = take();
        switch (kind) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return;
        case 'u': {
            const std::uint32_t unit = hex4();
            // The high half of a pair consumes its low half below, so a low one met here stands
            // alone.
            if (unit >= 0xdc00 && unit <= 0xdfff)
                syntax("a low surrogate without its high one");
            if (unit >= 0xd800 && unit <= 0xdbff) {
                if (take() != '\\' || take() != 'u')
                    syntax("a high surrogate without its low one");
                const std::uint32_t low = hex4();
                if (low < 0xdc00 || low > 0xdfff)
                    syntax("a high surrogate without its low one");
            }
            return;
        }
        default:
            syntax("an unknown escape in a string");
        }
    }

    // One UTF-8 sequence of two to four bytes: no overlong forms, no surrogates, nothing above U+10FFFF.
    void utf8()
    {
        const std::uint8_t lead = *m_at;
        int more = 0;
        // Bounds for the first byte after the lead; the leads at the edges narrow them. E0 needs
        // A0 or more and F0 needs 90 or more, else the form is overlong. ED stops at 9F, before
        // the surrogates, and F4 at 8F, which ends at U+10FFFF.
        std::uint8_t low = 0x80, high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            more = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            more = 2;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            more = 3;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        } else {
            syntax("malformed UTF-8");
        }
        ++m_at;
        for (int k = 0; k < more; ++k, ++m_at) {
            if (m_at == m_end || *m_at < low || *m_at > high)
                syntax("malformed UTF-8");
            // Later bytes have the full range again.
            low = 0x80;
            high = 0xbf;
        }
    }

    void literal(std::string_view word)
    {
        // The length is tested first, so the comparison cannot read past the body. What follows
        // the word is left to the caller: in "nullx" the 'x' fails there.
        if (m_end - m_at < qsizetype(word.size()) ||
            std::string_view(reinterpret_cast<const char *>(m_at), word.size()) != word)
            syntax("an unknown literal");
        m_at += word.size();
    }

    void digits()
    {
        if (m_at == m_end || *m_at < '0' || *m_at > '9')
            syntax("a number without its digits");
        while (m_at < m_end && *m_at >= '0' && *m_at <= '9')
            ++m_at;
    }

    void number()
    {
        if (peek() == '-')
            ++m_at;
        // A leading zero stands alone. In "012" reading stops after the 0, and the caller then
        // finds a 1 where a comma or an end belongs.
        if (peek() == '0')
            ++m_at;
        else
            digits();
        if (peek() == '.') {
            ++m_at;
            digits();
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            digits();
        }
    }

    // Any JSON value, nested ones without recursion; depth is that of the container holding it (the answer's
    // object is 1).
    void skipValue(int depth)
    {
        // Takes the place of the call stack, so the nesting of the input does not use it up. In
        // [1,{"a":2}] the '[' is pushed, 1 is read and the comma leads on; '{' is pushed with its
        // key, 2 is read, and the two closing characters empty the list, which ends the call.
        std::vector<std::uint8_t> open; // '[' or '{' for each container entered
        for (;;) {
            skipSpace();
            const int first = peek();
            bool entered = false;
            if (first == '[' || first == '{') {
                // Tested before the container is entered, so an empty one counts as a level too.
                if (depth + int(open.size()) + 1 > kMaxDepth)
                    fail("the answer nests deeper than 256 levels");
                ++m_at;
                skipSpace();
                const int closing = first == '[' ? ']' : '}';
                // An empty container is complete at once and is handled like a plain value,
                // without being pushed.
                if (peek() == closing) {
                    ++m_at;
                } else {
                    open.push_back(std::uint8_t(first));
                    // Reads the first name and its colon, so the next round of the loop starts at
                    // the member's value.
                    if (first == '{')
                        key();
                    entered = true;
                }
            } else if (first == '"') {
                ++m_at;
                string();
            } else if (first == 't') {
                literal("true");
            } else if (first == 'f') {
                literal("false");
            } else if (first == 'n') {
                literal("null");
            } else if (first == '-' || (first >= '0' && first <= '9')) {
                number();
            } else {
                syntax("expected a value");
            }
            if (entered)
                continue;
            // After a value: close what ends here, or go on to the next element or member.
            for (;;) {
                // The value asked for is complete. White space after it is left for the caller.
                if (open.empty())
                    return;
                skipSpace();
                const int next = take();
                if (next == ',') {
                    if (open.back() == '{') {
                        skipSpace();
                        key();
                    }
                    break;
                }
                // The closing character has to match the innermost open container, so "[1}" is
                // refused.
                if (next != (open.back() == '[' ? ']' : '}'))
                    syntax("expected ',' or the end of a list or object");
                open.pop_back();
            }
        }
    }

    const std::uint8_t *m_begin;
    const std::uint8_t *m_at;
    const std::uint8_t *m_end;
};

} // namespace

qsizetype SliceAnswer::imageCount() const
{
    qsizetype count = 0;
    for (const auto &view : views)
        count += view.size();
    return count;
}

SliceAnswer readSliceAnswer(const QByteArray &body, const ForEachIndex &forEach)
{
    const std::vector<std::vector<ImageText>> texts = AnswerReader(body).read();

    struct Job {
        std::size_t view;
        qsizetype index;
        // Points into texts, which is not changed after this and outlives the jobs.
        const ImageText *text;
        QByteArray *slot; // taken before the work is spread: no list is touched while it runs
    };
    std::vector<Job> jobs;
    SliceAnswer answer;
    answer.views.resize(qsizetype(texts.size()));
    for (std::size_t view = 0; view < texts.size(); ++view) {
        // Each list gets its full size before pointers into it are taken, since a later resize
        // could move the elements.
        answer.views[qsizetype(view)].resize(qsizetype(texts[view].size()));
        for (std::size_t i = 0; i < texts[view].size(); ++i)
            jobs.push_back({view, qsizetype(i), &texts[view][i], answer.views[qsizetype(view)].data() + i});
    }

    // Each image is decoded into its own place; the first failure in view order is the one reported.
    std::vector<std::uint8_t> valid(jobs.size(), 0);
    const std::function<void(qsizetype)> decode = [&](qsizetype j) {
        const Job &job = jobs[std::size_t(j)];
        const char *raw = body.constData() + job.text->offset;
        std::optional<QByteArray> bytes;
        if (job.text->escaped) {
            // The unescaped copy is needed only during the decoding, which puts its result in a
            // buffer of its own.
            const std::string text = unescaped(std::string_view(raw, std::size_t(job.text->length)));
            bytes = base64::decodeStrict(text);
        } else {
            bytes = base64::decodeStrict(std::string_view(raw, std::size_t(job.text->length)));
        }
        // An empty text decodes to an empty array and passes as a valid image of no bytes.
        if (bytes) {
            *job.slot = std::move(*bytes);
            // One whole byte per job: the flags of a std::vector<bool> share words, and setting
            // neighbours from several threads would be a data race.
            valid[std::size_t(j)] = 1;
        }
    };
    if (forEach) {
        // forEach has to call decode for every index and return only when all calls have ended, as
        // they use locals of this function. An index left out would be reported below as invalid
        // Base64.
        forEach(qsizetype(jobs.size()), decode);
    } else {
        for (qsizetype j = 0; j < qsizetype(jobs.size()); ++j)
            decode(j);
    }
    // Failures are looked for only after all jobs, so the message does not depend on which job
    // finished first.
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (!valid[j])
            throw std::runtime_error("slice " + std::to_string(jobs[j].index) + " of \"" +
                                     SliceSet::viewKeys()[qsizetype(jobs[j].view)].toStdString() +
                                     "\" is not valid Base64");
    }
    return answer;
}
