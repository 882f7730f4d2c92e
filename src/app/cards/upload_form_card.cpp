/*
 * Takes a member's brain scan through three steps that need the server: creating the record, the
 * AI calculation and saving the slices. A pick becomes the file to upload either directly or
 * through a converter process that writes a temporary volume. Event handlers and coroutines change
 * the card's state (stages, chosen file, running conversion, upload percentage) and then call
 * redraw, which derives the widgets' look from it. A step button starts a chain that runs one step
 * at a time and goes on only after a success with the switch on. Since the card can be destroyed
 * while a coroutine waits, a life guard is tested after a wait before members are touched.
 */
#include "upload_form_card.h"

#include "api/api_service.h"
#include "cards/custom_card.h"
#include "dicom/dicom_series.h"
#include "net/http.h"
#include "runtime/async.h"
#include "runtime/diagnostics.h"
#include "storage/slice_cache.h"
#include "ui/colors.h"
#include "ui/form_layout.h"
#include "ui/icons.h"
#include "ui/snackbar.h"
#include "ui/step_button.h"
#include "ui/text.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoroProcess>

#include <nlohmann/json.hpp>

#include <variant>

using logic::UploadNotice;
using logic::UploadStep;

namespace {

constexpr int kCardWidth = 500;
constexpr int kFieldWidth = 250;
constexpr int kFieldHeight = 40;
constexpr int kFieldPadding = 12;
constexpr int kRowGap = 12;
constexpr char16_t kDoubleArrowRight = 0xeac9; // Material "keyboard_double_arrow_right"
const QColor kDimWhite(255, 255, 255, 179);    // row labels
const QColor kOutline(255, 255, 255, 97);      // a field's outline without the focus

// ServerFailure leaves the switch by break, so the last return serves it as well as a value
// outside the enumerators. With no default label, the compiler can still warn about a newly added
// kind.
QColor backgroundOf(logic::MessageKind kind)
{
    switch (kind) {
    case logic::MessageKind::Success:
        return colors::messageSuccess;
    case logic::MessageKind::Warning:
        return colors::messageWarning;
    case logic::MessageKind::BadInput:
        return colors::messageBadInput;
    case logic::MessageKind::ServerFailure:
        break;
    }
    return colors::messageServerFail;
}

// A field that takes input has no fill and shows a white outline while it has the focus; one that does not is
// filled dark, takes no focus and cannot be edited.
void setAccepting(QLineEdit *field, bool accepting)
{
    // Makes repeated calls cheap, since redraw comes through here for six fields on every tick of
    // a conversion. The empty style sheet marks a field not set up yet: a new QLineEdit is already
    // editable, so comparing the read-only flag alone would return early and leave an accepting
    // field unstyled.
    if (!field->styleSheet().isEmpty() && field->isReadOnly() == !accepting)
        return;
    field->setReadOnly(!accepting);
    field->setFocusPolicy(accepting ? Qt::StrongFocus : Qt::NoFocus);
    const QString fill = accepting ? QStringLiteral("transparent") : colors::css(colors::lockedFieldFill);
    // The first arg call fills %1 and %2 together, which leaves %3 as the lowest marker for the
    // padding in the second call.
    field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: white; border: 1px solid %2;"
                                        " border-radius: 8px; padding: 0 %3px; }"
                                        "QLineEdit:focus { border: 1px solid white; }")
                             .arg(fill, colors::css(kOutline))
                             .arg(kFieldPadding));
}

// The field has no parent yet; buildInputRow puts it into its row, which then owns it.
QLineEdit *makeField(const QString &name)
{
    auto *field = new QLineEdit;
    field->setObjectName(name);
    field->setFixedSize(kFieldWidth, kFieldHeight);
    return field;
}

// Whether path names a file on disk now; tested off the UI thread, as a network folder may take its time.
QCoro::Task<bool> isFileOnDisk(QString path)
{
    // The path is a by-value parameter and is copied again into the lambda, so neither the
    // suspended coroutine nor the pool thread refers to a string of the caller.
    auto test = [path] { return QFileInfo(path).isFile(); };
    const bool found = co_await async::onThreadPool(std::move(test));
    co_return found;
}

// A pick that is a NIfTI volume goes out as it is; anything else is read as a DICOM series.
bool isNifti(const QString &path)
{
    // Only the end of the name counts, in either case: "scan.NII" and "scan.nii.gz" pass, and so
    // does any other name ending in ".gz". A file without an extension goes to the converter.
    return path.endsWith(QStringLiteral(".nii"), Qt::CaseInsensitive) ||
           path.endsWith(QStringLiteral(".gz"), Qt::CaseInsensitive);
}

} // namespace

// The converter process of one pick and what it has said so far.
struct UploadFormCard::Conversion {
    // Shared by the card and the convertSeries coroutine, so the process object outlives the
    // card's own reference until the coroutine has seen the process end. Both counters stay 0
    // until the first progress line, which redraw shows as reading without a count.
    QProcess process;
    int done = 0;
    int total = 0;
    QString name;
};

namespace {
// One value for the whole process. While it is empty, convertSeries runs this application's own
// executable as the converter.
QString &converterProgram()
{
    static QString program;
    return program;
}
} // namespace

// Takes effect from the next conversion on, as the program is looked up at the moment a process is
// started.
void UploadFormCard::setConverterProgram(const QString &program)
{
    converterProgram() = program;
}

UploadFormCard::UploadFormCard(UploadPreviewAction loadUploadFromMemberPreview, FileDialogs fileDialogs,
                               QWidget *parent)
    : QWidget(parent)
    , m_loadUploadFromMemberPreview(std::move(loadUploadFromMemberPreview))
    , m_fileDialogs(std::move(fileDialogs))
    , m_idField(makeField(QStringLiteral("idField")))
    , m_dateField(makeField(QStringLiteral("dateField")))
    , m_mmseField(makeField(QStringLiteral("mmseField")))
    , m_actualAgeField(makeField(QStringLiteral("actualAgeField")))
    , m_brainAgeField(makeField(QStringLiteral("brainAgeField")))
    , m_riskField(makeField(QStringLiteral("riskField")))
{
    setObjectName(QStringLiteral("uploadFormCard"));

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kRowGap);
    QLabel *title = text::label(QStringLiteral("上傳影像"), text::font(font(), 20, QFont::Bold), Qt::white, content);
    title->setObjectName(QStringLiteral("uploadTitle"));
    column->addWidget(title, 0, Qt::AlignLeft);
    column->addWidget(buildInputRow(QStringLiteral("身份證字號"), QStringLiteral("身份證字號"), m_idField));
    column->addWidget(buildInputRow(QStringLiteral("拍攝日期"), QStringLiteral("YYYY/MM/DD"), m_dateField));
    column->addWidget(buildFilePickerRow());
    column->addWidget(buildInputRow(QStringLiteral("認知測驗"), QStringLiteral("1 ~ 30 (可不填寫)"), m_mmseField));
    column->addWidget(
        buildInputRow(QStringLiteral("實際年齡"), QStringLiteral("實際年齡 (自動填入)"), m_actualAgeField));
    column->addWidget(buildInputRow(QStringLiteral("腦部年齡"), QStringLiteral("腦部年齡 (AI計算)"), m_brainAgeField));
    column->addWidget(
        buildInputRow(QStringLiteral("阿茲海默症評估"), QStringLiteral("阿茲海默症評估 (AI計算)"), m_riskField));

    // The switch takes input at all times, also while a step runs: the next step reads it when it is due.
    m_autoNextBox = new QCheckBox(QStringLiteral("自動執行下一步"), content);
    m_autoNextBox->setObjectName(QStringLiteral("autoNextBox"));
    m_autoNextBox->setFont(text::font(font(), 16, QFont::Normal));
    m_autoNextBox->setCursor(Qt::PointingHandCursor);
    connect(m_autoNextBox, &QCheckBox::toggled, this, [this](bool checked) { m_autoNext = checked; });
    column->addWidget(m_autoNextBox, 0, Qt::AlignLeft);
    column->addWidget(buildStepRow());
    column->addWidget(buildProgressRow());

    CustomCardStyle style;
    style.width = kCardWidth;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new CustomCard(content, style));

    // The member preview follows every loss of the id field's focus.
    m_idField->installEventFilter(this);
    // Runs only while a conversion does. Polling ten times a second keeps the number of redraws
    // independent of how fast the converter prints its progress lines.
    m_conversionTicker = new QTimer(this);
    m_conversionTicker->setInterval(100);
    connect(m_conversionTicker, &QTimer::timeout, this, &UploadFormCard::showConversionProgress);
    // Has to come after the rows are built: redraw uses the file button, the step buttons and the
    // progress row without testing the pointers. It also gives the fields their first style.
    redraw();
}

UploadFormCard::~UploadFormCard()
{
    // The focus watch goes first: the fields, going down with the card, must not preview anything on the way.
    m_idField->removeEventFilter(this);
    // Kills a running converter and removes a finished volume. A coroutine still waiting for the
    // process then finds the card gone and deletes its own folder.
    dropConversion();
    if (m_loadUploadFromMemberPreview)
        m_loadUploadFromMemberPreview(QString());
}

// The second entry lets any file through, since DICOM files often have no extension. Which way a
// pick goes is decided by isNifti from the name, not by the filter the user had active.
QString UploadFormCard::fileFilter()
{
    return QStringLiteral("NIfTI (*.nii *.gz *.nii.gz);;DICOM (*)");
}

StepButton *UploadFormCard::stepButton(UploadStep step) const
{
    switch (step) {
    case UploadStep::Create:
        return m_createButton;
    case UploadStep::Ai:
        return m_aiButton;
    case UploadStep::Save:
        break;
    }
    return m_saveButton;
}

// Puts a field made by makeField into a labelled row and makes the row its parent. The label text
// doubles as the accessible name, because the placeholder is a hint rather than a name.
QWidget *UploadFormCard::buildInputRow(const QString &label, const QString &hint, QLineEdit *field)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("inputRow"));
    QLabel *name = text::label(label, text::font(font(), 16, QFont::Normal), kDimWhite, row);
    name->setObjectName(QStringLiteral("rowLabel"));
    field->setParent(row);
    field->setPlaceholderText(hint);
    field->setFont(text::font(font(), 16, QFont::Normal));
    field->setAccessibleName(label);
    formLayout::labelAndField(row, name, field);
    return row;
}

QWidget *UploadFormCard::buildFilePickerRow()
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("filePickerRow"));
    QLabel *name =
        text::label(QStringLiteral("上傳檔案"), text::font(font(), 16, QFont::Normal), colors::hintGrey, row);
    name->setObjectName(QStringLiteral("rowLabel"));
    m_fileButton = new QPushButton(row);
    m_fileButton->setObjectName(QStringLiteral("fileButton"));
    m_fileButton->setFixedSize(kFieldWidth, kFieldHeight);
    m_fileButton->setFont(text::font(font(), 16, QFont::Normal));
    connect(m_fileButton, &QPushButton::clicked, this, &UploadFormCard::pickFile);
    formLayout::labelAndField(row, name, m_fileButton);
    return row;
}

StepButton *UploadFormCard::buildButton(const QString &label, UploadStep step)
{
    auto *button = new StepButton(label);
    button->setFont(text::font(font(), 16, QFont::Normal));
    // Whichever button is pressed becomes the start of the chain: pressing the AI button runs that
    // step and, with the switch on, those after it, but not the create step.
    connect(button, &QPushButton::clicked, this, [this, step] { async::startDetached(runFrom(step)); });
    return button;
}

QWidget *UploadFormCard::buildStepRow()
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("stepRow"));
    m_createButton = buildButton(QStringLiteral("建檔"), UploadStep::Create);
    m_createButton->setObjectName(QStringLiteral("createButton"));
    m_aiButton = buildButton(QStringLiteral("AI計算"), UploadStep::Ai);
    m_aiButton->setObjectName(QStringLiteral("aiButton"));
    m_saveButton = buildButton(QStringLiteral("儲存"), UploadStep::Save);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));

    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const auto arrow = [row] {
        QLabel *label = text::label(icons::glyph(kDoubleArrowRight), icons::font(20), colors::hintGrey, row);
        label->setObjectName(QStringLiteral("stepArrow"));
        return label;
    };
    // Equal stretches, and no size of their own to start from, so that the three share the width equally.
    for (StepButton *button : {m_createButton, m_aiButton, m_saveButton}) {
        button->setParent(row);
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // An arrow goes in front of every button but the first, which gives button, arrow, button,
        // arrow, button.
        if (button != m_createButton)
            layout->addWidget(arrow());
        layout->addWidget(button, 1);
    }
    return row;
}

QWidget *UploadFormCard::buildProgressRow()
{
    m_progressRow = new QWidget;
    m_progressRow->setObjectName(QStringLiteral("uploadProgressRow"));
    m_progressBar = new QProgressBar(m_progressRow);
    m_progressBar->setObjectName(QStringLiteral("uploadProgress"));
    m_progressBar->setRange(0, 100);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedHeight(4);
    m_progressBar->setAccessibleName(QStringLiteral("上傳進度"));
    m_progressBar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                                "QProgressBar::chunk { background: %2; border-radius: 2px; }")
                                     .arg(colors::css(colors::lockedFieldFill), colors::css(colors::accent)));
    m_progressText = text::label(QString(), text::font(font(), 13, QFont::Normal), kDimWhite, m_progressRow);
    m_progressText->setObjectName(QStringLiteral("uploadProgressText"));
    // Reserves the width of the longest text, so that the bar beside it does not change its length
    // when "9%" becomes "10%" or "100%".
    m_progressText->setMinimumWidth(m_progressText->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
    m_progressText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto *layout = new QHBoxLayout(m_progressRow);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_progressBar, 1);
    layout->addWidget(m_progressText);
    m_progressRow->hide();
    return m_progressRow;
}

bool UploadFormCard::eventFilter(QObject *watched, QEvent *event)
{
    // A popup (the field's own context menu) or another window (another application, a dialog) leaves the field
    // the focus it had inside this window: the field was not left. A field that goes out of sight with its page was
    // not left by the user either: the page is being discarded, and the discard previews the empty id (a preview
    // of the typed id as well could answer last and stay in the panel).
    const auto leftByTheUser = [](const QFocusEvent *focus) {
        // Other reasons, such as Tab or a click on another field, count as leaving.
        return focus->reason() != Qt::PopupFocusReason && focus->reason() != Qt::ActiveWindowFocusReason;
    };
    if (watched == m_idField && event->type() == QEvent::FocusOut && m_idField->isVisible() &&
        leftByTheUser(static_cast<QFocusEvent *>(event))) {
        if (m_loadUploadFromMemberPreview)
            m_loadUploadFromMemberPreview(m_idField->text());
        diagnostics::printLine(QStringLiteral("偵測id輸入成功"));
    }
    // The event is only observed and still reaches the field, which needs its own FocusOut to stop
    // the cursor and redraw its outline.
    return QWidget::eventFilter(watched, event);
}

void UploadFormCard::pickFile()
{
    // The card may be destroyed while the dialog is open, so the pointer is tested before any
    // member is used. Without an openFile function the pick counts as cancelled.
    const QPointer<UploadFormCard> alive(this);
    const std::optional<QString> chosen =
        m_fileDialogs.openFile ? m_fileDialogs.openFile(this, fileFilter()) : std::nullopt;
    if (!alive || !chosen)
        return; // cancelled: an earlier choice stays
    // From here on the new pick replaces the old one. dropConversion forgets the selection only
    // when it was a converted volume, so an earlier NIfTI pick is cleared by the reset below.
    // During a conversion no file is selected, and a create step started then reports that there
    // is no valid file.
    dropConversion();
    m_selectedFile.reset();
    m_seriesName.clear();
    if (isNifti(*chosen)) {
        m_selectedFile = *chosen;
        redraw();
        return;
    }
    async::startDetached(convertSeries(*chosen));
}

// Runs the converter on the picked path and turns its output into the selected file. The temporary
// folder is removed here if the run fails or is superseded; after a success it belongs to the card
// through m_convertedFolder.
QCoro::Task<> UploadFormCard::convertSeries(QString path)
{
    const LifeGuard alive(this);
    const auto conversion = std::make_shared<Conversion>();
    // The stored pointer also identifies this run: after the wait, a different or empty
    // m_conversion means that a later pick or dropConversion has ended it.
    m_conversion = conversion;
    m_conversionTicker->start();
    redraw();
    QString folder;
    try {
        QTemporaryDir made(SliceCache::privateRoot() + QStringLiteral("/dicom-XXXXXX"));
        if (!made.isValid())
            throw std::runtime_error(made.errorString().toStdString());
        // The folder has to outlast this block, whose end destroys the QTemporaryDir object. From
        // here on it goes only by an explicit removeRecursively.
        made.setAutoRemove(false);
        folder = made.path();
    } catch (const std::exception &error) {
        // Cleared before the redraw, which would otherwise go on showing the reading text on the
        // button.
        m_conversion.reset();
        m_conversionTicker->stop();
        redraw();
        showRefusal(QStringLiteral("無法建立暫存資料夾：") + QString::fromUtf8(error.what()));
        co_return;
    }
    // Each conversion writes into a folder of its own, under a name the series gets once it is known.
    QProcess &process = conversion->process;
    // Captures a plain pointer because the process is a member of the Conversion: a shared pointer
    // kept in the process's own connection would hold the object alive for good. The connection
    // ends with the process, so the pointer stays valid whenever the lambda runs.
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [raw = conversion.get()] {
        // Takes complete lines only; a line that has arrived in part stays buffered until its end
        // comes.
        while (raw->process.canReadLine()) {
            const QString line = QString::fromUtf8(raw->process.readLine()).trimmed();
            const QStringList words = line.split(QLatin1Char(' '));
            // "progress 12 240" sets done to 12 and total to 240, which the button shows as
            // 12/240. A word that is not a number becomes 0, and a total of 0 hides the count.
            if (words.size() == 3 && words[0] == QLatin1String("progress")) {
                raw->done = words[1].toInt();
                raw->total = words[2].toInt();
            } else if (line.startsWith(QLatin1String("name "))) {
                // Everything after the five characters of "name " is kept, so a series name may
                // contain spaces. An empty name never gets here, because trimming removes the
                // space the test looks for, and the run then counts as failed.
                raw->name = line.mid(5);
            }
        }
    });
    const QString staging = folder + QStringLiteral("/volume.nii.gz");
    const QString program = converterProgram().isEmpty() ? QCoreApplication::applicationFilePath() : converterProgram();
    process.start(program, {QStringLiteral("--convert"), path, staging, QStringLiteral("--progress")});
    // Awaiting lets the event loop go on, so the window stays usable during the run. The wait for
    // the end below has no time limit (-1); a new pick or the card's end cuts it short by killing
    // the process.
    bool ran = co_await qCoro(process).waitForStarted();
    if (ran)
        ran = co_await qCoro(process).waitForFinished(-1);
    // Gone, or picked again meanwhile: this volume is no one's.
    if (!alive || m_conversion != conversion) {
        QDir(folder).removeRecursively();
        co_return;
    }
    // This run is still the current one, so clearing the pointer and stopping the ticker cannot
    // disturb a later conversion. The local shared pointer keeps the process and the name readable
    // below.
    m_conversion.reset();
    m_conversionTicker->stop();
    const QString upload = folder + QLatin1Char('/') + dicom::uploadFileName(conversion->name);
    // The order matters: the rename comes last and happens only after a normal exit with code 0
    // and a known name. A failed rename makes the whole conversion count as failed.
    const bool converted = ran && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 &&
                           !conversion->name.isEmpty() && QFile::rename(staging, upload);
    if (!converted) {
        QDir(folder).removeRecursively();
        redraw();
        QString reason = QString::fromUtf8(process.readAllStandardError()).trimmed();
        // The converter's error text is shown only when it ended normally with code 1 and wrote
        // something. A crash, another exit code, a process that did not start or a failed rename
        // gets the general text instead.
        if (!ran || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 1 || reason.isEmpty())
            reason = QStringLiteral("無法讀取這個 DICOM 序列（轉換程式異常結束）");
        showRefusal(reason);
        co_return;
    }
    // The folder is remembered for its later removal, by dropConversion or after the record has
    // been created. m_seriesName makes the button show the series rather than the name of the
    // generated file.
    m_convertedFolder = folder;
    m_selectedFile = upload;
    m_seriesName = conversion->name;
    redraw();
}

void UploadFormCard::showConversionProgress()
{
    // Without a running conversion there is no count to refresh.
    if (m_conversion)
        redraw();
}

void UploadFormCard::dropConversion()
{
    // Covers a conversion at either point of its life: still running, or finished with its volume
    // waiting for the upload. The ticker is stopped here because the superseded coroutine returns
    // without touching it.
    if (m_conversion) {
        m_conversion->process.kill(); // its coroutine deletes what it wrote
        m_conversion.reset();
        m_conversionTicker->stop();
    }
    // Only a converted volume has a folder set, so a NIfTI file picked by the user is neither
    // deleted nor deselected here. The selected path lies inside the folder and must be forgotten
    // along with it.
    if (!m_convertedFolder.isEmpty()) {
        QDir(m_convertedFolder).removeRecursively();
        m_convertedFolder.clear();
        m_selectedFile.reset();
        m_seriesName.clear();
    }
}

// For reasons that exist only as text, such as the converter's error output; the fixed notices of
// the steps go through showMessage. Both also emit messageShown with the same text and colour.
void UploadFormCard::showRefusal(const QString &reason)
{
    const QColor background = colors::messageBadInput;
    SnackbarQueue::show(this, reason, background);
    emit messageShown(reason, background);
}

// Derives the look from the members and changes none of the card's state, so it can be called
// after any change and any number of times.
void UploadFormCard::redraw()
{
    // The inputs lock once the record exists, not while a step is running. The three result fields
    // stay locked throughout; the steps fill them with setText, which works on a read-only field.
    const bool inputsOpen = m_stages.create != logic::StepStage::Done;
    for (QLineEdit *field : {m_idField, m_dateField, m_mmseField})
        setAccepting(field, inputsOpen);
    for (QLineEdit *field : {m_actualAgeField, m_brainAgeField, m_riskField})
        setAccepting(field, false);

    // The same guard as in setAccepting: the empty style sheet lets the first call through,
    // although a new button is already enabled.
    if (m_fileButton->styleSheet().isEmpty() || m_fileButton->isEnabled() != inputsOpen) {
        m_fileButton->setEnabled(inputsOpen);
        m_fileButton->setCursor(inputsOpen ? Qt::PointingHandCursor : Qt::ArrowCursor);
        const QString fill = inputsOpen ? QStringLiteral("transparent") : colors::css(colors::lockedFieldFill);
        m_fileButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: 1px solid %2;"
                                                   " border-radius: 8px; padding: 0 %3px; text-align: center; }"
                                                   "QPushButton:focus { border: 1px solid white; }")
                                        .arg(fill, colors::css(kDimWhite))
                                        .arg(kFieldPadding));
    }
    // A series name takes precedence over the file name, and it stays after the create step has
    // removed the converted file.
    const QString fileName = !m_seriesName.isEmpty() ? m_seriesName
                             : m_selectedFile        ? QFileInfo(*m_selectedFile).fileName()
                                                     : QString();
    QString fileText = m_selectedFile ? QStringLiteral("✅ ") + fileName : QStringLiteral("選擇檔案 (.nii.gz)");
    // A running conversion overrides the file text; without a total yet, the text has no numbers.
    if (m_conversion) {
        const int total = m_conversion->total;
        fileText = total > 0 ? QStringLiteral("讀取 DICOM %1/%2").arg(m_conversion->done).arg(total)
                             : QStringLiteral("讀取 DICOM…");
    }
    // The padding on both sides and the two outlines of one pixel come off the width: 250 - 24 - 2
    // = 224 pixels for the text.
    const int room = kFieldWidth - 2 * kFieldPadding - 2;
    // Cut in the middle: the end of the name (.nii.gz) is what tells the right file from a wrong one.
    m_fileButton->setText(m_fileButton->fontMetrics().elidedText(fileText, Qt::ElideMiddle, room));
    m_fileButton->setToolTip(m_selectedFile ? *m_selectedFile : QString());
    // Heard in full: the row's label, then the file chosen, if any.
    m_fileButton->setAccessibleName(m_selectedFile ? QStringLiteral("上傳檔案：") + fileName
                                                   : QStringLiteral("上傳檔案"));

    for (const UploadStep step : {UploadStep::Create, UploadStep::Ai, UploadStep::Save})
        stepButton(step)->setLook(logic::stepLook(m_stages.of(step), m_isLoading));

    // The row is visible exactly while a percentage is set: handleUploadRecord sets it before the
    // upload, and runFrom clears it when the step ends.
    m_progressRow->setVisible(m_uploadPercent.has_value());
    if (m_uploadPercent) {
        m_progressBar->setValue(*m_uploadPercent);
        m_progressText->setText(QString::number(*m_uploadPercent) + QLatin1Char('%'));
    }
}

void UploadFormCard::showMessage(UploadNotice notice)
{
    const logic::UploadMessage message = logic::messageOf(notice);
    const QColor background = backgroundOf(message.kind);
    SnackbarQueue::show(this, message.text, background);
    emit messageShown(message.text, background);
}

void UploadFormCard::showUploadProgress(qint64 sent, qint64 total)
{
    if (!m_uploadPercent)
        return; // the step has already ended
    const int percent = logic::percentSent(sent, total);
    // Many reports fall within the same percent; they need no redraw.
    if (percent == *m_uploadPercent)
        return;
    m_uploadPercent = percent;
    redraw();
}

// Runs the pressed step and, as long as each succeeds and the switch is on, the ones after it.
// m_isLoading stays set across the whole chain, so the buttons do not return to their idle look
// between two steps.
QCoro::Task<> UploadFormCard::runFrom(UploadStep first)
{
    const LifeGuard alive(this);
    m_isLoading = true;
    redraw();
    try {
        std::optional<UploadStep> step = first;
        while (step) {
            const bool succeeded = co_await runStep(*step);
            // Has to be tested before the members below are used, whatever the step returned.
            if (!alive)
                co_return; // the form was discarded while the step waited: the chain stops here
            m_uploadPercent.reset();
            redraw();
            // Read only now: the switch may have been toggled while the step waited.
            step = succeeded && m_autoNext ? logic::nextStep(*step) : std::nullopt;
        }
    } catch (...) {
        // An error from below the services (an unusable base URL, an unopenable file) ends the action as it is
        // and goes on to the top-level handler.
        if (alive) {
            // The flag must be cleared on this path too, or the buttons would keep their loading
            // look after the error.
            m_isLoading = false;
            m_uploadPercent.reset();
            redraw();
        }
        throw;
    }
    m_isLoading = false;
    redraw();
}

// Not a coroutine itself: it hands the chosen step's task on to runFrom, which awaits it.
QCoro::Task<bool> UploadFormCard::runStep(UploadStep step)
{
    switch (step) {
    case UploadStep::Create:
        return handleUploadRecord();
    case UploadStep::Ai:
        return handleAiPrediction();
    case UploadStep::Save:
        break;
    }
    return handleSaveSlices();
}

// Checks the input and the file, uploads, then reads back the age at the scan. A refusal or
// failure shows its notice and returns false, which ends the chain and leaves the stages
// unchanged.
QCoro::Task<bool> UploadFormCard::handleUploadRecord()
{
    const LifeGuard alive(this);
    diagnostics::printLine(QStringLiteral("開始建檔"));
    const std::variant<UploadNotice, logic::CreateRequest> checked =
        logic::checkCreate(m_idField->text(), m_dateField->text(), m_mmseField->text());
    if (const UploadNotice *notice = std::get_if<UploadNotice>(&checked)) {
        showMessage(*notice);
        co_return false;
    }
    const logic::CreateRequest request = std::get<logic::CreateRequest>(checked);

    // Copied before the first wait: the file button stays usable until the record exists, so the
    // selection can change while this step is suspended.
    const QString file = m_selectedFile.value_or(QString());
    bool fileThere = false;
    if (m_selectedFile) {
        fileThere = co_await isFileOnDisk(file);
        if (!alive)
            co_return false;
    }
    // Covers both cases with one notice: nothing was picked, or the picked file is no longer
    // there.
    if (!fileThere) {
        showMessage(UploadNotice::NoValidFile);
        co_return false;
    }

    // Must be set before the upload starts, because showUploadProgress ignores reports while no
    // percentage is set.
    m_uploadPercent = 0;
    redraw();
    // The callback holds a guarded pointer, so a report that arrives after the card is gone does
    // nothing.
    ApiService::UploadProgress progress = [card = QPointer<UploadFormCard>(this)](qint64 sent, qint64 total) {
        if (card)
            card->showUploadProgress(sent, total);
    };
    const bool uploaded = co_await ApiService::uploadRecord(request.dateToSend, request.memberId, request.mmseScore,
                                                            file, std::move(progress));
    if (!alive)
        co_return false;
    if (!uploaded) {
        showMessage(UploadNotice::CreateFailed);
        co_return false;
    }

    // The age at the scan is the server's: the last record of the list is the one just created.
    const QList<RecordModel> records = co_await ApiService::getMemberRecordList(request.memberId);
    if (!alive)
        co_return false;
    // An empty list does not fail the step: the record has been uploaded, and the age field merely
    // stays empty.
    QString actualAge;
    if (!records.isEmpty()) {
        actualAge = records.last().actualAge;
        diagnostics::printLine(QStringLiteral("實際年齡：") + actualAge);
    }
    m_stages = logic::afterSuccess(m_stages, UploadStep::Create);
    // A converted series has done its work once the server holds the record; the button keeps its name.
    if (!m_convertedFolder.isEmpty()) {
        QDir(m_convertedFolder).removeRecursively();
        m_convertedFolder.clear();
    }
    // The fields take over the values as they were sent. The later steps read the id from its
    // field again, so it has to match the record just created.
    m_actualAgeField->setText(actualAge);
    m_idField->setText(request.memberId);
    m_dateField->setText(request.date);
    m_mmseField->setText(logic::mmseScoreText(request.mmseScore));
    redraw();
    // The panel beside the form fetches the member again: it counts one record more now.
    if (m_loadUploadFromMemberPreview)
        m_loadUploadFromMemberPreview(request.memberId);
    showMessage(UploadNotice::Created);
    co_return true;
}

// Takes the id from the form and the record number from the server, then fills in the brain age
// and the risk. The id is checked before the fetch and the record number after it, so an id
// refused by the first check costs no request.
QCoro::Task<bool> UploadFormCard::handleAiPrediction()
{
    const LifeGuard alive(this);
    const QString memberId = m_idField->text().trimmed();
    if (const std::optional<UploadNotice> notice = logic::checkAiBeforeFetch(memberId)) {
        showMessage(*notice);
        co_return false;
    }
    // The record is addressed by the member's latest record number as the server has it now.
    const MemberModel member = co_await ApiService::getMemberInfo(memberId);
    if (!alive)
        co_return false;
    const int recordNumber = logic::recordNumberOf(member.recordCount);
    if (const std::optional<UploadNotice> notice = logic::checkAiAfterFetch(recordNumber)) {
        showMessage(*notice);
        co_return false;
    }
    std::optional<nlohmann::ordered_json> reply;
    bool busy = false; // the server asks to try again shortly
    try {
        reply = co_await ApiService::runAiPrediction(memberId, recordNumber);
    } catch (const http::ServerBusy &) {
        // Only noted here; the message has to wait until the card is known to be alive.
        busy = true;
    }
    if (!alive)
        co_return false;
    // Tested before the empty reply, since a busy server leaves the reply empty too and would
    // otherwise be reported as a failed calculation.
    if (busy) {
        showMessage(UploadNotice::ServerBusy);
        co_return false;
    }
    if (!reply) {
        showMessage(UploadNotice::AiFailed);
        co_return false;
    }
    const logic::AiOutcome outcome = logic::readAiReply(*reply);
    m_stages = logic::afterSuccess(m_stages, UploadStep::Ai);
    m_brainAgeField->setText(outcome.brainAge);
    m_riskField->setText(outcome.risk);
    redraw();
    showMessage(UploadNotice::AiSucceeded);
    co_return true;
}

// Has the server slice and store the member's latest record. Unlike the AI step, it makes a single
// check for both the id and the record number, after the fetch.
QCoro::Task<bool> UploadFormCard::handleSaveSlices()
{
    const LifeGuard alive(this);
    const QString memberId = m_idField->text().trimmed();
    // This step fetches the member before it looks at the id.
    const MemberModel member = co_await ApiService::getMemberInfo(memberId);
    if (!alive)
        co_return false;
    const int recordNumber = logic::recordNumberOf(member.recordCount);
    if (const std::optional<UploadNotice> notice = logic::checkSave(memberId, recordNumber)) {
        showMessage(*notice);
        co_return false;
    }
    bool saved = false;
    bool busy = false; // the server asks to try again shortly
    try {
        saved = co_await ApiService::sliceAndStoreMRI(memberId, recordNumber);
    } catch (const http::ServerBusy &) {
        busy = true;
    }
    if (!alive)
        co_return false;
    if (!saved) {
        // saved is false both for a refusal and for a busy server; the flag picks the notice.
        showMessage(busy ? UploadNotice::ServerBusy : UploadNotice::SaveFailed);
        co_return false;
    }
    m_stages = logic::afterSuccess(m_stages, UploadStep::Save);
    redraw();
    showMessage(UploadNotice::Saved);
    co_return true;
}
