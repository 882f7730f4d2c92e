/*
 * Checks how picture bytes are decoded and loaded, and how the profile panel and its avatar circle
 * show the result. The panel tests fill a ProfileInputs, build a ProfileWidget from it and read
 * back labels, geometry and painted pixels. A server picture takes two requests to one address, a
 * probe and then the load, and the tests script them separately to make either step fail; a local
 * picture takes none. The fake server and its base URL scope have to exist before the panel,
 * because building the panel starts the probe.
 */
#include "fake_server.h"
#include "my_app.h"
#include "test_support.h"
#include "ui/avatar_circle.h"
#include "ui/colors.h"
#include "ui/network_image.h"
#include "ui/text.h"
#include "widgets/profile_widget.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using testsupport::Answer;
using testsupport::BaseUrlScope;
using testsupport::FakeServer;

namespace {

// Written out as a number, so a change of the manager's ring colour in the app shows up here; the
// other ring is compared with colors::accent.
const QColor kManagerRing(0xFA, 0xFA, 0x98);
// The stripe colours lie much further apart than near() tolerates: kRed and kBlue differ by 208 in
// both red and blue, against a limit of 24.
const QColor kGreen(0x00, 0xC0, 0x00);
const QColor kRed(0xE0, 0x10, 0x10);
const QColor kBlue(0x10, 0x10, 0xE0);

// Three vertical stripes, green | red | blue, 100 pixels each: a circle that covers (rather than stretches or
// fits) the picture shows only the red middle.
QImage stripes()
{
    // A new QImage holds undefined pixels, so the three rectangles have to cover it completely:
    // columns 0 to 99, 100 to 199 and 200 to 299.
    QImage image(300, 100, QImage::Format_ARGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, 100, 100, kGreen);
    painter.fillRect(100, 0, 100, 100, kRed);
    painter.fillRect(200, 0, 100, 100, kBlue);
    return image;
}

Answer pngAnswer()
{
    return Answer::text(testsupport::pngOf(stripes()), 200, "image/png");
}

// The circle as painted, over a transparent background.
QImage paint(AvatarCircle *circle)
{
    // The fill is needed because the image starts undefined. DrawChildren is passed alone, which
    // leaves out the window background that render() paints by default; pixels the circle does not
    // touch therefore keep alpha 0, and the tests rely on that to find gaps.
    QImage image(circle->size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    circle->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Allows for smoothing at edges and in scaling, but wants the pixel almost opaque. For kRed (224,
// 16, 16), a painted (205, 30, 30) passes with differences of 19, 14 and 14.
bool near(const QColor &actual, const QColor &expected)
{
    return qAbs(actual.red() - expected.red()) <= 24 && qAbs(actual.green() - expected.green()) <= 24 &&
           qAbs(actual.blue() - expected.blue()) <= 24 && actual.alpha() >= 230;
}

// Checks a picture of stripes() in a 180 circle: ring at the edge, transparent gap, the covered red middle
// inside, transparent corners.
void verifyPainted(AvatarCircle *circle, const QColor &ring)
{
    // A failing QCOMPARE or QVERIFY returns from this helper only. The calling test is marked as
    // failed but runs on after the call.
    const QImage painted = paint(circle);
    QCOMPARE(painted.size(), QSize(180, 180));
    QVERIFY2(near(painted.pixelColor(90, 0), ring), qPrintable(painted.pixelColor(90, 0).name(QColor::HexArgb)));
    QCOMPARE(painted.pixelColor(90, 4).alpha(), 0);   // the gap between ring and picture
    QCOMPARE(painted.pixelColor(2, 2).alpha(), 0);    // outside the circle
    QVERIFY(near(painted.pixelColor(90, 90), kRed));  // centre
    // If the inner circle were 160 wide, covering would scale the picture to 480 x 160 and crop it
    // to the middle 160 columns, exactly the red stripe. Fitting would give a band about 53 high
    // that leaves this point empty, and stretching would put green at the left point and blue at
    // the right one.
    QVERIFY(near(painted.pixelColor(90, 12), kRed));  // top of the inner circle: covered, not fitted
    QVERIFY(near(painted.pixelColor(15, 90), kRed));  // left of the inner circle: cropped, not stretched
    QVERIFY(near(painted.pixelColor(165, 90), kRed)); // right of the inner circle
}

// Reads each row's label and value as a pair. A missing label becomes an empty string, so the
// comparison fails with the rows printed instead of crashing on a null pointer.
QList<QPair<QString, QString>> rowsOf(const ProfileWidget &panel)
{
    QList<QPair<QString, QString>> rows;
    for (QWidget *row : panel.findChildren<QWidget *>(QStringLiteral("infoRow"))) {
        const auto *label = row->findChild<QLabel *>(QStringLiteral("infoLabel"));
        const auto *value = row->findChild<QLabel *>(QStringLiteral("infoValue"));
        rows.append({label ? label->text() : QString(), value ? value->text() : QString()});
    }
    return rows;
}

QString nameOf(const ProfileWidget &panel)
{
    const auto *name = panel.findChild<QLabel *>(QStringLiteral("profileName"));
    return name ? name->text() : QString();
}

// The date parts are strings that keep their leading zeros, so the panel can join them as
// 1950/03/07 without formatting numbers. The id also ends up in the picture path.
MemberModel sampleMember()
{
    MemberModel member;
    member.id = QStringLiteral("A123456789");
    member.name = QStringLiteral("王小明");
    member.sex = QStringLiteral("男");
    member.birthYear = QStringLiteral("1950");
    member.birthMonth = QStringLiteral("03");
    member.birthDay = QStringLiteral("07");
    member.recordCount = QStringLiteral("4");
    return member;
}

ManagerModel sampleManager()
{
    ManagerModel manager;
    manager.id = QStringLiteral("D001");
    manager.name = QStringLiteral("陳醫師");
    manager.department = QStringLiteral("神經內科");
    manager.numMembers = QStringLiteral("12");
    return manager;
}

using Rows = QList<QPair<QString, QString>>;

// The rows of sampleMember(), sampleManager() and the placeholder member, as the panel must show them.
const Rows kSampleMemberRows{{QStringLiteral("身分證字號"), QStringLiteral("A123456789")},
                             {QStringLiteral("出生日期"), QStringLiteral("1950/03/07")},
                             {QStringLiteral("性別"), QStringLiteral("男")},
                             {QStringLiteral("影像紀錄"), QStringLiteral("4")}};
const Rows kSampleManagerRows{{QStringLiteral("編號"), QStringLiteral("D001")},
                              {QStringLiteral("科別"), QStringLiteral("神經內科")},
                              {QStringLiteral("成員人數"), QStringLiteral("12")}};
const Rows kPlaceholderMemberRows{{QStringLiteral("身分證字號"), QStringLiteral("--")},
                                  {QStringLiteral("出生日期"), QStringLiteral("--/--/--")},
                                  {QStringLiteral("性別"), QStringLiteral("--")},
                                  {QStringLiteral("影像紀錄"), QStringLiteral("--")}};

// What the fake server does with the two requests for a picture. Refused fails the probe;
// Undecodable passes the probe but sends bytes that are no image; LoadRefused and LoadCut answer
// the probe properly and fail the second request, by status or by a broken transfer.
enum class Serve { Picture, Refused, Undecodable, LoadRefused, LoadCut };

} // namespace

// Makes the types usable as test data columns. The macros have to stand outside any namespace,
// which is why they follow the anonymous one that defines Rows and Serve.
Q_DECLARE_METATYPE(testsupport::Answer)
Q_DECLARE_METATYPE(Rows)
Q_DECLARE_METATYPE(Serve)
Q_DECLARE_METATYPE(ProfileInputs)

class TestProfileWidget final : public QObject {
    Q_OBJECT

private slots:
    // A picture whose PNG chunk claims 1.6 GB in a few hundred bytes is no picture: the general reader would
    // allocate and clear what the chunk claims. A whole PNG still reads.
    void pictureBytesThatLieAboutTheirSizeAreRefused()
    {
        QImage small(4, 3, QImage::Format_RGB32);
        small.fill(Qt::red);
        const QByteArray whole = testsupport::pngOf(small);
        QCOMPARE(imageFromServerBytes(whole).size(), QSize(4, 3));
        QByteArray bomb = whole.left(33); // signature and IHDR
        // A PNG chunk starts with a four-byte length and a four-byte type. The length 0x60000000
        // is 1,610,612,736 bytes, while just 64 follow. The first 33 bytes are kept from a real
        // PNG, 8 of signature and 25 of IHDR, so the header is valid and the false length is the
        // reason to refuse.
        bomb += QByteArray::fromHex("60000000") + "tEXt" + QByteArray(64, 'a');
        QVERIFY(imageFromServerBytes(bomb).isNull());
        // The closing IEND chunk is 12 bytes: length, type and checksum. Cutting 5 removes the
        // checksum and the last letter of the type, so the pixel data is still complete and the
        // picture has to be refused all the same.
        QVERIFY(imageFromServerBytes(whole.left(whole.size() - 5)).isNull());
    }

    // QtTest calls this before the first test function, wherever it stands among the slots.
    void initTestCase() { MyApp::configure(*qApp); }

    void networkImage_data();
    void networkImage();
    void serverPicture_data();
    void serverPicture();
    void localPicture_data();
    void localPicture();
    void details_data();
    void details();
    void rowLook();
    void discardedWhileLoading_data();
    void discardedWhileLoading();
    void avatarSpinner();
    void longNamesAreElided_data();
    void longNamesAreElided();
};

// Covers a good picture and the ways a load can fail: by status, by content, by a broken transfer,
// by a bad address and by a refused connection. In each failing row the outcome is a null image.
void TestProfileWidget::networkImage_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QString>("url"); // empty: the fake server's picture
    QTest::addColumn<bool>("expectImage");

    const QString served;
    QTest::newRow("png") << pngAnswer() << served << true;
    // The body would decode, so this row shows that the status alone is enough to reject the
    // answer.
    QTest::newRow("refusal carrying a picture")
        << Answer::text(testsupport::pngOf(stripes()), 404, "image/png") << served << false;
    QTest::newRow("not a picture") << Answer::text("<html>no</html>", 200, "image/png") << served << false;
    // The content type is set so that the cut transfer, not a missing type, is what makes this row
    // fail.
    QTest::newRow("truncated") << Answer::truncated(testsupport::pngOf(stripes())).withContentType("image/png")
                               << served << false;
    QTest::newRow("unparsable address") << pngAnswer() << QStringLiteral("not a url") << false;
    // The last two rows bring their own address, so their scripted answer goes unused and the fake
    // server has to see no request.
    QTest::newRow("nobody listening") << pngAnswer() << QStringLiteral("http://127.0.0.1:1/pic.png") << false;
}

void TestProfileWidget::networkImage()
{
    QFETCH(Answer, answer);
    QFETCH(QString, url);
    QFETCH(bool, expectImage);
    FakeServer server;
    server.on("GET", "/pic.png", answer);
    const testsupport::DiagnosticsCapture console;

    // Waits for the asynchronous load to finish and keeps either its value or its error. Failures
    // are reported as a null image and not as an exception, so the value can be read in every row.
    const auto outcome =
        testsupport::outcomeOf(loadNetworkImage(url.isEmpty() ? server.baseUrl() + QStringLiteral("/pic.png") : url));
    QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
    QCOMPARE(!outcome.value->isNull(), expectImage);
    // Column 150 lies in the red stripe, which covers 100 to 199. The colour is compared exactly,
    // since PNG is lossless and nothing scales the image here.
    if (expectImage)
        QCOMPARE(outcome.value->pixelColor(150, 50), kRed);
    // A direct load makes a single request; the probe belongs to the panel and not to this
    // function.
    QCOMPARE(server.requestCount(), url.isEmpty() ? 1 : 0);
    // A failed load leaves no line in the diagnostics either.
    QVERIFY(console.lines().isEmpty());
}

void TestProfileWidget::serverPicture_data()
{
    QTest::addColumn<ProfileInputs>("inputs");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<Serve>("serve");
    QTest::addColumn<QColor>("ring");
    QTest::addColumn<Rows>("rows");

    ProfileInputs member;
    member.member = sampleMember();
    ProfileInputs manager;
    manager.role = QStringLiteral("manager");
    manager.manager = sampleManager();
    // Copies the member's inputs and changes the role alone, so the row shows that a role other
    // than "manager" gets the member's path, ring and rows.
    ProfileInputs otherRole = member;
    otherRole.role = QStringLiteral("doctor");
    // Left at its defaults, which carry the id "--". That id goes into the path unchanged, so the
    // placeholder still sends a probe.
    ProfileInputs placeholder;

    const QByteArray memberPath = "/member/Profile/A123456789";
    const QByteArray managerPath = "/manager/Profile/D001";
    const Rows memberDetails = kSampleMemberRows;
    const Rows managerDetails = kSampleManagerRows;
    QTest::newRow("member picture") << member << memberPath << Serve::Picture << colors::accent << memberDetails;
    QTest::newRow("manager picture") << manager << managerPath << Serve::Picture << kManagerRing << managerDetails;
    QTest::newRow("other role is a member")
        << otherRole << memberPath << Serve::Picture << colors::accent << memberDetails;
    QTest::newRow("member refused") << member << memberPath << Serve::Refused << colors::accent << memberDetails;
    QTest::newRow("manager refused") << manager << managerPath << Serve::Refused << kManagerRing << managerDetails;
    QTest::newRow("undecodable picture") << member << memberPath << Serve::Undecodable << colors::accent
                                         << memberDetails;
    QTest::newRow("picture refused after the probe")
        << manager << managerPath << Serve::LoadRefused << kManagerRing << managerDetails;
    QTest::newRow("connection lost after the probe")
        << member << memberPath << Serve::LoadCut << colors::accent << memberDetails;
    QTest::newRow("placeholder member") << placeholder << QByteArray("/member/Profile/--") << Serve::Refused
                                        << colors::accent << kPlaceholderMemberRows;
}

void TestProfileWidget::serverPicture()
{
    QFETCH(ProfileInputs, inputs);
    QFETCH(QByteArray, path);
    QFETCH(Serve, serve);
    QFETCH(QColor, ring);
    QFETCH(Rows, rows);

    // Destruction runs in reverse: the panel goes first, then the base URL scope, then the server
    // they depend on.
    FakeServer server;
    const BaseUrlScope scope(server.baseUrl());
    switch (serve) {
    case Serve::Picture:
        // on() gives this answer to both the probe and the load; onSequence() below gives the
        // first answer to the probe and the second to the load.
        server.on("GET", path, pngAnswer());
        break;
    case Serve::Refused:
        break; // unscripted: 404
    case Serve::Undecodable:
        // The probe is satisfied by the status, so these bytes are requested a second time and
        // fail only when they are decoded.
        server.on("GET", path, Answer::text("GIF89a but not really", 200, "image/gif"));
        break;
    case Serve::LoadRefused:
        server.onSequence("GET", path, {pngAnswer(), Answer::status_(404)});
        break;
    case Serve::LoadCut:
        server.onSequence("GET", path, {pngAnswer(), Answer::truncated(testsupport::pngOf(stripes()))});
        break;
    }
    const testsupport::DiagnosticsCapture console;

    // Building the panel starts the probe, but its answer is handled once the event loop turns.
    // The checks up to waitForRequests() therefore see the state before any answer.
    ProfileWidget panel(inputs);
    AvatarCircle *picture = panel.picture();
    QVERIFY(picture);
    QCOMPARE(picture->size(), QSize(180, 180));
    QCOMPARE(picture->ringColor(), ring);
    // Nothing shows while the probe runs: an empty circle and no spinner.
    QVERIFY(picture->image().isNull());
    QVERIFY(!picture->isLoading());
    QCOMPARE(rowsOf(panel), rows);

    // A refused probe ends the loading. In the other cases the load follows, even when it then
    // fails.
    const int expectedRequests = serve == Serve::Refused ? 1 : 2;
    QVERIFY(server.waitForRequests(expectedRequests));
    if (serve == Serve::Picture) {
        QTRY_VERIFY(!picture->image().isNull());
        // The circle keeps the picture in its full size; scaling and cropping happen when it is
        // painted.
        QCOMPARE(picture->image().size(), QSize(300, 100));
        verifyPainted(picture, ring);
    } else {
        // A failed load gives no sign to wait for, so the test waits for a fixed time and then
        // checks that nothing has changed.
        QTest::qWait(150); // let the loading finish
        QVERIFY(picture->image().isNull());
        const QImage painted = paint(picture);
        // Without a picture the ring is still drawn and the middle stays transparent.
        QVERIFY(near(painted.pixelColor(90, 0), ring));
        QCOMPARE(painted.pixelColor(90, 90).alpha(), 0);
    }
    // The count is checked again at the end, so a retry after a failure would show up.
    QCOMPARE(server.requestCount(), expectedRequests);
    for (const auto &request : server.requests()) {
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, path); // the probe, then the picture from the address it answered
    }
    QVERIFY(!picture->isLoading());
    QCOMPARE(rowsOf(panel), rows);
    QVERIFY2(!console.joined().contains(QStringLiteral("Unhandled")), qPrintable(console.joined()));
}

// The details column holds the object name of the details widget expected for the role.
void TestProfileWidget::localPicture_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("file"); // "picture", "text", "missing" or "none"
    QTest::addColumn<bool>("expectImage");
    QTest::addColumn<QString>("details");

    const QString member = QStringLiteral("memberInfo");
    const QString manager = QStringLiteral("managerInfo");
    QTest::newRow("member with picture") << QStringLiteral("member") << QStringLiteral("picture") << true << member;
    QTest::newRow("manager role keeps the local picture")
        << QStringLiteral("manager") << QStringLiteral("picture") << true << manager;
    // With "none" the test leaves localImageFile unset, which is a different case from a path to a
    // file that does not exist.
    QTest::newRow("no file picked") << QStringLiteral("member") << QStringLiteral("none") << false << member;
    QTest::newRow("file gone") << QStringLiteral("member") << QStringLiteral("missing") << false << member;
    QTest::newRow("not a picture") << QStringLiteral("manager") << QStringLiteral("text") << false << manager;
}

void TestProfileWidget::localPicture()
{
    QFETCH(QString, role);
    QFETCH(QString, file);
    QFETCH(bool, expectImage);
    QFETCH(QString, details);

    // The directory and the files in it are removed when the test function ends.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProfileInputs inputs;
    inputs.role = role;
    inputs.useLocalImage = true;
    inputs.member = sampleMember();
    inputs.manager = sampleManager();
    if (file == QStringLiteral("picture")) {
        inputs.localImageFile = dir.filePath(QStringLiteral("face.png"));
        QVERIFY(stripes().save(*inputs.localImageFile, "PNG"));
    } else if (file == QStringLiteral("text")) {
        // The file has the extension of a picture but holds plain text, so the decision has to
        // come from the content and not from the name.
        inputs.localImageFile = dir.filePath(QStringLiteral("face.png"));
        QFile text(*inputs.localImageFile);
        QVERIFY(text.open(QIODevice::WriteOnly));
        // The QFile is closed, and its buffer written out, at the end of this block, before the
        // panel reads the file.
        text.write("just words");
    } else if (file == QStringLiteral("missing")) {
        inputs.localImageFile = dir.filePath(QStringLiteral("gone.png"));
    }

    // Nothing is scripted: the server is here to show that a local picture causes no requests.
    FakeServer server;
    const BaseUrlScope scope(server.baseUrl());
    ProfileWidget panel(inputs);
    AvatarCircle *picture = panel.picture();
    QVERIFY(picture);
    // The ring is the accent colour for the manager role too, unlike the manager's ring with a
    // server picture.
    QCOMPARE(picture->ringColor(), colors::accent);
    // Checked without waiting, since a local file is read while the panel is being built.
    QCOMPARE(!picture->image().isNull(), expectImage);
    if (expectImage)
        verifyPainted(picture, colors::accent);
    QVERIFY(!picture->isLoading());
    // The details follow the role even though the picture does not.
    QVERIFY(panel.findChild<QWidget *>(details));
    // Lets the event loop run for a while, so that a request started late would still be counted.
    QTest::qWait(100);
    QCOMPARE(server.requestCount(), 0);
}

// Where a row fills both the member and the manager, it shows that the role picks the person and
// that nothing of the other one leaks into the name or the rows.
void TestProfileWidget::details_data()
{
    QTest::addColumn<ProfileInputs>("inputs");
    QTest::addColumn<QString>("name");
    QTest::addColumn<Rows>("rows");

    ProfileInputs member;
    member.member = sampleMember();
    member.manager = sampleManager(); // never shown for a member
    QTest::newRow("member") << member << QStringLiteral("王小明") << kSampleMemberRows;

    MemberModel undated = sampleMember();
    // The three missing parts are still joined with slashes, which gives "--/--/--".
    undated.birthYear = undated.birthMonth = undated.birthDay = QStringLiteral("--");
    undated.name = QString(); // an empty name stays empty
    ProfileInputs noBirthDate;
    noBirthDate.member = undated;
    QTest::newRow("member without birth date") << noBirthDate << QString()
                                               << Rows{{QStringLiteral("身分證字號"), QStringLiteral("A123456789")},
                                                       {QStringLiteral("出生日期"), QStringLiteral("--/--/--")},
                                                       {QStringLiteral("性別"), QStringLiteral("男")},
                                                       {QStringLiteral("影像紀錄"), QStringLiteral("4")}};

    ProfileInputs manager;
    manager.role = QStringLiteral("manager");
    manager.member = sampleMember(); // never shown for a manager
    manager.manager = sampleManager();
    QTest::newRow("manager") << manager << QStringLiteral("陳醫師") << kSampleManagerRows;

    // Copied from the manager row with both people filled in, so the expected member name and rows
    // show which branch was taken.
    ProfileInputs shouting = manager;
    shouting.role = QStringLiteral("Manager"); // only the exact text selects the manager
    QTest::newRow("role compared exactly") << shouting << QStringLiteral("王小明") << kSampleMemberRows;

    ProfileInputs placeholder;
    placeholder.role = QStringLiteral("manager");
    QTest::newRow("placeholder manager") << placeholder << QStringLiteral("--")
                                         << Rows{{QStringLiteral("編號"), QStringLiteral("--")},
                                                 {QStringLiteral("科別"), QStringLiteral("--")},
                                                 {QStringLiteral("成員人數"), QStringLiteral("--")}};

    // Qt labels guess the text format by default and would render these tags as bold and italic.
    // The row expects the tags to appear as text.
    MemberModel markup = sampleMember();
    markup.name = QStringLiteral("<b>Bob</b>");
    markup.sex = QStringLiteral("<i>x</i>");
    ProfileInputs rich;
    rich.member = markup;
    QTest::newRow("values shown as they stand") << rich << QStringLiteral("<b>Bob</b>")
                                                << Rows{{QStringLiteral("身分證字號"), QStringLiteral("A123456789")},
                                                        {QStringLiteral("出生日期"), QStringLiteral("1950/03/07")},
                                                        {QStringLiteral("性別"), QStringLiteral("<i>x</i>")},
                                                        {QStringLiteral("影像紀錄"), QStringLiteral("4")}};
}

void TestProfileWidget::details()
{
    QFETCH(ProfileInputs, inputs);
    QFETCH(QString, name);
    QFETCH(Rows, rows);

    inputs.useLocalImage = true; // the details ignore where the picture comes from; no requests here
    ProfileWidget panel(inputs);
    QCOMPARE(nameOf(panel), name);
    QCOMPARE(rowsOf(panel), rows);
    // Goes over every label in the panel, titles and captions included, so a label added later
    // without a plain text format fails here.
    for (const QLabel *label : panel.findChildren<QLabel *>())
        QCOMPARE(label->textFormat(), Qt::PlainText);
}

// Measures the panel after it is shown, because the layout gives its children their final geometry
// only then. The local picture option is set without a file, which keeps the server out of the
// test.
void TestProfileWidget::rowLook()
{
    ProfileInputs inputs;
    inputs.useLocalImage = true;
    inputs.member = sampleMember();
    ProfileWidget panel(inputs);
    panel.resize(340, 700);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));

    const auto *title = panel.findChild<QLabel *>(QStringLiteral("profileTitle"));
    QVERIFY(title);
    QCOMPARE(title->text(), QStringLiteral("個人檔案"));
    QCOMPARE(title->font().pixelSize(), 20);
    QVERIFY(title->font().bold());
    const auto *name = panel.findChild<QLabel *>(QStringLiteral("profileName"));
    QCOMPARE(name->font().pixelSize(), 20);
    QVERIFY(name->font().bold());

    // Top to bottom, centred, 20 apart: title, picture, details.
    const QWidget *details = panel.findChild<QWidget *>(QStringLiteral("memberInfo"));
    AvatarCircle *picture = panel.picture();
    // QRect::bottom() is top + height - 1, the last row inside, so 1 more is subtracted to get the
    // gap. A title from 0 with height 30 has bottom 29; a picture that starts at 50 gives 50 - 29
    // - 1 = 20.
    QCOMPARE(picture->geometry().top() - title->geometry().bottom() - 1, 20);
    QCOMPARE(details->geometry().top() - picture->geometry().bottom() - 1, 20);
    // One pixel of difference is allowed because the centre of an even width is rounded to a whole
    // pixel.
    QVERIFY(qAbs(picture->geometry().center().x() - panel.rect().center().x()) <= 1);
    QVERIFY(qAbs(title->geometry().center().x() - panel.rect().center().x()) <= 1);
    QCOMPARE(panel.findChildren<QWidget *>(QStringLiteral("divider")).size(), 2);

    const auto rows = panel.findChildren<QWidget *>(QStringLiteral("infoRow"));
    QCOMPARE(rows.size(), 4);
    for (QWidget *row : rows) {
        const auto *label = row->findChild<QLabel *>(QStringLiteral("infoLabel"));
        const auto *value = row->findChild<QLabel *>(QStringLiteral("infoValue"));
        QCOMPARE(row->width(), details->width());
        QCOMPARE(label->geometry().left(), 0);
        // The value's text ends at the row's right edge.
        QCOMPARE(value->geometry().right(), row->width() - 1);
        QVERIFY(value->alignment() & Qt::AlignRight);
        for (const QLabel *text : {label, value}) {
            QCOMPARE(text->font().pixelSize(), 16);
            QCOMPARE(text->font().weight(), QFont::Medium);
        }
        const QColor labelColor = label->palette().color(QPalette::WindowText);
        QCOMPARE(value->palette().color(QPalette::WindowText), QColor(Qt::white));
        // White has no saturation either, so the lightness is what tells this grey from the white
        // of the value.
        QVERIFY(labelColor.lightness() < 255);
        QVERIFY(labelColor.saturation() == 0); // a grey
    }
}

void TestProfileWidget::discardedWhileLoading_data()
{
    QTest::addColumn<bool>("duringProbe");
    QTest::newRow("during the probe") << true;
    QTest::newRow("during the picture") << false;
}

// Deletes the panel while one of its two requests is still open. The answer then arrives for an
// object that no longer exists, and it has to be dropped without touching the circle or starting
// another request.
void TestProfileWidget::discardedWhileLoading()
{
    QFETCH(bool, duringProbe);
    FakeServer server;
    const BaseUrlScope scope(server.baseUrl());
    Answer delayed = pngAnswer();
    // Changes the answer in place, so the returned value can be ignored.
    delayed.withDelay(300);
    if (duringProbe)
        server.on("GET", "/member/Profile/A123456789", delayed);
    else
        server.onSequence("GET", "/member/Profile/A123456789", {pngAnswer(), delayed});
    const testsupport::DiagnosticsCapture console;

    ProfileInputs inputs;
    inputs.member = sampleMember();
    // Held by pointer so that the test picks the moment of deletion.
    auto panel = std::make_unique<ProfileWidget>(inputs);
    QVERIFY(server.waitForRequests(duringProbe ? 1 : 2));
    QVERIFY(panel->picture()->image().isNull());
    panel.reset(); // the host replaced the panel: the answer must not reach the deleted circle

    // Longer than the 300 ms delay, so the held answer has arrived by the time the requests are
    // counted.
    QTest::qWait(500);
    if (duringProbe)
        QCOMPARE(server.requestCount(), 1); // a discarded panel loads no picture
    else
        QCOMPARE(server.requestCount(), 2);
    QVERIFY2(!console.joined().contains(QStringLiteral("Unhandled")), qPrintable(console.joined()));
}

// Uses the circle by itself, without a panel or a server, to show that loading and image are set
// from outside.
void TestProfileWidget::avatarSpinner()
{
    AvatarCircle circle(48, colors::accent, 3);
    QCOMPARE(circle.size(), QSize(48, 48));
    circle.show();
    QVERIFY(QTest::qWaitForWindowExposed(&circle));
    QVERIFY(!circle.isLoading());
    const QImage idle = paint(&circle);
    QCOMPARE(idle.pixelColor(24, 24).alpha(), 0);

    circle.setLoading(true);
    QVERIFY(circle.isLoading());
    const QImage loading = paint(&circle);
    // Looks at the 24 x 24 pixels in the middle of the 48 wide circle, well away from the ring.
    // Pixels blended at the edge of the arc are not pure white and are not counted. One pure white
    // pixel is enough, because the arc's position changes as it turns.
    int white = 0; // the spinner's arc, around the centre
    for (int y = 12; y < 36; ++y)
        for (int x = 12; x < 36; ++x)
            white += loading.pixelColor(x, y) == QColor(Qt::white) ? 1 : 0;
    QVERIFY(white > 0);

    circle.setLoading(false);
    QVERIFY(!circle.isLoading());
    circle.setImage(stripes());
    circle.setImage(QImage()); // a null image empties the circle again
    QCOMPARE(paint(&circle).pixelColor(24, 24).alpha(), 0);
}

// Both roles run through the same checks, since each takes its name from a different model.
void TestProfileWidget::longNamesAreElided_data()
{
    QTest::addColumn<QString>("role");
    QTest::newRow("member") << QStringLiteral("member");
    QTest::newRow("manager") << QStringLiteral("manager");
}

// A name longer than the panel ends in "…", whole in its tooltip; the picture is named after the person.
void TestProfileWidget::longNamesAreElided()
{
    QFETCH(QString, role);
    const QString name = QStringLiteral("陳").repeated(30);
    ProfileInputs inputs;
    inputs.role = role;
    inputs.useLocalImage = true;
    // Both models get the long name on top of placeholder values, so the expected text is the same
    // for either role.
    MemberModel member = MemberModel::placeholder();
    member.name = name;
    inputs.member = member;
    ManagerModel manager = ManagerModel::placeholder();
    manager.name = name;
    inputs.manager = manager;
    ProfileWidget panel(inputs);
    panel.resize(343, 800); // the panel's column in a 1600-wide window
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto *label = panel.findChild<ElidedLabel *>(QStringLiteral("profileName"));
    QVERIFY(label);
    QCOMPARE(label->text(), name);
    QVERIFY(label->isElided());
    QVERIFY(label->shownText().endsWith(QStringLiteral("…")));
    // The label has to stay inside the panel; a long name must not push it past the right edge.
    QVERIFY(label->geometry().right() < panel.width());
    QCOMPARE(label->toolTip(), name);
    QCOMPARE(panel.picture()->accessibleName(), name);

    // A short name is drawn whole, without a tooltip.
    label->setFullText(QStringLiteral("林醫師"));
    QVERIFY(!label->isElided());
    QVERIFY(label->toolTip().isEmpty());

    // The elision follows the font as well as the text and the width.
    label->setFullText(name);
    QVERIFY(label->isElided());
    const QFont large = label->font();
    QFont tiny = large;
    // At 2 pixels the 30 characters need roughly 60 pixels, so the name fits and its tooltip has
    // to go. Restoring the large font has to bring both back. Neither step changes the text or the
    // width, so setFont() by itself has to renew the elision.
    tiny.setPixelSize(2);
    label->setFont(tiny);
    QCOMPARE(label->shownText(), name);
    QVERIFY(label->toolTip().isEmpty());
    label->setFont(large);
    QVERIFY(label->shownText().endsWith(QStringLiteral("…")));
    QCOMPARE(label->toolTip(), name);
}

// Supplies main() with a QApplication, which widgets need; the moc file is included below because
// the test class is defined in this source file.
QTEST_MAIN(TestProfileWidget)
#include "test_profile_widget.moc"
