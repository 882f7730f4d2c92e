#include "multipart_reader.h"

#include <QTest>

#include <string>
#include <utility>
#include <vector>

using namespace server;

namespace {

const std::string kBoundary = "frontier-7Q";

// A part as the reader's callbacks saw it: name, file name and content type on a line each, then the content.
std::string seen(const std::string &name, const std::string &content, const std::string &fileName = {},
                 const std::string &contentType = {})
{
    return name + '\n' + fileName + '\n' + contentType + '\n' + content;
}

std::string field(const std::string &name)
{
    return "Content-Disposition: form-data; name=\"" + name + '"';
}

// The parts (header lines, content) between boundaries, then the closing boundary.
std::string form(const std::vector<std::pair<std::string, std::string>> &parts, const std::string &closing = "--\r\n")
{
    std::string body;
    for (const auto &[headers, content] : parts)
        body += "--" + kBoundary + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
    return body + "--" + kBoundary + closing;
}

struct Case {
    std::string body;
    std::vector<std::string> parts; // as seen()
    bool refused = false;
    bool finished = true;
};

struct Reading {
    std::vector<std::string> parts;
    bool everyFeedOk = true;
    bool failed = false;
    bool finished = false;
    bool strayContent = false; // content before any part, or an empty piece
};

// Feeds the body in pieces of pieceSize bytes (0: whole), on after a refusal too; a part named "refused" is
// refused by its callback.
Reading readInPieces(std::string_view body, std::size_t pieceSize)
{
    Reading reading;
    MultipartReader reader(
        kBoundary,
        [&](const MultipartPart &part) {
            reading.parts.push_back(seen(part.name, {}, part.fileName, part.contentType));
            return part.name != "refused";
        },
        [&](std::string_view content) {
            if (reading.parts.empty() || content.empty())
                reading.strayContent = true;
            else
                reading.parts.back().append(content);
            return true;
        });
    const std::size_t size = pieceSize == 0 ? body.size() : pieceSize;
    for (std::size_t at = 0; at < body.size(); at += size)
        reading.everyFeedOk = reader.feed(body.substr(at, size)) && reading.everyFeedOk;
    reading.failed = reader.failed();
    reading.finished = reader.finished();
    return reading;
}

std::vector<std::pair<const char *, Case>> cases()
{
    std::vector<std::pair<const char *, Case>> all;

    // A text field, a file whose content holds CR LFs, near-delimiters and a CR just before the real one, and an
    // empty field; longer than a piece of 4096 bytes.
    const std::string nearDelimiter = "\r\n--" + kBoundary.substr(0, kBoundary.size() - 1);
    std::string file = nearDelimiter + "\r\n\n--" + kBoundary + "\r--" + kBoundary + "x--" + kBoundary + nearDelimiter +
                       "X" + std::string("\0\xff\r\n", 4);
    for (int n = 0; n < 2000; ++n)
        file += "\r\n-" + std::to_string(n) + '\r';
    file += '\r';
    const std::string fileHeaders =
        "Content-Disposition: form-data; name=\"volume\"; filename=\"head.nii.gz\"\r\nContent-Type: "
        "application/gzip";
    const std::vector<std::pair<std::string, std::string>> normal = {
        {field("member_id"), "A1"}, {fileHeaders, file}, {field("note"), ""}};
    const std::vector<std::string> normalSeen = {
        seen("member_id", "A1"), seen("volume", file, "head.nii.gz", "application/gzip"), seen("note", "")};
    all.push_back({"form with a file", {form(normal), normalSeen}});
    all.push_back(
        {"preamble and epilogue",
         {"a preamble line\r\n" + form(normal, "--\r\n\r\n--" + kBoundary + "\r\nno colon\r\n\r\n"), normalSeen}});
    all.push_back({"preamble that begins like the boundary",
                   {"--" + kBoundary.substr(0, 5) + "\r\n" + form(normal), normalSeen}});

    // Many parts of one byte each.
    std::vector<std::pair<std::string, std::string>> tiny;
    std::vector<std::string> tinySeen;
    for (int n = 0; n < 20000; ++n) {
        const std::string name = "f" + std::to_string(n);
        const std::string value(1, static_cast<char>('a' + n % 26));
        tiny.emplace_back(field(name), value);
        tinySeen.push_back(seen(name, value));
    }
    all.push_back({"20000 parts of one byte", {form(tiny), tinySeen}});

    // Headers up to the cap (their lines with their CR LFs) are read, and short ones after them; one byte more is
    // refused.
    const std::string padding = "\r\nX-Padding: ";
    const std::size_t fill = MultipartReader::kMaxPartHeaderBytes - 2 - field("big").size() - padding.size();
    const std::string atCap = field("big") + padding + std::string(fill, 'p');
    all.push_back({"headers at the cap",
                   {form({{field("a"), "1"}, {atCap, "2"}, {field("c"), "3"}}),
                    {seen("a", "1"), seen("big", "2"), seen("c", "3")}}});
    all.push_back(
        {"headers over the cap", {form({{field("a"), "1"}, {atCap + 'p', "2"}}), {seen("a", "1")}, true, false}});
    all.push_back({"headers over the cap without their end",
                   {"--" + kBoundary + "\r\n" + atCap + std::string(4000, 'p'), {}, true, false}});

    // Cut short: every part read, but not finished.
    all.push_back({"no closing boundary", {form(normal, ""), normalSeen, false, false}});
    all.push_back(
        {"cut in the next headers", {form(normal, "\r\nContent-Disposition: form-da"), normalSeen, false, false}});

    all.push_back({"garbage after a boundary", {form(normal, "garbage\r\n"), normalSeen, true, false}});
    all.push_back(
        {"garbage before the first part's headers", {"--" + kBoundary + " \r\n" + form(normal), {}, true, false}});
    all.push_back({"part without a name",
                   {form({{field("a"), "1"}, {"Content-Type: text/plain", "2"}}), {seen("a", "1")}, true, false}});
    all.push_back({"part without headers", {form({{field("a"), "1"}, {"", "2"}}), {seen("a", "1")}, true, false}});
    all.push_back({"header line without a colon", {form({{field("a") + "\r\nno colon", "1"}}), {}, true, false}});
    all.push_back({"part refused by its callback",
                   {form({{field("a"), "1"}, {field("refused"), "2"}, {field("c"), "3"}}),
                    {seen("a", "1"), seen("refused", "")},
                    true,
                    false}});
    return all;
}

} // namespace

Q_DECLARE_METATYPE(Case)

class TestServerMultipart : public QObject {
    Q_OBJECT

private slots:
    // Each body fed whole, byte by byte and in pieces of other sizes gives the same parts with the same contents
    // and ends the same way.
    void readingDoesNotDependOnPieces_data()
    {
        QTest::addColumn<Case>("expected");
        QTest::addColumn<int>("pieceSize"); // 0: whole
        for (const auto &[name, expected] : cases()) {
            for (const int size : {0, 1, 7, 4096}) {
                const std::string pieces = size == 0 ? "whole" : "by " + std::to_string(size);
                QTest::addRow("%s, %s", name, pieces.c_str()) << expected << size;
            }
        }
    }
    void readingDoesNotDependOnPieces()
    {
        QFETCH(Case, expected);
        QFETCH(int, pieceSize);
        const Reading reading = readInPieces(expected.body, static_cast<std::size_t>(pieceSize));
        QVERIFY(!reading.strayContent);
        QCOMPARE(reading.parts.size(), expected.parts.size());
        for (std::size_t n = 0; n < expected.parts.size(); ++n)
            if (reading.parts[n] != expected.parts[n])
                QCOMPARE(QByteArray::fromStdString(reading.parts[n]), QByteArray::fromStdString(expected.parts[n]));
        QCOMPARE(reading.everyFeedOk, !expected.refused);
        QCOMPARE(reading.failed, expected.refused);
        QCOMPARE(reading.finished, expected.finished);
    }
};

QTEST_APPLESS_MAIN(TestServerMultipart)
#include "test_server_multipart.moc"
