// Opens the real window, walks it through the states worth looking at and saves a screenshot of each:
//   scripts/screenshots [output-folder [slice-answer.json]]
// (a slice answer already built skips building the sample brain's with scripts/make_slice_answer)
// Runs against an in-process fake server, so no analysis server is needed.
#include "fake_server.h"
#include "test_support.h"

#include "api/auth_service.h"
#include "cards/add_member_card.h"
#include "cards/brain_viewer_card.h"
#include "cards/custom_card.h"
#include "cards/line_chart_card.h"
#include "cards/select_record_card.h"
#include "cards/upload_form_card.h"
#include "my_app.h"
#include "navigator.h"
#include "runtime/platform.h"
#include "screens/manager_screen.h"
#include "screens/member_screen.h"
#include "screens/signin_screen.h"
#include "ui/press_hold_button.h"
#include "ui/snackbar.h"
#include "ui/workspace_frame.h"
#include "widgets/base_url_dialog.h"
#include "widgets/enlarged_plane_view.h"
#include "widgets/records_widget.h"
#include "widgets/reports_widget.h"
#include "widgets/side_menu_widget.h"
#include "widgets/slice_viewer.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyleHints>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <cstdio>
#include <memory>

using namespace testsupport;

namespace {

QString g_folder;

// A stand-in portrait: a coloured disc with a lighter head-and-shoulders shape.
QByteArray portrait(QColor colour)
{
    QImage image(160, 160, QImage::Format_ARGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour.lighter(160));
    painter.drawEllipse(QPointF(80, 62), 30, 30);
    painter.drawEllipse(QRectF(30, 100, 100, 90));
    painter.end();
    return pngOf(image);
}

void shoot(QWidget *window, const QString &name)
{
    QTest::qWait(300); // let the window system draw
    // The whole screen, so that dialogs (their own top-level windows) are in the picture too.
    QPixmap picture = window->screen()->grabWindow(0);
    if (picture.isNull())
        picture = window->grab();
    const QString path = QDir(g_folder).filePath(name + QStringLiteral(".png"));
    picture.save(path);
    std::printf("%s\n", qPrintable(path));
}

// Types text into field and moves the focus on, as a user tabbing through the form does.
void typeInto(QLineEdit *field, const QString &text)
{
    // Without a window manager a closed dialog leaves no window active: take it back.
    QWidget *window = field->window();
    if (!window->isActiveWindow()) {
        window->activateWindow();
        if (!QTest::qWaitForWindowActive(window))
            std::printf("the window did not become active: the field cannot take the focus\n");
    }
    field->setFocus(Qt::MouseFocusReason);
    field->insert(text); // QTest's key clicks know only ASCII
    QTest::keyClick(field, Qt::Key_Tab);
    QTest::qWait(50);
}

// The file dialogs of the tour: each question takes the next path.
FileDialogs scriptedDialogs(std::shared_ptr<QStringList> answers)
{
    FileDialogs dialogs;
    dialogs.openFile = [answers](QWidget *, const QString &) -> std::optional<QString> {
        if (answers->isEmpty())
            return std::nullopt;
        return answers->takeFirst();
    };
    // The report's PDF goes beside the screenshots; nothing else is saved.
    dialogs.saveFile = [](QWidget *, const QString &suggested, const QString &) -> std::optional<QString> {
        if (!suggested.endsWith(QStringLiteral(".pdf")))
            return std::nullopt;
        return QDir(g_folder).filePath(QStringLiteral("report.pdf"));
    };
    return dialogs;
}

// The sample brain volume beside the project, or a small stand-in file of the same name.
QString sampleVolume(const QTemporaryDir &dir)
{
    const QString shared = QStringLiteral(MIRANDOLEN_SHARED_DATA "/mni152_t1_1mm_brain.nii.gz");
    if (QFileInfo::exists(shared))
        return QFileInfo(shared).canonicalFilePath();
    const QString standIn = dir.filePath(QStringLiteral("mni152_t1_1mm_brain.nii.gz"));
    QFile file(standIn);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray(1 << 20, '\0'));
    return standIn;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    MyApp::configure(app);
    g_folder = app.arguments().value(1, QStringLiteral("screenshots"));
    QDir().mkpath(g_folder);

    FakeServer server;
    server.on("POST", "/member/Signin", Answer::json("{}", 401).withDelay(1500));
    const BaseUrlScope baseUrl(server.baseUrl());
    installFakeTokenStore();

    QTemporaryDir files;
    const QString photo = files.filePath(QStringLiteral("portrait.png"));
    {
        QFile file(photo);
        if (file.open(QIODevice::WriteOnly))
            file.write(portrait(QColor(0x6A, 0x8E, 0x4E)));
    }
    const auto pickedFiles = std::make_shared<QStringList>(QStringList{photo, sampleVolume(files)});

    const std::unique_ptr<QWidget> window(MyApp::createWindow(scriptedDialogs(pickedFiles)));
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return 1;
    auto *signin = qobject_cast<SigninScreen *>(window->findChild<Navigator *>()->widget(0));
    SigninForm *form = signin->form(0);
    shoot(window.get(), QStringLiteral("01-signin"));

    auto *button = form->findChild<QPushButton *>(QStringLiteral("signinButton"));
    button->click();
    shoot(window.get(), QStringLiteral("02-signin-empty-fields"));

    form->findChild<QLineEdit *>(QStringLiteral("idField"))->setText(QStringLiteral("A123456789"));
    form->findChild<QLineEdit *>(QStringLiteral("passwordField"))->setText(QStringLiteral("secret"));
    button->click();
    shoot(window.get(), QStringLiteral("03-signin-loading"));
    QTest::qWait(1800);
    shoot(window.get(), QStringLiteral("04-signin-refused"));

    BaseUrlDialog::show(signin);
    shoot(window.get(), QStringLiteral("05-base-url-dialog"));
    window->findChild<QPushButton *>(QStringLiteral("confirmButton"))->click();
    shoot(window.get(), QStringLiteral("06-base-url-changed"));
    QTest::qWait(4200);

    // The manager's workspace with three members; one has no picture.
    server.on("POST", "/manager/Signin", Answer::json(R"({"manager_token":"demo"})"));
    server.on("POST", "/manager/Info",
              Answer::json(R"({"id":"D01","department":"神經內科","name":"林醫師","numMembers":3})"));
    server.on("GET", "/manager/Profile/D01", Answer::text(portrait(QColor(0x5B, 0x6E, 0x9A)), 200, "image/png"));
    server.on("POST", "/manager/MemberList", Answer::json(R"([
      {"id":"A123456789","sex":"男","name":"王小明","birthdate":"19580312","record_count":3},
      {"id":"B223456789","sex":"女","name":"陳美麗","birthdate":"19620721","record_count":1},
      {"id":"C123456789","sex":"男","name":"李大同","birthdate":null,"record_count":0}])"));
    server.on("GET", "/member/Profile/A123456789", Answer::text(portrait(QColor(0x3E, 0x7C, 0x74)), 200, "image/png"));
    server.on("GET", "/member/Profile/B223456789", Answer::text(portrait(QColor(0x8A, 0x5A, 0x7C)), 200, "image/png"));
    server.on(
        "POST", "/member/Info",
        Answer::json(R"({"id":"A123456789","sex":"男","name":"王小明","birthdate":"19580312","record_count":3})"));
    signin->tabBar()->setCurrentIndex(1);
    SigninForm *managerForm = signin->form(1);
    managerForm->findChild<QLineEdit *>(QStringLiteral("idField"))->setText(QStringLiteral("D01"));
    managerForm->findChild<QLineEdit *>(QStringLiteral("passwordField"))->setText(QStringLiteral("secret"));
    managerForm->findChild<QPushButton *>(QStringLiteral("signinButton"))->click();
    QTest::qWait(1200);
    shoot(window.get(), QStringLiteral("07-manager-workspace"));

    // "選擇" on the first member opens the member's workspace above the manager's.
    window->findChild<QPushButton *>(QStringLiteral("selectButton"))->click();
    QTest::qWait(1200);
    shoot(window.get(), QStringLiteral("08-member-workspace"));

    // Back in the manager's workspace: register a member with a photo, the panel following the form.
    auto *navigator = window->findChild<Navigator *>();
    navigator->pop();
    QTest::qWait(300);
    auto *manager = window->findChild<ManagerScreen *>();
    server.on("POST", "/manager/Member_Signup", Answer::json(R"({"message":"ok"})").withDelay(800));
    manager->onMenuTap(2);
    auto *addMember = window->findChild<AddMemberCard *>();
    shoot(window.get(), QStringLiteral("09-add-member-fresh"));
    addMember->photoButton()->click();
    typeInto(addMember->nameField(), QStringLiteral("張雅婷"));
    typeInto(addMember->idCardField(), QStringLiteral("F223456789"));
    typeInto(addMember->birthDateField(), QStringLiteral("1955/11/23"));
    typeInto(addMember->sexField(), QStringLiteral("F"));
    shoot(window.get(), QStringLiteral("10-add-member-filled"));
    addMember->submitButton()->click();
    QTest::qWait(1000);
    shoot(window.get(), QStringLiteral("11-add-member-registered"));
    QTest::qWait(4200);

    // The upload form: the three steps chained, with the upload's progress, then everything done.
    server.on("POST", "/ai/upload/Record", Answer::json(R"({"message":"ok"})").withDelay(1500));
    server.on("POST", "/member/RecordsList",
              Answer::json(R"([{"date":"20240501","brain_age":67.0,"actual_age":66,"MMSE_score":"27",)"
                           R"("risk_score":"Normal"}])"));
    server.on(
        "POST", "/member/Info",
        Answer::json(R"({"id":"A123456789","sex":"男","name":"王小明","birthdate":"19580312","record_count":1})"));
    server.on("POST", "/ai/A123456789", Answer::json(R"({"brainAge":68.4,"riskScore":"Normal"})").withDelay(1500));
    server.on("POST", "/ai/restore/A123456789", Answer::json(R"({"message":"ok"})").withDelay(1500));
    manager->onMenuTap(1);
    auto *upload = window->findChild<UploadFormCard *>();
    shoot(window.get(), QStringLiteral("12-upload-fresh"));
    typeInto(upload->findChild<QLineEdit *>(QStringLiteral("idField")), QStringLiteral("A123456789"));
    typeInto(upload->findChild<QLineEdit *>(QStringLiteral("dateField")), QStringLiteral("2024/05/01"));
    typeInto(upload->findChild<QLineEdit *>(QStringLiteral("mmseField")), QStringLiteral("27"));
    upload->findChild<QPushButton *>(QStringLiteral("fileButton"))->click();
    upload->findChild<QCheckBox *>(QStringLiteral("autoNextBox"))->setChecked(true);
    shoot(window.get(), QStringLiteral("13-upload-filled"));
    upload->findChild<QPushButton *>(QStringLiteral("createButton"))->click();
    QTest::qWait(700);
    shoot(window.get(), QStringLiteral("14-upload-creating"));
    QTest::qWait(1700);
    shoot(window.get(), QStringLiteral("15-upload-ai-running"));
    QTest::qWait(3500);
    shoot(window.get(), QStringLiteral("16-upload-done"));

    // The member's reports page with no record, with one (too few for a trend) and with five, then a pointer
    // over the five records' third point.
    const QList<std::pair<QString, QByteArray>> reports{
        {QStringLiteral("17-reports-no-records"), "[]"},
        {QStringLiteral("18-reports-one-record"),
         R"json([{"date":"20240501","brain_age":67.0,"actual_age":66,"MMSE_score":"27","risk_score":"CN(正常認知)"}])json"},
        {QStringLiteral("19-reports-five-records"), R"json([
          {"date":"20190510","brain_age":67.2,"actual_age":65,"MMSE_score":"29","risk_score":"CN(正常認知)"},
          {"date":"20200615","brain_age":67.9,"actual_age":66,"MMSE_score":"28","risk_score":"CN(正常認知)"},
          {"date":"20210820","brain_age":69.5,"actual_age":67,"MMSE_score":"27","risk_score":"MCI(輕度認知障礙)"},
          {"date":"20230112","brain_age":72.1,"actual_age":69,"MMSE_score":"25","risk_score":"MCI(輕度認知障礙)"},
          {"date":"20240302","brain_age":73.9,"actual_age":70,"MMSE_score":null,"risk_score":null}])json"},
    };
    for (const auto &[name, records] : reports) {
        server.on("POST", "/member/RecordsList", Answer::json(records).withDelay(300));
        navigator->push(QStringLiteral("/memberScreen"), QStringLiteral("A123456789"));
        QTest::qWait(1200);
        shoot(window.get(), name);
        if (name != reports.last().first)
            navigator->pop();
    }
    if (auto *chart = window->findChild<LineChartCard *>(); chart && chart->geometry()) {
        QWidget *view = chart->chartView();
        const QPointF point = chart->geometry()->brainDots.at(2);
        QMouseEvent move(QEvent::MouseMove, point, view->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view, &move);
        shoot(window.get(), QStringLiteral("20-reports-tooltip"));
    }
    // The five records' report as printed: its first page as an image (pdftoppm, from poppler-utils).
    if (auto *reports = window->findChild<ReportsWidget *>(); reports && reports->exportAction()) {
        const QString pdf = QDir(g_folder).filePath(QStringLiteral("report.pdf"));
        QFile::remove(pdf);
        reports->exportAction()->trigger();
        const bool written = QTest::qWaitFor([&pdf] { return QFileInfo(pdf).size() > 0; }, 10000);
        const QString page = QDir(g_folder).filePath(QStringLiteral("20a-report-pdf"));
        if (written && QProcess::execute(QStringLiteral("pdftoppm"),
                                         {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("100"),
                                          QStringLiteral("-singlefile"), pdf, page}) == 0)
            std::printf("%s.png\n", qPrintable(page));
        else
            std::printf("the report's PDF could not be turned into an image (pdftoppm)\n");
    }
    navigator->pop(); // back to the manager's workspace, as before the reports
    QTest::qWait(300);

    // The records page with two records open, on the slice answer of the sample brain (built by
    // scripts/make_slice_answer; these shots are left out where it cannot be built).
    QTemporaryDir answerFolder;
    QByteArray sliceAnswer;
    if (const QString given = app.arguments().value(2); !given.isEmpty()) {
        QFile file(given);
        if (file.open(QIODevice::ReadOnly))
            sliceAnswer = file.readAll();
    } else if (QFileInfo::exists(QStringLiteral(MIRANDOLEN_SHARED_DATA "/mni152_t1_1mm_brain.nii.gz"))) {
        const QString answerPath = answerFolder.filePath(QStringLiteral("answer.json"));
        QProcess make;
        make.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        make.start(QStringLiteral(MIRANDOLEN_SOURCE_DIR "/scripts/make_slice_answer"), {answerPath});
        const bool made = make.waitForFinished(15 * 60 * 1000) && make.exitStatus() == QProcess::NormalExit;
        if (made && make.exitCode() == 0) {
            QFile file(answerPath);
            if (file.open(QIODevice::ReadOnly))
                sliceAnswer = file.readAll();
        }
    }
    if (sliceAnswer.isEmpty()) {
        std::printf("no slice answer of the sample brain: the records page is left out\n");
    } else {
        const QByteArray twoRecords = "["
                                      R"({"date":"20230112","brain_age":72.1,"actual_age":69,"MMSE_score":"25",)"
                                      R"json("risk_score":"MCI(輕度認知障礙)"},)json"
                                      R"({"date":"20240302","brain_age":73.9,"actual_age":70,"MMSE_score":0}])";
        server.on("POST", "/member/RecordsList", Answer::json(twoRecords).withDelay(300));
        // The slices are cached in a folder of this run only.
        platform::setTemporaryDirectoryLookup([path = answerFolder.path()] { return path; });
        server.on("GET", "/ai/slice/all/A123456789/1", Answer::json(sliceAnswer));
        server.on("GET", "/ai/slice/all/A123456789/2", Answer::json(sliceAnswer));
        navigator->push(QStringLiteral("/memberScreen"), QStringLiteral("A123456789"));
        QTest::qWait(300);
        if (auto *member = qobject_cast<MemberScreen *>(navigator->currentWidget()))
            member->onMenuTap(1);
        shoot(window.get(), QStringLiteral("21-records-loading"));
        RecordsWidget *records = nullptr;
        for (RecordsWidget *page : window->findChildren<RecordsWidget *>())
            records = page;
        const bool listed = QTest::qWaitFor([records] { return records && !records->picker()->isLoading(); }, 5000);
        if (listed && records->picker()->tiles().size() == 2) {
            // Opened the first record, then the second: the second's viewer comes first. The second is opened
            // once the first has loaded: two slice answers prepared at once stall the slice store today.
            for (CustomCard *tile : records->picker()->tiles()) {
                QTest::mouseClick(tile, Qt::LeftButton);
                records->picker()->selectButton()->click();
                QTest::qWait(100);
                if (tile == records->picker()->tiles().constFirst()) {
                    shoot(window.get(), QStringLiteral("22-records-viewer-loading"));
                    if (!QTest::qWaitFor([records] { return records->viewers().first()->state().isLoaded(); }, 120000))
                        std::printf("the first viewer did not load its slices\n");
                }
            }
            const bool loaded = QTest::qWaitFor(
                [records] {
                    for (BrainViewerCard *card : records->viewers())
                        if (!card->state().isLoaded())
                            return false;
                    return true;
                },
                120000);
            if (!loaded)
                std::printf("the viewers did not load their slices\n");
            shoot(window.get(), QStringLiteral("23-records-two-viewers"));

            // Stepped by the buttons and the wheel, the heat-maps on, a plane with the keyboard focus.
            BrainViewerCard *top = records->viewers().at(0);
            for (int i = 0; i < 12; ++i)
                top->viewer(QStringLiteral("axial"))->plusButton()->click();
            SliceSquare *coronal = top->viewer(QStringLiteral("coronal"))->square();
            for (int i = 0; i < 15; ++i) {
                const QPointF at(115, 115);
                QWheelEvent wheel(at, coronal->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                                  Qt::NoScrollPhase, false);
                QApplication::sendEvent(coronal, &wheel);
            }
            top->heatMapSwitch()->click();
            QTest::mouseClick(top->viewer(QStringLiteral("sagittal"))->square(), Qt::LeftButton);
            QTest::keyClick(top->viewer(QStringLiteral("sagittal"))->square(), Qt::Key_PageUp);
            QTest::mouseMove(top->viewer(QStringLiteral("sagittal"))->indexLabel());
            QTest::qWait(1200); // the index's hint appears
            shoot(window.get(), QStringLiteral("24-records-heat-maps"));

            // Held: the axial plane runs forward until it is let go.
            PressHoldButton *plus = top->viewer(QStringLiteral("axial"))->plusButton();
            QTest::mousePress(plus, Qt::LeftButton);
            QTest::qWait(QGuiApplication::styleHints()->mousePressAndHoldInterval() + 600);
            shoot(window.get(), QStringLiteral("25-records-holding"));
            QTest::mouseRelease(plus, Qt::LeftButton);

            if (auto *scroll = records->findChild<QScrollArea *>())
                scroll->ensureWidgetVisible(records->viewers().at(1), 0, 0);
            shoot(window.get(), QStringLiteral("26-records-second-viewer"));

            // Both viewers linked: the axial plane of the lower one stepped, the upper one follows. The page is
            // taller than the window, so the picture is of the whole column of the page.
            BrainViewerCard *bottom = records->viewers().at(1);
            top->linkToggle()->click();
            bottom->linkToggle()->click();
            for (int i = 0; i < 20; ++i)
                bottom->viewer(QStringLiteral("axial"))->plusButton()->click();
            if (auto *column = records->findChild<QWidget *>(QStringLiteral("recordsColumn"))) {
                QTest::qWait(300);
                const QString path = QDir(g_folder).filePath(QStringLiteral("26a-records-linked-viewers.png"));
                column->grab().save(path);
                std::printf("%s\n", qPrintable(path));
            }

            // The coronal plane of the upper viewer opened large, heat-maps on, with the keyboard there.
            if (auto *scroll = records->findChild<QScrollArea *>())
                scroll->ensureWidgetVisible(top, 0, 0);
            QTest::mouseDClick(top->viewer(QStringLiteral("coronal"))->square(), Qt::LeftButton);
            shoot(window.get(), QStringLiteral("26b-records-enlarged-plane"));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);

            // Brightness and contrast: the upper viewer's plain slices, then a right drag on its axial plane
            // (left: darker, up: more contrast), shot while the button is held so that the readout shows.
            if (top->heatMapSwitch()->isChecked())
                top->heatMapSwitch()->click();
            if (auto *scroll = records->findChild<QScrollArea *>())
                scroll->ensureWidgetVisible(top, 0, 0);
            shoot(window.get(), QStringLiteral("26d-records-before-contrast"));
            QWindow *handle = window->windowHandle();
            SliceSquare *axial = top->viewer(QStringLiteral("axial"))->square();
            const QPoint pressed = axial->mapTo(window.get(), axial->rect().center());
            // The double-click above leaves QTest's record of the left button down: let it go first.
            QTest::mouseRelease(handle, Qt::LeftButton, {}, pressed);
            QTest::mousePress(handle, Qt::RightButton, {}, pressed);
            QTest::mouseMove(handle, pressed + QPoint(-4, -12));
            QTest::mouseMove(handle, pressed + QPoint(-6, -20));
            shoot(window.get(), QStringLiteral("26e-records-after-contrast"));
            QTest::mouseRelease(handle, Qt::RightButton, {}, pressed + QPoint(-6, -20));

            // The axial plane opened large at the lateral ventricles, the grey levels as they come (R), zoomed
            // around the ventricles by Ctrl + wheel.
            top->enlargePlane(QStringLiteral("axial"));
            if (EnlargedPlaneView *large = top->enlargedView()) {
                SliceSquare *square = large->viewer()->square();
                QTest::keyClick(square, Qt::Key_R);
                const int ventricleSlice = 90;
                while (top->state().index(QStringLiteral("axial")) > ventricleSlice)
                    QTest::keyClick(square, Qt::Key_Up);
                while (top->state().index(QStringLiteral("axial")) < ventricleSlice)
                    QTest::keyClick(square, Qt::Key_Down);
                const QRectF drawn = square->imageRect();
                const QPointF ventricles(drawn.x() + 0.5 * drawn.width(), drawn.y() + 0.45 * drawn.height());
                for (int notch = 0; notch < 3; ++notch) {
                    QWheelEvent wheel(ventricles, square->mapToGlobal(ventricles), QPoint(), QPoint(0, 120),
                                      Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
                    QApplication::sendEvent(square, &wheel);
                }
                shoot(window.get(), QStringLiteral("26f-records-enlarged-zoomed"));
                QTest::keyClick(square, Qt::Key_Escape);
            }

            // The smallest window: the squares shrink so that the viewer fits the page's width.
            const QSize before = window->size();
            window->resize(MyApp::minimumWindowSize());
            QTest::qWait(300);
            if (auto *scroll = records->findChild<QScrollArea *>())
                scroll->ensureWidgetVisible(top, 0, 0);
            shoot(window.get(), QStringLiteral("26c-records-minimum-size"));
            window->resize(before);
            QTest::qWait(300);
        }
    }

    // The keyboard's focus outline on a menu entry, on "選擇" and on "登入", and the window at its minimum size.
    while (navigator->depth() > 2)
        navigator->pop();
    QTest::qWait(300);
    manager->onMenuTap(0);
    QTest::qWait(1000);
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window.get()))
        std::printf("the window did not become active: no focus shots\n");
    QWidget *entry = qobject_cast<SideMenuWidget *>(manager->frame()->menu())->entry(0);
    entry->setFocus(Qt::TabFocusReason);
    QTest::keyClick(entry, Qt::Key_Down);
    shoot(window.get(), QStringLiteral("27-focus-menu-entry"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    shoot(window.get(), QStringLiteral("28-focus-select-button"));
    window->resize(MyApp::minimumWindowSize());
    QTest::qWait(300);
    shoot(window.get(), QStringLiteral("29-minimum-size-manager"));
    navigator->pop();
    QTest::qWait(300);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    shoot(window.get(), QStringLiteral("30-minimum-size-signin-focus-button"));
    return 0;
}
