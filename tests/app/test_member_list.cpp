#include "fake_server.h"
#include "test_support.h"

#include "cards/member_card.h"
#include "my_app.h"
#include "ui/avatar_circle.h"
#include "ui/spinner.h"
#include "widgets/member_list_widget.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace testsupport;

Q_DECLARE_METATYPE(testsupport::Answer)

namespace {

// The second member came without an id.
const QByteArray kRoster = R"([
  {"id":"A1","sex":"男","name":"王小明","birthdate":"19600102","record_count":2},
  {"sex":"女","name":"無名氏","birthdate":null,"record_count":0}
])";

QByteArray redPng()
{
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    return pngOf(image);
}

QStringList texts(const QWidget *root, const QString &objectName)
{
    QStringList found;
    for (const QLabel *label : root->findChildren<QLabel *>(objectName))
        found << label->text();
    return found;
}

bool anySpinnerVisible(const QWidget *root)
{
    for (const Spinner *spinner : root->findChildren<Spinner *>())
        if (spinner->isVisible())
            return true;
    return false;
}

} // namespace

class TestMemberList final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { MyApp::configure(*qApp); }

    void init()
    {
        m_server = std::make_unique<FakeServer>();
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        m_store = installFakeTokenStore(QStringLiteral("manager-token"));
    }
    void cleanup()
    {
        m_baseUrl.reset();
        m_server.reset();
    }

    void selectReportsTheMember_data()
    {
        QTest::addColumn<int>("card");
        QTest::addColumn<QString>("memberId");
        QTest::addColumn<QByteArray>("picturePath");
        QTest::addColumn<bool>("hasPicture");
        QTest::addColumn<QStringList>("values");

        QTest::newRow("member with a picture") << 0 << QStringLiteral("A1") << QByteArray("/member/Profile/A1") << true
                                               << QStringList{QStringLiteral("A1"), QStringLiteral("1960/01/02"),
                                                              QStringLiteral("男"), QStringLiteral("2")};
        QTest::newRow("member without an id")
            << 1 << QStringLiteral("--") << QByteArray("/member/Profile/--") << false
            << QStringList{QStringLiteral("--"), QStringLiteral("--/--/--"), QStringLiteral("女"), QStringLiteral("0")};
    }
    void selectReportsTheMember()
    {
        QFETCH(int, card);
        QFETCH(QString, memberId);
        QFETCH(QByteArray, picturePath);
        QFETCH(bool, hasPicture);
        QFETCH(QStringList, values);
        m_server->on("POST", "/manager/MemberList", Answer::json(kRoster));
        m_server->on("GET", "/member/Profile/A1", Answer::text(redPng(), 200, "image/png"));

        QStringList opened;
        MemberListWidget list([&opened](const QString &id) { opened.append(id); });
        list.resize(900, 800);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QTRY_VERIFY(!list.isLoading());
        const QList<MemberCard *> cards = list.findChildren<MemberCard *>();
        QCOMPARE(cards.size(), 2);
        MemberCard *shown = cards.at(card);
        QCOMPARE(texts(shown, QStringLiteral("infoValue")), values);

        QTRY_VERIFY(!shown->picture()->isLoading());
        QCOMPARE(m_server->requestsTo(picturePath).value(0).target, picturePath);
        if (hasPicture)
            QCOMPARE(shown->picture()->image().pixelColor(4, 4), QColor(Qt::red));
        else
            QCOMPARE(shown->picture()->image(), QImage(QStringLiteral(":/assets/images/avatar.png")));

        QVERIFY(opened.isEmpty());
        QTest::mouseClick(shown->findChild<QPushButton *>(QStringLiteral("selectButton")), Qt::LeftButton);
        QCOMPARE(opened, QStringList{memberId});
    }

    void nothingToListShowsAnEmptyPage_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::newRow("empty roster") << Answer::json("[]");
        QTest::newRow("refused") << Answer::json(R"({"detail":"not signed in"})", 401);
    }
    void nothingToListShowsAnEmptyPage()
    {
        QFETCH(Answer, answer);
        m_server->on("POST", "/manager/MemberList", answer.withDelay(150));

        MemberListWidget list({});
        list.resize(900, 800);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QVERIFY(list.isLoading());
        QVERIFY(anySpinnerVisible(&list));

        QTRY_VERIFY(!list.isLoading());
        QTRY_VERIFY(!anySpinnerVisible(&list));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(list.findChildren<MemberCard *>().isEmpty());
        QVERIFY(list.findChildren<QLabel *>().isEmpty()); // no message either
        QVERIFY(list.findChild<QWidget *>(QStringLiteral("memberList"))->isVisible());
        QCOMPARE(m_server->requestsTo("/manager/MemberList").size(), 1);
    }

    void tokenStoreFailureIsPrinted()
    {
        m_store->loadFailure = FakeTokenStoreState::Failure::Error;
        const DiagnosticsCapture console;

        MemberListWidget list({});
        QTRY_VERIFY(!list.isLoading());
        QCOMPARE(console.lines(), QStringList{QStringLiteral("Error fetching data: fake credential store failed")});
        QVERIFY(list.findChildren<MemberCard *>().isEmpty());
        QCOMPARE(m_server->requestCount(), 0);
    }

private:
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    std::shared_ptr<FakeTokenStoreState> m_store;
};

QTEST_MAIN(TestMemberList)
#include "test_member_list.moc"
