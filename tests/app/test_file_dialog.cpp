/*
 * Exercises FileDialogs through two backends: native(), which puts up a QFileDialog, and
 * ScriptedFileDialogs, which answers from a prepared queue. A native call does not return until
 * its dialog closes, so a ModalFileDialogWatcher has to be set up before the call. Its callback
 * runs while the call is still waiting, copies what the dialog shows into locals, then accepts or
 * rejects it; the checks follow once the call has returned. The scripted test shows no dialog and
 * checks first the answers, then the log of questions asked.
 */
#include "my_app.h"
#include "scripted_file_dialogs.h"
#include "ui/file_dialog.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

const QString kFilter = QStringLiteral("NIfTI (*.nii *.gz *.nii.gz)");

// Waits, from inside the dialog's own event loop, for the modal file dialog to show, then hands it to act.
class ModalFileDialogWatcher final : public QObject {
public:
    explicit ModalFileDialogWatcher(std::function<void(QFileDialog *)> act) : m_act(std::move(act))
    {
        // A zero interval fires whenever the event loop has nothing else to do, so this polls
        // until a QFileDialog is the active modal widget; with none, or another kind of widget,
        // the cast gives null and polling goes on.
        m_timer.setInterval(0);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
                // Stopped before m_act runs, so that events processed inside m_act cannot trigger
                // it a second time.
                m_timer.stop();
                m_seen = true;
                m_act(dialog);
            }
        });
        m_timer.start();
    }
    bool seen() const { return m_seen; }

private:
    std::function<void(QFileDialog *)> m_act;
    QTimer m_timer;
    bool m_seen = false;
};

// What a file dialog of this kind is titled when nobody gives it a caption.
QString defaultTitle(QFileDialog::AcceptMode acceptMode, QFileDialog::FileMode fileMode)
{
    // Never shown: Qt derives the title from the two modes, so the expected text follows whatever
    // language is active instead of being spelled out here.
    QFileDialog reference;
    reference.setAcceptMode(acceptMode);
    reference.setFileMode(fileMode);
    return reference.windowTitle();
}

} // namespace

class TestFileDialog final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        MyApp::configure(*qApp);
        // Where a platform theme offers a dialog of its own no test can reach it; Qt's widget dialog stands in.
        qApp->setAttribute(Qt::AA_DontUseNativeDialogs);
    }

    void native_data()
    {
        QTest::addColumn<bool>("save");
        QTest::addColumn<bool>("accept");
        QTest::newRow("open, a file chosen") << false << true;
        QTest::newRow("open, cancelled") << false << false;
        QTest::newRow("save, the suggested name kept") << true << true;
        QTest::newRow("save, cancelled") << true << false;
    }
    void native()
    {
        QFETCH(bool, save);
        QFETCH(bool, accept);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(save ? QStringLiteral("新的 scan.nii.gz") : QStringLiteral("brain.nii.gz"));
        // Qt's existing-file mode refuses a name that is not on disk, so the open rows need a real
        // file. The save path stays absent, which keeps accept() from asking about overwriting.
        if (!save) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not really a volume");
        }

        QWidget parent;
        QString title;
        QString expectedTitle;
        QStringList filters;
        QStringList preselected;
        ModalFileDialogWatcher watcher([&](QFileDialog *dialog) {
            title = dialog->windowTitle();
            expectedTitle = defaultTitle(dialog->acceptMode(), dialog->fileMode());
            filters = dialog->nameFilters();
            // Read before selectFile() below can change the selection; in the save rows this is
            // the name the dialog was opened with.
            preselected = dialog->selectedFiles();
            if (!accept) {
                dialog->reject();
                return;
            }
            if (!save)
                dialog->selectFile(path);
            static_cast<QDialog *>(dialog)->accept(); // QFileDialog hides its accept(); the dialog's still runs it
        });

        const FileDialogs dialogs = FileDialogs::native();
        const std::optional<QString> chosen =
            save ? dialogs.saveFile(&parent, path, kFilter) : dialogs.openFile(&parent, kFilter);

        // Checked first: if no dialog was seen, the locals below are still empty and their
        // comparisons would say nothing useful.
        QVERIFY(watcher.seen());
        QCOMPARE(filters, QStringList{kFilter});
        QCOMPARE(title, expectedTitle); // Qt's own title: we give no caption
        if (save)
            QCOMPARE(preselected, QStringList{path});
        QCOMPARE(chosen, accept ? std::optional(path) : std::nullopt);
        QVERIFY(!QApplication::activeModalWidget());
    }

    void scriptedPicker()
    {
        ScriptedFileDialogs picker;
        // A cancel takes a place in the queue like an answer does, so the three calls below get
        // a.nii.gz, nullopt and out.csv in that order.
        picker.answer(QStringLiteral("/data/a.nii.gz"));
        picker.cancel();
        picker.answer(QStringLiteral("/data/out.csv"));
        const FileDialogs dialogs = picker.dialogs();
        const FileDialogs copy = dialogs; // a page keeps its own copy: both answer from the same script

        QCOMPARE(dialogs.openFile(nullptr, kFilter), std::optional(QStringLiteral("/data/a.nii.gz")));
        QCOMPARE(copy.openFile(nullptr, QStringLiteral("Images (*.png *.jpg)")), std::nullopt);
        QCOMPARE(dialogs.saveFile(nullptr, QStringLiteral("out.csv"), QStringLiteral("CSV (*.csv)")),
                 std::optional(QStringLiteral("/data/out.csv")));
        QCOMPARE(picker.pending(), 0);
        QCOMPARE(dialogs.openFile(nullptr, kFilter), std::nullopt); // nothing left: a cancel

        // Four entries for three prepared answers: the call made on the empty queue is logged too,
        // and the copy's call sits at index 1, which puts the save at index 2.
        QCOMPARE(picker.filters(), QStringList({kFilter, QStringLiteral("Images (*.png *.jpg)"),
                                                QStringLiteral("CSV (*.csv)"), kFilter}));
        QCOMPARE(picker.questions().at(2).save, true);
        QCOMPARE(picker.questions().at(2).suggestedName, QStringLiteral("out.csv"));
        QCOMPARE(picker.questions().at(0).save, false);
    }
};

// QTEST_MAIN creates the QApplication that initTestCase() configures; the moc output is included
// after it because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestFileDialog)
#include "test_file_dialog.moc"
