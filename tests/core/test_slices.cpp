/*
 * Tests ApiService's slice download end to end against a fake HTTP server, and on their own the
 * two parsers beneath it, base64::decodeStrict and readSliceAnswer. Qt Test runs init() and
 * cleanup() around each function and each data row, so every row gets a new server, base URL and
 * temporary directory. Most download tests register an answer on m_server, call fetch(), then
 * check the returned SliceSet, or the error, and what entries() and contentsOf() find on disk.
 * Functions ending in _data supply the rows that the function of the same name reads with QFETCH.
 */
#include "fake_server.h"
#include "test_support.h"

#include "api/api_service.h"
#include "logic/base64.h"
#include "logic/slice_answer.h"
#include "net/http.h"
#include "runtime/platform.h"

#include <QBuffer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

// Qt Test stores row values in QVariants, so a type used in addColumn and QFETCH has to be known
// to the meta-type system.
Q_DECLARE_METATYPE(testsupport::Answer)
Q_DECLARE_METATYPE(QList<int>)

using namespace testsupport;

namespace {

// The order matters as well as the names: expected image counts are written in this order, index 0
// is the axial view throughout, and mid(1) stands for every view but axial.
const QStringList kViewKeys = {
    QStringLiteral("axial"),         QStringLiteral("coronal"),         QStringLiteral("sagittal"),
    QStringLiteral("gradCAM_axial"), QStringLiteral("gradCAM_coronal"), QStringLiteral("gradCAM_sagittal"),
};

// A real 2x2 grey-scale PNG; the client does not look inside, but the viewer will.
const QByteArray kPng = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAAAAABX3VL4AAAADElEQVR42mNg+A+EAAYAAf+tLDclAAAAAElFTkSuQmCC");

// A PNG of image as Qt writes it: 8-bit grey for a grey-scale image, RGB for RGB32.

// A w x h grey ramp that does not compress to nothing, so decoding it costs what a slice costs.
QImage greyRamp(int width, int height, int seed = 0)
{
    // Grayscale8 takes one byte per pixel, which lets the loop below store the ramp value
    // directly.
    QImage image(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y) {
        // Rows are fetched one at a time because QImage pads each scan line to a multiple of four
        // bytes, so a width of 5 takes 8 bytes. With seed 0 the pixel at (4, 2) is 28 + 26 + 8 =
        // 62.
        uchar *line = image.scanLine(y);
        for (int x = 0; x < width; ++x)
            line[x] = uchar((x * 7 + y * 13 + seed + (x * y) % 17) & 0xff);
    }
    return image;
}

// The folder of the private slice cache inside the temporary directory.
QString privateName()
{
    // The user id in the name keeps users who share a temporary directory apart; user 1000 gets
    // mirandolen-1000.
    return QStringLiteral("mirandolen-%1").arg(::getuid());
}

// Binary bytes that would not survive a text-mode write or a stop at the first zero byte.
QByteArray image(char tag, int size = 6)
{
    // The size must be at least 5, since bytes 1 to 4 are overwritten without a check. With the
    // default 6, image('b') is b, 0x00, CR, LF, 0xFF, b, so the tag still tells images apart at
    // both ends.
    QByteArray bytes(size, tag);
    bytes[1] = '\0';
    bytes[2] = '\r';
    bytes[3] = '\n';
    bytes[4] = '\xff';
    return bytes;
}

// A JSON list of the images in Base64.
QByteArray list(const QList<QByteArray> &images)
{
    // Base64 text holds no quote, backslash or control character, so it can be put between quotes
    // without JSON escaping. No images give "[]".
    QByteArrayList items;
    for (const QByteArray &bytes : images)
        items.append('"' + bytes.toBase64() + '"');
    return '[' + items.join(',') + ']';
}

// A file that cannot be opened yields a marker text rather than an empty array, so a missing file
// cannot pass for an empty one.
QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// "" when the download threw http::TransportError, else what happened instead.
QCoro::Task<QString> transportErrorOf(QCoro::Task<SliceSet> task)
{
    // This text stays only if the task ends without throwing, which makes an unexpected success
    // show up by name in the failed comparison.
    QString outcome = QStringLiteral("completed");
    try {
        // The task is taken by value and moved into the await, so this coroutine owns it until it
        // has finished.
        co_await std::move(task);
    } catch (const http::TransportError &) {
        // The handler for the specific type stands first because handlers are tried in order; one
        // for std::exception placed ahead of it would also take every error derived from that
        // class.
        outcome.clear();
    } catch (const std::exception &error) {
        outcome = QStringLiteral("another error: ") + QString::fromUtf8(error.what());
    }
    co_return outcome;
}

// What already occupies the private folder's path before a download starts;
// refusesAnUnsafePrivateFolder() builds each of these.
enum class Squatter { OpenMode, GroupOnly, File, SymlinkToPrivateFolder, DanglingSymlink };

} // namespace

// Stands outside the unnamed namespace because the macro specialises a Qt template, which has to
// happen at global scope.
Q_DECLARE_METATYPE(Squatter)

class TestSlices final : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeServer> m_server;
    // Points the client at m_server for the length of one test, so it is made after the server and
    // dropped before it.
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    // Replaces the system's temporary directory for one test; QTemporaryDir deletes the folder and
    // its contents when destroyed.
    std::unique_ptr<QTemporaryDir> m_temp;

    // Both path helpers work from m_temp and only compute names; neither creates anything.
    QString privateDir() const { return m_temp->filePath(privateName()); }
    // The default folder name is made of the default member id and record number of fetch(), so
    // the two defaults must be changed together.
    QString recordDir(const QString &folderName = QStringLiteral("M01-3")) const
    {
        return privateDir() + QLatin1Char('/') + folderName;
    }

    // Everything under the temporary directory, relative and sorted; symlinks are listed, not entered.
    QStringList entries() const
    {
        // Comparing the full listing with an expected one catches files nobody asked for, which
        // checking single paths would miss.
        QStringList found;
        // QDir::System is needed for dangling symlinks, which Qt leaves out otherwise. Without
        // FollowSymlinks the iterator does not descend into a linked folder.
        QDirIterator it(m_temp->path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(QDir(m_temp->path()).relativeFilePath(it.next()));
        // The iterator promises no order, so the list is sorted to make comparisons repeatable.
        found.sort();
        return found;
    }

    // Runs one download to its end and hands back either its value or its error text. Check
    // threw() before using value, since the tests dereference it directly.
    Outcome<SliceSet> fetch(const QString &memberId = QStringLiteral("M01"), int recordNumber = 3)
    {
        return outcomeOf(ApiService::fetchAndUnzipSlices(memberId, recordNumber));
    }

private slots:
    void init()
    {
        // The server comes first because the base URL is taken from it.
        m_server = std::make_unique<FakeServer>();
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        m_temp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_temp->isValid());
        // The path is copied into the lambda, so the lookup does not depend on m_temp still being
        // alive when it is called.
        platform::setTemporaryDirectoryLookup([path = m_temp->path()] { return path; });
    }
    void cleanup()
    {
        // Undoes init() in reverse order: the lookup is cleared before its directory is deleted,
        // and the base URL is released before the server it names goes away.
        platform::setTemporaryDirectoryLookup({});
        m_temp.reset();
        m_baseUrl.reset();
        m_server.reset();
    }

    // Each row pairs an id with two spellings of it: percent-encoded in the request path and
    // unchanged in the folder name.
    void sendsAPlainGetForTheRecord_data()
    {
        QTest::addColumn<QString>("memberId");
        QTest::addColumn<int>("recordNumber");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("folderName");

        QTest::newRow("plain") << QStringLiteral("M01") << 12 << QByteArray("/ai/slice/all/M01/12")
                               << QStringLiteral("M01-12");
        // In the path the space becomes %20 and the ampersand %26, while the folder keeps both
        // characters as they are.
        QTest::newRow("space and ampersand")
            << QStringLiteral("A 1&x") << 3 << QByteArray("/ai/slice/all/A%201%26x/3") << QStringLiteral("A 1&x-3");
        // The percent sign must itself be encoded, as %25; left bare, "%c=" would be read as a
        // broken escape. A plus is sent as %2B because some servers turn a bare one into a space.
        QTest::newRow("plus, percent, equals")
            << QStringLiteral("a+b%c=d") << 1 << QByteArray("/ai/slice/all/a%2Bb%25c%3Dd/1")
            << QStringLiteral("a+b%c=d-1");
        // Each of these characters is three bytes in UTF-8, so three characters become nine
        // escapes.
        QTest::newRow("non-ASCII as UTF-8")
            << QStringLiteral("王小明") << 2 << QByteArray("/ai/slice/all/%E7%8E%8B%E5%B0%8F%E6%98%8E/2")
            << QStringLiteral("王小明-2");
        // Only an id that is exactly "." or ".." is refused; dots next to other characters are
        // ordinary text.
        QTest::newRow("dots inside an id")
            << QStringLiteral("..a.") << 1 << QByteArray("/ai/slice/all/..a./1") << QStringLiteral("..a.-1");
    }
    void sendsAPlainGetForTheRecord()
    {
        QFETCH(QString, memberId);
        QFETCH(int, recordNumber);
        QFETCH(QByteArray, path);
        QFETCH(QString, folderName);
        // A token is made available on purpose. Without one, finding no token in the headers below
        // would prove nothing.
        const auto store = installFakeTokenStore(QStringLiteral("secret-token"));
        m_server->on("GET", path, Answer::json("{}"));
        DiagnosticsCapture console;

        const Outcome<SliceSet> outcome = fetch(memberId, recordNumber);

        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        // Exactly one request: no retry, no redirect and no separate call for each view.
        QCOMPARE(m_server->requestCount(), 1);
        const RecordedRequest request = m_server->lastRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, path);
        QCOMPARE(request.bodySize, 0);
        QVERIFY(!request.hasHeader("Content-Type"));
        // Every header is searched, not only Authorization, so the token cannot slip through under
        // another name.
        for (const auto &[name, value] : request.headers)
            QVERIFY2(!value.contains("secret-token"), name.constData());
        QCOMPARE(store->loads, 0); // the download does not sign its request

        // {} gives six empty lists, and the record's folder exists all the same.
        QCOMPARE(outcome.value->keys(), kViewKeys);
        for (const QString &key : kViewKeys)
            QVERIFY2(outcome.value->files(key).isEmpty(), qPrintable(key));
        // The whole tree is the private folder and one record folder in it. The parent sorts first
        // because its path is a prefix of the child's.
        QCOMPARE(entries(), QStringList({privateName(), privateName() + QLatin1Char('/') + folderName}));
        QVERIFY2(console.lines().isEmpty(), qPrintable(console.joined()));
    }

    void writesTheDecodedImagesOfEachView()
    {
        // A real PNG, a few awkward bytes and a 3000-byte image: the files must match byte for
        // byte whether or not the content is an image.
        const QList<QByteArray> axial = {kPng, image('b'), image('c', 3000)};
        // The null view must come back as an empty list, and "extra" is not a view key, so its
        // image must be neither returned nor written.
        m_server->on("GET", "/ai/slice/all/M01/3",
                     Answer::json("{\"axial\": " + list(axial) +
                                  ", \"gradCAM_coronal\": null, \"extra\": " + list({image('x')}) + "}"));
        DiagnosticsCapture console;

        const Outcome<SliceSet> outcome = fetch();

        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        const QString folder = recordDir();
        const QStringList files = {folder + QStringLiteral("/axial_0.png"), folder + QStringLiteral("/axial_1.png"),
                                   folder + QStringLiteral("/axial_2.png")};
        // A file is named after its view key and the image's position in the list, counted from 0.
        QCOMPARE(outcome.value->files(QStringLiteral("axial")), files);
        for (int i = 0; i < axial.size(); ++i)
            QCOMPARE(contentsOf(files[i]), axial[i]);
        for (const QString &key : kViewKeys.mid(1))
            QVERIFY2(outcome.value->files(key).isEmpty(), qPrintable(key));
        // Hidden entries are listed too, so a leftover partial or temporary file would fail this
        // comparison.
        QCOMPARE(
            QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList({QStringLiteral("axial_0.png"), QStringLiteral("axial_1.png"), QStringLiteral("axial_2.png")}));
        QVERIFY2(console.lines().isEmpty(), qPrintable(console.joined()));
    }

    void keepsTheFixedViewOrderWhateverTheAnswersOrder()
    {
        // Builds the answer with its views in reverse: gradCAM_sagittal comes first with tag F and
        // axial last with tag A. Distinct tags show whether an image landed under the wrong view.
        QByteArray body = "{";
        // The index is signed, so it can drop to -1 and end the loop; an unsigned one would wrap
        // round and never fail the test i >= 0.
        for (qsizetype i = kViewKeys.size() - 1; i >= 0; --i)
            body += '"' + kViewKeys[i].toUtf8() + "\": " + list({image(char('A' + i))}) + (i > 0 ? ", " : "}");
        m_server->on("GET", "/ai/slice/all/M01/3", Answer::json(body));

        const Outcome<SliceSet> outcome = fetch();

        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        QCOMPARE(outcome.value->keys(), kViewKeys);
        for (qsizetype i = 0; i < kViewKeys.size(); ++i) {
            const QString file = recordDir() + QLatin1Char('/') + kViewKeys[i] + QStringLiteral("_0.png");
            QCOMPARE(outcome.value->files(kViewKeys[i]), QStringList{file});
            QCOMPARE(contentsOf(file), image(char('A' + i)));
        }
    }

    void reusesTheRecordFolderAndDeletesNothing()
    {
        // The answer shrinks from four long axial slices to two short ones and loses its sagittal view.
        m_server->onSequence(
            "GET", "/ai/slice/all/M01/3",
            {Answer::json("{\"axial\": " + list({image('a', 500), image('b', 500), image('c'), image('d')}) +
                          ", \"sagittal\": " + list({image('s')}) + "}"),
             Answer::json("{\"axial\": " + list({image('e'), image('f')}) + "}")});
        // The first download takes the long answer and fills the folder, which the second then
        // finds in use.
        QVERIFY(!fetch().threw());
        // A file the client never wrote, put there to show that the folder is not emptied before
        // reuse.
        QFile notes(recordDir() + QStringLiteral("/notes.txt"));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.close();

        const Outcome<SliceSet> again = fetch();

        QVERIFY2(!again.threw(), qPrintable(again.error));
        const QString folder = recordDir();
        // The returned set lists only what the second answer held, not what the folder contains:
        // two axial files, although four lie on disk.
        QCOMPARE(again.value->files(QStringLiteral("axial")),
                 QStringList({folder + QStringLiteral("/axial_0.png"), folder + QStringLiteral("/axial_1.png")}));
        QVERIFY(again.value->files(QStringLiteral("sagittal")).isEmpty());
        // Same names are replaced in full; the rest stays on disk outside the returned set.
        QCOMPARE(contentsOf(folder + QStringLiteral("/axial_0.png")), image('e'));
        QCOMPARE(contentsOf(folder + QStringLiteral("/axial_1.png")), image('f'));
        // The files from here on come from the first answer alone, and none of their names occurs
        // in the second.
        QCOMPARE(contentsOf(folder + QStringLiteral("/axial_2.png")), image('c'));
        QCOMPARE(contentsOf(folder + QStringLiteral("/axial_3.png")), image('d'));
        QCOMPARE(contentsOf(folder + QStringLiteral("/sagittal_0.png")), image('s'));
        QVERIFY(QFile::exists(folder + QStringLiteral("/notes.txt")));
    }

    void refusalFailsAndCreatesNothing_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("500") << 500;
        QTest::newRow("404") << 404;
        QTest::newRow("201 is not success") << 201;
    }
    void refusalFailsAndCreatesNothing()
    {
        QFETCH(int, status);
        // The body is a valid answer in every row, so the status alone must cause the failure.
        // Even 201, a success in HTTP terms, is refused.
        m_server->on("GET", "/ai/slice/all/M01/3", Answer::json("{\"axial\": " + list({kPng}) + "}", status));
        DiagnosticsCapture console;

        const Outcome<SliceSet> outcome = fetch();

        QVERIFY(outcome.threw());
        // The message ends in the status number, for example 404, and callers see exactly this
        // text.
        QCOMPARE(outcome.error, QStringLiteral("下載失敗: %1").arg(status));
        // The status is judged before any folder is made, so not even the private folder exists.
        QCOMPARE(entries(), QStringList());
        QVERIFY2(console.lines().isEmpty(), qPrintable(console.joined()));
    }

    void refusesIdsThatCannotNameAFolder_data()
    {
        QTest::addColumn<QString>("memberId");
        // An unescaped slash would add a level both to the request path and to the folder path.
        QTest::newRow("slash") << QStringLiteral("a/b");
        QTest::newRow("backslash") << QStringLiteral("a\\b");
        // In a URL, "?" starts the query and "#" the fragment, so either would cut the path short
        // if left bare.
        QTest::newRow("question mark") << QStringLiteral("a?b");
        QTest::newRow("hash") << QStringLiteral("a#b");
        // With the record number added the folder would be ".-3", an ordinary name, but as a URL
        // path segment "." is resolved away, and ".." takes the segment before it along.
        QTest::newRow("dot") << QStringLiteral(".");
        QTest::newRow("dot dot") << QStringLiteral("..");
        QTest::newRow("climbing out") << QStringLiteral("../../etc");
        // Not in a Windows file name; "C:x" would name a folder relative to drive C's current directory.
        QTest::newRow("drive colon") << QStringLiteral("C:x");
        QTest::newRow("asterisk") << QStringLiteral("a*b");
        QTest::newRow("double quote") << QStringLiteral("a\"b");
        QTest::newRow("less than") << QStringLiteral("a<b");
        QTest::newRow("greater than") << QStringLiteral("a>b");
        QTest::newRow("bar") << QStringLiteral("a|b");
        QTest::newRow("tab") << QStringLiteral("a\tb");
        QTest::newRow("line feed") << QStringLiteral("a\nb");
        // Built from a QChar because the id is this one character alone; together with tab, line
        // feed and delete it samples the range of control characters.
        QTest::newRow("first control character") << QString(QChar(0x01));
        QTest::newRow("delete") << QStringLiteral("a\x7f");
    }
    void refusesIdsThatCannotNameAFolder()
    {
        QFETCH(QString, memberId);
        const Outcome<SliceSet> outcome = fetch(memberId, 3);
        QVERIFY(outcome.threw());
        // The id is checked before the request is sent, so the server never hears of it.
        QCOMPARE(m_server->requestCount(), 0);
        QCOMPARE(entries(), QStringList());
    }

    void unreadableAnswersFail_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QStringList>("left"); // what stays under the temporary directory

        // The whole answer is read before the folder is made: a bad one leaves nothing behind.
        const QStringList noFolder;

        QTest::newRow("not JSON") << Answer::text("<html>busy</html>") << noFolder;
        QTest::newRow("empty body") << Answer::json("") << noFolder;
        // The 0xFF byte can occur nowhere in UTF-8. It sits inside a string, where a reader that
        // only looks for the closing quote would pass it over.
        QTest::newRow("malformed UTF-8") << Answer::json("{\"axial\": [\"QUJD\xff\"]}") << noFolder;
        QTest::newRow("top level a list") << Answer::json("[{\"axial\": []}]") << noFolder;
        QTest::newRow("view a string") << Answer::json("{\"axial\": \"QUJD\"}") << noFolder;
        // An object with numbered keys is not taken as a list, even though its member is valid
        // Base64.
        QTest::newRow("view an object") << Answer::json("{\"coronal\": {\"0\": \"QUJD\"}}") << noFolder;
        QTest::newRow("element a number") << Answer::json("{\"axial\": [42]}") << noFolder;
        // Null may stand for a whole view but not for a single slice.
        QTest::newRow("element null") << Answer::json("{\"axial\": [null]}") << noFolder;
        QTest::newRow("Base64 with a stray character") << Answer::json("{\"axial\": [\"QU!D\"]}") << noFolder;
        QTest::newRow("Base64 URL alphabet") << Answer::json("{\"axial\": [\"-_-_\"]}") << noFolder;
        // "QQ==" is a complete encoding of one byte, so data after it means two encodings run
        // together.
        QTest::newRow("Base64 padding in the middle") << Answer::json("{\"axial\": [\"QQ==QUJD\"]}") << noFolder;
        // Even the views before the faulty one are not written.
        QTest::newRow("bad slice after good ones")
            << Answer::json("{\"gradCAM_axial\": " + list({image('g')}) + ", \"sagittal\": [\"" +
                            image('s').toBase64() + "\", \"QU!D\"], \"axial\": " + list({image('a')}) + "}")
            << noFolder;
        // The comma is missing after the second list, so the fault appears only once two complete
        // views have been read.
        QTest::newRow("bad JSON after good views")
            << Answer::json("{\"axial\": " + list({image('a')}) + ", \"coronal\": [\"QUJD\"] \"x\"}") << noFolder;
    }
    void unreadableAnswersFail()
    {
        QFETCH(Answer, answer);
        QFETCH(QStringList, left);
        m_server->on("GET", "/ai/slice/all/M01/3", answer);
        DiagnosticsCapture console;

        const Outcome<SliceSet> outcome = fetch();

        QVERIFY(outcome.threw());
        // A failure must carry a text, since that is all the caller can show; its wording is left
        // open here.
        QVERIFY(!outcome.error.isEmpty());
        QCOMPARE(entries(), left);
        QVERIFY2(console.lines().isEmpty(), qPrintable(console.joined()));
    }

    void decodesStrictBase64_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("bytes");

        // No text is a valid encoding of no bytes, which differs from the rows that yield no value
        // at all.
        QTest::newRow("empty") << QByteArray("") << true << QByteArray();
        QTest::newRow("one byte, padded") << QByteArray("Zg==") << true << QByteArray("f");
        QTest::newRow("two bytes, padded") << QByteArray("Zm8=") << true << QByteArray("fo");
        QTest::newRow("three bytes") << QByteArray("Zm9v") << true << QByteArray("foo");
        // Covers the last two symbols of the alphabet: "+/+/" is the values 62, 63, 62, 63, whose
        // 24 bits regroup into fb ff bf, and "AP//" gives 00 ff ff.
        QTest::newRow("plus and slash") << QByteArray("+/+/AP//") << true << QByteArray::fromHex("fbffbf00ffff");
        // A length that is not a multiple of four is refused, even where the bytes could be worked
        // out without the padding.
        QTest::newRow("unpadded") << QByteArray("Zg") << false << QByteArray();
        QTest::newRow("one character") << QByteArray("Z") << false << QByteArray();
        QTest::newRow("truncated group") << QByteArray("Zm9vZ") << false << QByteArray();
        QTest::newRow("only padding") << QByteArray("====") << false << QByteArray();
        QTest::newRow("three padding characters") << QByteArray("Z===") << false << QByteArray();
        QTest::newRow("padding then data") << QByteArray("Zg=a") << false << QByteArray();
        QTest::newRow("padding in an early group") << QByteArray("Zg==Zm9v") << false << QByteArray();
        // "Zg==" and "Zh==" both begin with the eight bits of "f"; they differ in the four bits
        // left over. Requiring those to be zero gives each byte sequence exactly one accepted
        // spelling.
        QTest::newRow("unused bits set") << QByteArray("Zh==") << false << QByteArray();
        QTest::newRow("line break") << QByteArray("Zm9v\nZm9v") << false << QByteArray();
        QTest::newRow("space") << QByteArray("Zm9 ") << false << QByteArray();
        QTest::newRow("URL alphabet") << QByteArray("-_-_") << false << QByteArray();
        // The length is passed explicitly, because the constructor would otherwise stop at the
        // zero byte and keep only the valid "Zm9v". Eight bytes make the length a multiple of
        // four, so only the character check can refuse it.
        QTest::newRow("zero byte") << QByteArray("Zm9v\0AAA", 8) << false << QByteArray();
        // Where char is signed, bytes from 0x80 up are negative, so a decoder that looks symbols
        // up in a table has to convert them to unsigned first.
        QTest::newRow("high byte in a full group") << QByteArray("Zm\xc3\xa9Zm9v") << false << QByteArray();
    }
    void decodesStrictBase64()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QFETCH(QByteArray, bytes);
        // The view carries its own length, so a zero byte reaches the decoder instead of ending
        // the text.
        const auto decoded = base64::decodeStrict(std::string_view(text.constData(), std::size_t(text.size())));
        QCOMPARE(decoded.has_value(), valid);
        // The bytes are compared only for valid rows, since an empty optional must not be
        // dereferenced.
        if (valid)
            QCOMPARE(*decoded, bytes);
    }

    // The answer read on its own, without a server: which answers are views and which are faults.
    void readsTheAnswer_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QList<int>>("counts"); // images per view in the fixed order; empty when it must fail
        QTest::addColumn<QByteArray>("firstAxial");

        // An empty count list marks a row that must fail. It cannot be confused with an answer
        // without images, which is six zeros.
        const QList<int> fail;
        // Two axial images, "foo" and "bar", and one in the last view give the counts 2, 0, 0, 0,
        // 0, 1.
        QTest::newRow("valid") << QByteArray(R"({"axial": ["Zm9v", "YmFy"], "gradCAM_sagittal": ["Zg=="]})")
                               << QList<int>{2, 0, 0, 0, 0, 1} << QByteArray("foo");
        QTest::newRow("empty answer") << QByteArray("{}") << QList<int>{0, 0, 0, 0, 0, 0} << QByteArray();
        QTest::newRow("null views") << QByteArray(R"({"axial": null, "gradCAM_coronal": null, "coronal": []})")
                                    << QList<int>{0, 0, 0, 0, 0, 0} << QByteArray();
        // "/" may arrive escaped in JSON text; the image is the same.
        QTest::newRow("escaped slashes") << QByteArray(R"({"axial": ["\/\/\/\/", "+\/8="]})")
                                         << QList<int>{2, 0, 0, 0, 0, 0} << QByteArray::fromHex("ffffff");
        // Unknown keys are skipped whatever their value. Keys are case-sensitive, so "Axial" is
        // unknown too and its number does no harm.
        QTest::newRow("unknown keys of any kind")
            << QByteArray(R"({"extra": [1, {"a": [null]}], "axial": ["Zm9v"], "note": "x", "n": 1.5, "Axial": 7})")
            << QList<int>{1, 0, 0, 0, 0, 0} << QByteArray("foo");
        QTest::newRow("an unknown key twice") << QByteArray(R"({"x": 1, "axial": ["Zm9v"], "x": 2})")
                                              << QList<int>{1, 0, 0, 0, 0, 0} << QByteArray("foo");
        // A repeated view key is refused because either list could be the one meant; a repeated
        // unknown key, as in the row above, changes nothing.
        QTest::newRow("a view key twice") << QByteArray(R"({"axial": ["Zm9v"], "axial": []})") << fail << QByteArray();
        // A null view still counts as the key's first appearance.
        QTest::newRow("a view key twice, once null")
            << QByteArray(R"({"axial": null, "axial": ["Zm9v"]})") << fail << QByteArray();
        QTest::newRow("unpadded") << QByteArray(R"({"axial": ["Zg"]})") << fail << QByteArray();
        QTest::newRow("bad character") << QByteArray(R"({"axial": ["Zm9v", "Zm.v"]})") << fail << QByteArray();
        QTest::newRow("bad length") << QByteArray(R"({"axial": ["Zm9vZ"]})") << fail << QByteArray();
        QTest::newRow("non-array view") << QByteArray(R"({"sagittal": "Zm9v"})") << fail << QByteArray();
        // Only null means "no images"; other values that many languages treat as empty, such as 0
        // and false, are faults.
        QTest::newRow("view a number") << QByteArray(R"({"gradCAM_axial": 0})") << fail << QByteArray();
        QTest::newRow("view false") << QByteArray(R"({"gradCAM_axial": false})") << fail << QByteArray();
        QTest::newRow("non-string element") << QByteArray(R"({"axial": ["Zm9v", 1]})") << fail << QByteArray();
        QTest::newRow("nested list element") << QByteArray(R"({"axial": [["Zm9v"]]})") << fail << QByteArray();
        QTest::newRow("object element") << QByteArray(R"({"axial": [{}]})") << fail << QByteArray();
        QTest::newRow("top level a list") << QByteArray(R"([{"axial": []}])") << fail << QByteArray();
        QTest::newRow("top level a string") << QByteArray(R"("axial")") << fail << QByteArray();
        QTest::newRow("trailing bytes") << QByteArray(R"({} {})") << fail << QByteArray();
        // JSON allows a tab inside a string only as an escape. The value is ignored but its syntax
        // is still checked, here and in the rows below.
        QTest::newRow("control character in an unknown key's text")
            << QByteArray("{\"x\": \"a\tb\"}") << fail << QByteArray();
        QTest::newRow("bad escape") << QByteArray(R"({"x": "\q"})") << fail << QByteArray();
        QTest::newRow("lone surrogate") << QByteArray(R"({"x": "\ud800"})") << fail << QByteArray();
        QTest::newRow("malformed UTF-8") << QByteArray("{\"x\": \"\xc3(\"}") << fail << QByteArray();
        // The brackets balance, so this is valid JSON; it is the depth of 300 levels that is
        // refused. The comparison with a general reader further down therefore keeps to shallow
        // nesting.
        QTest::newRow("deeply nested unknown key")
            << QByteArray("{\"x\": " + QByteArray(300, '[') + QByteArray(300, ']') + "}") << fail << QByteArray();
    }
    void readsTheAnswer()
    {
        QFETCH(QByteArray, body);
        QFETCH(QList<int>, counts);
        QFETCH(QByteArray, firstAxial);

        // Stays empty if the reader throws, so a failing row can require both that there is no
        // answer and that there is an error text.
        std::optional<SliceAnswer> answer;
        QString error;
        try {
            answer = readSliceAnswer(body);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        if (counts.isEmpty()) {
            QVERIFY(!answer);
            QVERIFY(!error.isEmpty());
            return;
        }
        QVERIFY2(answer, qPrintable(error));
        QList<int> found;
        // The views are held by position rather than by key, in the order of kViewKeys, so the
        // sizes line up with the expected counts.
        for (const auto &view : answer->views)
            found.append(int(view.size()));
        QCOMPARE(found, counts);
        // An empty expected image means the row does not look at one; this also keeps views[0][0]
        // from being read when the axial view is empty.
        if (!firstAxial.isEmpty())
            QCOMPARE(answer->views[0][0], firstAxial);
    }

    // The answer's reader is a JSON reader of its own: on any value under an unknown key it must judge exactly as
    // a general strict reader does.
    void judgesJsonAsAGeneralReaderDoes_data()
    {
        QTest::addColumn<QByteArray>("value");
        // Grouped as numbers, literals, strings, then lists and objects. Among the strings are
        // surrogate pairs whole and broken, and raw UTF-8 at its limits: overlong forms, an
        // encoded surrogate, and f4 8f bf bf, the highest code point, beside f4 90 80 80, one past
        // it. Doubled backslashes leave the escape for the reader under test to handle.
        const char *values[] = {
            "0",
            "-0",
            "12",
            "01",
            "-",
            "1.",
            ".5",
            "1.5e+3",
            "1E-3",
            "1e",
            "+1",
            "1.5e",
            "-01",
            "2e+",
            "0x1",
            "true",
            "tru",
            "false",
            "fals",
            "null",
            "nul",
            "nulll",
            "NaN",
            "Infinity",
            "\"\"",
            "\"\\u0041\"",
            "\"\\u00e9\"",
            "\"\\uD83D\\uDE00\"",
            "\"\\ud83d\"",
            "\"\\ude00\"",
            "\"\\ud83d\\u0041\"",
            "\"\\u12\"",
            "\"\\u12G4\"",
            "\"\\x41\"",
            "\"\\'\"",
            "\"a\\\"",
            "\"\xc3\xa9\"",
            "\"\xc0\xaf\"",
            "\"\xe0\x80\xaf\"",
            "\"\xed\xa0\x80\"",
            "\"\xef\xbf\xbf\"",
            "\"\xf0\x9f\x98\x80\"",
            "\"\xf4\x8f\xbf\xbf\"",
            "\"\xf4\x90\x80\x80\"",
            "\"\xf5\x80\x80\x80\"",
            "\"\xe2\x82\"",
            "\"\x80\"",
            "\"\x7f\"",
            "\"\x1f\"",
            "\"a",
            "[",
            "[1,]",
            "[,1]",
            "[1 2]",
            "[[], {}, [[]]]",
            "{\"a\":1,}",
            "{\"a\" 1}",
            "{1: 2}",
            "{\"a\":}",
            "{\"a\":1 \"b\":2}",
            " [ 1 , { \"k\" : [ null ] } ] ",
            "[\t1\r\n]",
            "[\f1]",
            "[\v1]",
            "[1]]",
            "{}}",
            "",
        };
        // Control and non-ASCII bytes are percent-encoded in the row name, so 0x1f reads as %1F,
        // while common JSON punctuation stays legible. The "%s" format is needed because the names
        // themselves contain percent signs.
        for (const char *value : values)
            QTest::addRow("%s", QByteArray(value).toPercentEncoding(" []{},:-.+\"").constData()) << QByteArray(value);

        // Bytes changed, dropped and doubled at random in a document that uses every kind of value.
        const QByteArray document =
            R"([{"a": [1, -2.5e3, true, false, null], "\u00e9\n": "x\/y"}, [], {}, "æ¥", 0.25])";
        // A fixed seed gives the same mutations on every run, so a failing row can be run again by
        // its number.
        QRandomGenerator random(20261215);
        // Structural characters, digits, letters of the literals, stray UTF-8 bytes and control
        // characters: replacements likely to turn one valid token into another or to break one.
        const char alphabet[] = "{}[],:\"\\ 0123456789.eE+-tfnrul\x80\xbf\xc3\xe6\x00\x1f";
        for (int i = 0; i < 400; ++i) {
            QByteArray mutated = document;
            // The upper bound is exclusive, so each row gets one, two or three edits. That is far
            // too few to empty the document, so there is always a position to pick.
            for (int k = int(random.bounded(1, 4)); k > 0; --k) {
                const int at = int(random.bounded(mutated.size()));
                switch (random.bounded(3)) {
                case 0:
                    // The array holds a zero byte before its end, so its length comes from sizeof,
                    // less the closing zero; strlen would lose the symbols after it.
                    mutated[at] = alphabet[random.bounded(int(sizeof alphabet) - 1)];
                    break;
                case 1:
                    mutated.remove(at, 1);
                    break;
                default:
                    mutated.insert(at, mutated[at]);
                    break;
                }
            }
            QTest::addRow("mutation %d", i) << mutated;
        }
    }
    void judgesJsonAsAGeneralReaderDoes()
    {
        QFETCH(QByteArray, value);
        // The value sits between an unknown key and a valid view, so it must also end in the right
        // place. "[1]]" or "{}}" closes too much and spoils what follows.
        const QByteArray body = "{\"x\": " + value + ", \"axial\": [\"Zm9v\"]}";
        // The general reader judges the same complete body, given as a range so that zero bytes
        // are included. Only acceptance is compared, not the parsed content.
        const bool expected = nlohmann::json::accept(body.constBegin(), body.constEnd());
        bool accepted = true;
        try {
            readSliceAnswer(body);
        } catch (const std::exception &) {
            accepted = false;
        }
        QCOMPARE(accepted, expected);
    }

    // A view key may be written with escapes; a byte order mark may lead.
    void readsViewKeysWrittenWithEscapes()
    {
        const SliceAnswer answer = readSliceAnswer("\xef\xbb\xbf {\"\\u0061xial\": [\"Zm9v\"], \"sagittal\": null}");
        QCOMPARE(answer.views[0], QList<QByteArray>{"foo"});
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 readSliceAnswer(R"({"axial": ["Zm9v"], "\u0061xial": []})")); // twice after all
    }

    // Each image comes back decoded beside its file: plain grey slices stay 8-bit grey, heat-maps are 32-bit, and
    // an image that cannot be decoded is null at its place without stopping the others. Its file is written as
    // received, as every file is.
    void returnsTheDecodedImages()
    {
        // Width and height differ and the ramp is not symmetric, so a swapped axis or a flipped
        // image would not compare equal.
        const QImage grey = greyRamp(5, 3);
        QImage colour(4, 2, QImage::Format_RGB32);
        colour.fill(qRgb(200, 30, 10));
        // One odd pixel in the bottom right corner gives the otherwise even colour image an
        // orientation.
        colour.setPixel(3, 1, qRgb(1, 2, 3));
        // The PNG signature and header chunk take 33 bytes, so 40 leave the image's size readable
        // but none of its pixel data.
        const QByteArray broken = pngOf(grey).left(40); // a PNG cut short after its header
        // The two undecodable images stand between good ones, so the last entry shows that later
        // images keep their index.
        const QList<QByteArray> axial = {pngOf(grey), broken, image('z'), pngOf(grey.mirrored())};
        const QList<QByteArray> heat = {pngOf(colour), pngOf(grey)};
        m_server->on("GET", "/ai/slice/all/M01/3",
                     Answer::json("{\"gradCAM_axial\": " + list(heat) + ", \"axial\": " + list(axial) + "}"));

        const Outcome<SliceSet> outcome = fetch();

        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        // A reference into outcome, valid as long as outcome is neither changed nor destroyed.
        const QList<QImage> &plain = outcome.value->images(QStringLiteral("axial"));
        QCOMPARE(plain.size(), 4);
        QCOMPARE(plain[0].format(), QImage::Format_Grayscale8);
        QCOMPARE(plain[0], grey);
        QVERIFY(plain[1].isNull());
        QVERIFY(plain[2].isNull());
        QCOMPARE(plain[3], grey.mirrored());
        // Includes the broken images: their files must hold the bytes received although their
        // QImage is null.
        for (int i = 0; i < axial.size(); ++i)
            QCOMPARE(contentsOf(outcome.value->files(QStringLiteral("axial"))[i]), axial[i]);

        const QList<QImage> &heatMaps = outcome.value->images(QStringLiteral("gradCAM_axial"));
        QCOMPARE(heatMaps.size(), 2);
        QCOMPARE(heatMaps[0].format(), QImage::Format_RGB32);
        QCOMPARE(heatMaps[0], colour);
        QCOMPARE(heatMaps[1].depth(), 32); // a grey heat-map is widened, so every heat-map draws the same way
        // The pixel in the far corner, grey 62, has to keep its value when widened to 32 bits.
        QCOMPARE(heatMaps[1].pixel(4, 2), grey.pixel(4, 2));
        for (const QString &key : {QStringLiteral("coronal"), QStringLiteral("gradCAM_sagittal")})
            QVERIFY(outcome.value->images(key).isEmpty());

        // The images outlive the download and its other images.
        const QImage kept = plain[3];
        const SliceSet copy = *outcome.value;
        QCOMPARE(copy.images(QStringLiteral("axial"))[0], grey);
        QCOMPARE(kept, grey.mirrored());
    }

    // The answer is read, written and decoded off the UI thread: its event loop keeps turning meanwhile. Judged
    // against the time the whole download takes, not against a clock, so a slow or busy machine does not fail it.
    void uiThreadKeepsTurningWhileALargeAnswerIsProcessed()
    {
        // Four different images are encoded once and repeated, which gives the client 800 images
        // to process without the test having to encode as many.
        QList<QByteArray> pngs;
        for (int i = 0; i < 4; ++i)
            pngs.append(pngOf(greyRamp(256, 256, i)));
        QList<QByteArray> images;
        for (int i = 0; i < 400; ++i)
            images.append(pngs[i % pngs.size()]);
        m_server->on("GET", "/ai/slice/all/M01/3",
                     Answer::json("{\"axial\": " + list(images) + ", \"gradCAM_axial\": " + list(images) + "}"));
        // Created only after the answer has been built, so the time spent encoding on this thread
        // does not count as a gap.
        UiGapProbe probe;
        QElapsedTimer clock;
        clock.start();

        const Outcome<SliceSet> outcome = fetch(QStringLiteral("M01"), 3);

        const double totalMs = double(clock.nsecsElapsed()) / 1e6;
        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        QCOMPARE(outcome.value->images(QStringLiteral("gradCAM_axial")).size(), 400);
        // The last heat-map is decoded, so the measured time covers the work and not an early
        // exit.
        QVERIFY(!outcome.value->images(QStringLiteral("gradCAM_axial")).constLast().isNull());
        const double gapMs = probe.longestGapMs();
        // For example, if the whole download takes 900 ms, no single gap may reach 300 ms. Doing
        // the work on this thread would make one gap of nearly the full time.
        QVERIFY2(gapMs < totalMs / 3, qPrintable(QStringLiteral("longest gap %1 ms of %2 ms").arg(gapMs).arg(totalMs)));
    }

    // Progress comes on this thread and in order: the download's percentage up to 100, then the preparation's from
    // 0 to 100, each percentage once, and nothing after the task has ended.
    void reportsProgressInOrderOnThisThread()
    {
        QList<QByteArray> images;
        for (int i = 0; i < 300; ++i)
            images.append(pngOf(greyRamp(64, 64, i)));
        m_server->on("GET", "/ai/slice/all/M01/3", Answer::json("{\"axial\": " + list(images) + "}"));
        using Progress = ApiService::SliceProgress;
        struct Event {
            Progress::Stage stage;
            int percent;
            bool onThisThread;
        };
        // Shared between this function and the callback, so a report that came late would still
        // append to a live list.
        auto events = std::make_shared<QList<Event>>();
        const auto onProgress = [events](const Progress &progress) {
            // Records the thread rather than checking it here, since a failed QVERIFY only returns
            // from the function it stands in.
            events->append(
                {progress.stage, progress.percent, QThread::currentThread() == QCoreApplication::instance()->thread()});
        };

        const Outcome<SliceSet> outcome =
            outcomeOf(ApiService::fetchAndUnzipSlices(QStringLiteral("M01"), 3, onProgress));
        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        const qsizetype seen = events->size();
        // Runs the event loop for a moment, so a report still queued when the task ended would be
        // delivered and change the count.
        QTest::qWait(50);
        QCOMPARE(events->size(), seen);

        QList<int> download, preparation;
        for (const Event &event : *events) {
            QVERIFY(event.onThisThread);
            if (event.stage == Progress::Stage::Download) {
                // Once a preparation report has been seen, no download report may follow, which
                // keeps the two stages from mixing.
                QVERIFY2(preparation.isEmpty(), "a download report after the preparation began");
                download.append(event.percent);
            } else {
                preparation.append(event.percent);
            }
        }
        QVERIFY(!download.isEmpty() && !preparation.isEmpty());
        QCOMPARE(download.constLast(), 100);
        QCOMPARE(preparation.constFirst(), 0);
        QCOMPARE(preparation.constLast(), 100);
        // Each percentage must exceed the one before, which rules out repeats and steps back. With
        // a first value of 0 and a last of 100, the preparation therefore stays within that range.
        for (const QList<int> &stage : {download, preparation}) {
            for (qsizetype i = 1; i < stage.size(); ++i)
                QVERIFY2(stage[i] > stage[i - 1],
                         qPrintable(QStringLiteral("%1 after %2").arg(stage[i]).arg(stage[i - 1])));
        }
    }

    void transportFailureReachesTheCallerUnchanged_data()
    {
        QTest::addColumn<QString>("base"); // empty: the fake server, which resets the connection
        QTest::newRow("connection reset") << QString();
        QTest::newRow("nothing listening") << unreachableBaseUrl();
        QTest::newRow("base URL without a scheme") << QStringLiteral("10.0.0.5:8080");
    }
    void transportFailureReachesTheCallerUnchanged()
    {
        QFETCH(QString, base);
        m_server->on("GET", "/ai/slice/all/M01/3", Answer::reset());
        // Overrides the base URL set in init() for this function. An empty row value keeps the
        // fake server, whose registered answer is a connection reset.
        const BaseUrlScope target(base.isEmpty() ? m_server->baseUrl() : base);

        const Outcome<QString> outcome =
            outcomeOf(transportErrorOf(ApiService::fetchAndUnzipSlices(QStringLiteral("M01"), 3)));

        // If the download had completed or thrown some other type, the value would be "completed"
        // or a text starting with "another error: ".
        QCOMPARE(outcome.value, QString());
        QCOMPARE(entries(), QStringList());
    }

    void privateFolderIsThisUsersAloneAndCheckedEachTime()
    {
        m_server->on("GET", "/ai/slice/all/M01/3", Answer::json("{\"axial\": " + list({kPng}) + "}"));
        // Under mask 022 a folder requested with mode 0777 comes out as 0755, so the mode 0700
        // checked below cannot be owed to a strict mask in the environment.
        const mode_t previousMask = ::umask(022); // what a plain mkdir would leave open to others
        const Outcome<SliceSet> first = fetch();
        ::umask(previousMask);
        QVERIFY2(!first.threw(), qPrintable(first.error));

        struct stat info {};
        // lstat looks at the path itself; stat would follow a symlink and describe its target.
        QCOMPARE(::lstat(QFile::encodeName(privateDir()).constData(), &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        // The mask 07777 also covers the set-user-id, set-group-id and sticky bits, so none of
        // those may be set either.
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
        QCOMPARE(info.st_uid, ::getuid());

        // Opened up since: the next download refuses it and writes nothing more.
        QVERIFY(QFile::remove(recordDir() + QStringLiteral("/axial_0.png")));
        QCOMPARE(::chmod(QFile::encodeName(privateDir()).constData(), 0755), 0);
        const Outcome<SliceSet> second = fetch();
        QVERIFY(second.threw());
        // The error names the folder, which tells the user what to look at.
        QVERIFY2(second.error.contains(privateDir()), qPrintable(second.error));
        QVERIFY(!QFile::exists(recordDir() + QStringLiteral("/axial_0.png")));
    }

    void refusesAnUnsafePrivateFolder_data()
    {
        QTest::addColumn<Squatter>("squatter");
        QTest::newRow("directory with mode 0755") << Squatter::OpenMode;
        // Others have no access at all here; the group's search permission alone is enough for
        // refusal.
        QTest::newRow("directory with mode 0710") << Squatter::GroupOnly;
        QTest::newRow("a file") << Squatter::File;
        // The link's target has mode 0700 and the right owner, so a check that followed the link
        // would accept it.
        QTest::newRow("symlink to a private directory") << Squatter::SymlinkToPrivateFolder;
        QTest::newRow("dangling symlink") << Squatter::DanglingSymlink;
    }
    void refusesAnUnsafePrivateFolder()
    {
        QFETCH(Squatter, squatter);
        const QByteArray place = QFile::encodeName(privateDir());
        const QString elsewhere = m_temp->filePath(QStringLiteral("elsewhere"));
        switch (squatter) {
        case Squatter::OpenMode:
        case Squatter::GroupOnly:
            QCOMPARE(::mkdir(place.constData(), 0700), 0);
            // The mode is set in a second step because the process mask may take bits away from
            // mkdir's argument, which could turn 0710 into the acceptable 0700.
            QCOMPARE(::chmod(place.constData(), squatter == Squatter::OpenMode ? 0755 : 0710), 0);
            break;
        // The braces give the QFile a scope of its own: a later case label may not jump past its
        // construction, and its destructor closes the file.
        case Squatter::File: {
            QFile file(privateDir());
            QVERIFY(file.open(QIODevice::WriteOnly));
            break;
        }
        case Squatter::SymlinkToPrivateFolder:
            QCOMPARE(::mkdir(QFile::encodeName(elsewhere).constData(), 0700), 0);
            QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(), place.constData()), 0);
            break;
        case Squatter::DanglingSymlink:
            // The target is never created, so anything that appears under that name was made
            // through the link.
            QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(), place.constData()), 0);
            break;
        }
        // Taken after the squatter is in place, so the final comparison shows only what the
        // download itself changed.
        const QStringList before = entries();
        m_server->on("GET", "/ai/slice/all/M01/3", Answer::json("{\"axial\": " + list({kPng}) + "}"));

        const Outcome<SliceSet> outcome = fetch();

        QVERIFY(outcome.threw());
        QVERIFY2(outcome.error.contains(privateDir()), qPrintable(outcome.error));
        QCOMPARE(entries(), before); // nothing written, nothing created, no link followed
    }
};

// Runs with a QCoreApplication and needs no display; QImage works without a GUI application. The
// .moc include that follows is required because the Q_OBJECT class is defined in a source file
// rather than a header.
QTEST_GUILESS_MAIN(TestSlices)
#include "test_slices.moc"
