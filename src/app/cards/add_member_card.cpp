#include "add_member_card.h"

#include "api/api_service.h"
#include "cards/custom_card.h"
#include "runtime/async.h"
#include "runtime/diagnostics.h"
#include "ui/colors.h"
#include "ui/form_layout.h"
#include "ui/snackbar.h"
#include "ui/text.h"

#include <QFile>
#include <QFileInfo>
#include <QFocusEvent>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

using TextField = logic::AddMemberForm::TextField;

namespace {

constexpr int kCardWidth = 425;
constexpr int kFieldWidth = 200;
constexpr int kFieldHeight = 40;
constexpr int kRowGap = 14;
constexpr int kPhotoInset = 3;              // between the photo button's outline and the photo
const QColor kDimWhite(255, 255, 255, 179); // row labels
const QColor kOutline(255, 255, 255, 97);   // a field's outline without the focus
const QString kPhotoFilter = QStringLiteral("圖片 (*.bmp *.gif *.jpeg *.jpg *.png)");

// A text field that reports each loss of the focus to the form. A focus that only leaves with the window (another
// application, a dialog) or for the field's own context menu stays the form's: the field still holds it inside
// the window, so nothing is accepted then.
class FormField final : public QLineEdit {
public:
    std::function<void()> onFocusLost;

protected:
    void focusOutEvent(QFocusEvent *event) override
    {
        QLineEdit::focusOutEvent(event);
        if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason)
            return;
        if (onFocusLost)
            onFocusLost();
    }
};

FormField *makeField(const QString &objectName, std::function<void()> onFocusLost)
{
    auto *field = new FormField;
    field->setObjectName(objectName);
    field->onFocusLost = std::move(onFocusLost);
    return field;
}

// The same check that opening the photo for the upload makes.
bool canOpen(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly);
}

} // namespace

AddMemberCard::AddMemberCard(ManagerInfoAction loadManagerInfo, AddMemberPreviewAction loaAddMemberMemberPreview,
                             FileDialogs fileDialogs, QWidget *parent)
    : QWidget(parent)
    , m_loadManagerInfo(std::move(loadManagerInfo))
    , m_loaAddMemberMemberPreview(std::move(loaAddMemberMemberPreview))
    , m_fileDialogs(std::move(fileDialogs))
    , m_nameField(makeField(QStringLiteral("nameField"),
                            [this] { textFieldLostFocus(TextField::Name, m_nameField, QStringLiteral("姓名失焦：")); }))
    , m_idCardField(makeField(
          QStringLiteral("idCardField"),
          [this] { textFieldLostFocus(TextField::IdCard, m_idCardField, QStringLiteral("身份證字號失焦：")); }))
    , m_birthDateField(makeField(QStringLiteral("birthDateField"), [this] { birthDateLostFocus(); }))
    , m_sexField(makeField(QStringLiteral("sexField"),
                           [this] { textFieldLostFocus(TextField::Sex, m_sexField, QStringLiteral("性別失焦：")); }))
    , m_photoButton(new QPushButton)
    , m_submitButton(new QPushButton(QStringLiteral("送出")))
{
    setObjectName(QStringLiteral("addMemberCard"));

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(kRowGap);

    QLabel *title = text::label(QStringLiteral("新增成員"), text::font(font(), 20, QFont::Bold), Qt::white, content);
    title->setObjectName(QStringLiteral("addMemberTitle"));
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addSpacing(6);
    column->addWidget(buildInputRow(QStringLiteral("姓名"), QStringLiteral("姓名"), m_nameField));
    column->addWidget(buildInputRow(QStringLiteral("身份證字號"), QStringLiteral("身份證字號"), m_idCardField));
    column->addWidget(buildInputRow(QStringLiteral("出生日期"), QStringLiteral("YYYY/MM/DD"), m_birthDateField));
    column->addWidget(buildInputRow(QStringLiteral("性別"), QStringLiteral("M/F"), m_sexField));
    column->addWidget(buildImagePickerRow());

    // A press on "送出" takes the focus first, so the field being edited accepts its text before the submission.
    m_submitButton->setObjectName(QStringLiteral("submitButton"));
    m_submitButton->setAccessibleName(QStringLiteral("送出"));
    m_submitButton->setFocusPolicy(Qt::StrongFocus);
    m_submitButton->setCursor(Qt::PointingHandCursor);
    m_submitButton->setMinimumHeight(36);
    m_submitButton->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 4px;"
                       " padding: 0 20px; font-size: 15px; }"
                       "QPushButton:hover { background: %3; }"
                       "QPushButton:pressed { background: %4; }"
                       "QPushButton:focus { border: 2px solid %1; }")
            .arg(colors::css(colors::accent), colors::css(kOutline),
                 colors::css(QColor(colors::accent.red(), colors::accent.green(), colors::accent.blue(), 20)),
                 colors::css(QColor(colors::accent.red(), colors::accent.green(), colors::accent.blue(), 41))));
    connect(m_submitButton, &QPushButton::clicked, this, [this] { async::startDetached(submitForm()); });
    column->addSpacing(4);
    column->addWidget(m_submitButton, 0, Qt::AlignRight);

    CustomCardStyle style;
    style.width = kCardWidth;
    auto *card = new CustomCard(content, style);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(card);
    showChosenPhoto();
}

QWidget *AddMemberCard::buildInputRow(const QString &label, const QString &hint, QLineEdit *field)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("inputRow"));
    QLabel *name = text::label(label, text::font(font(), 16, QFont::Normal), kDimWhite, row);
    name->setObjectName(QStringLiteral("inputLabel"));
    name->setBuddy(field);

    field->setPlaceholderText(hint);
    field->setAccessibleName(label);
    field->setFixedSize(kFieldWidth, kFieldHeight);
    field->setFocusPolicy(Qt::StrongFocus);
    field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: white; border: 1px solid %1;"
                                        " border-radius: 8px; padding: 0 12px; font-size: 15px; }"
                                        "QLineEdit:focus { border: 1px solid white; }")
                             .arg(colors::css(kOutline)));

    formLayout::labelAndField(row, name, field);
    return row;
}

QWidget *AddMemberCard::buildImagePickerRow()
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("imagePickerRow"));
    QLabel *name = text::label(QStringLiteral("上傳照片"), text::font(font(), 16, QFont::Normal), kDimWhite, row);
    name->setObjectName(QStringLiteral("inputLabel"));

    m_photoButton->setObjectName(QStringLiteral("photoButton"));
    m_photoButton->setAccessibleName(QStringLiteral("上傳照片"));
    m_photoButton->setFixedSize(kFieldWidth, kFieldHeight);
    m_photoButton->setIconSize(QSize(kFieldWidth, kFieldHeight) - QSize(2 * kPhotoInset, 2 * kPhotoInset));
    m_photoButton->setFocusPolicy(Qt::StrongFocus);
    m_photoButton->setCursor(Qt::PointingHandCursor);
    connect(m_photoButton, &QPushButton::clicked, this, &AddMemberCard::pickImage);

    formLayout::labelAndField(row, name, m_photoButton);
    return row;
}

void AddMemberCard::textFieldLostFocus(TextField which, QLineEdit *field, const QString &consolePrefix)
{
    diagnostics::printLine(consolePrefix + field->text());
    const QString kept = m_form.acceptText(which, field->text());
    if (kept != field->text())
        field->setText(kept);
    showPreview();
}

void AddMemberCard::birthDateLostFocus()
{
    const QString typed = m_birthDateField->text();
    diagnostics::printLine(QStringLiteral("出生日期失焦：") + typed);
    if (!m_form.acceptBirthDate(typed)) {
        SnackbarQueue::show(this, logic::addMemberMessages::badDate);
        return; // the field keeps the text, the form the date it accepted before
    }
    showPreview();
}

void AddMemberCard::pickImage()
{
    const LifeGuard alive(this);
    // The dialog runs its own event loop, in which a registration may end and empty the form.
    const std::optional<QString> picked = m_fileDialogs.openFile(this, kPhotoFilter);
    if (!alive || !picked)
        return;
    m_chosenPhoto = *picked;
    showChosenPhoto();
    diagnostics::printLine(QStringLiteral("✅ 監聽到圖片被選擇: ") + *picked);
    showPreview();
}

void AddMemberCard::showChosenPhoto()
{
    QString label;
    QColor labelColor = colors::hintGrey;
    QIcon photo;
    if (!m_chosenPhoto) {
        label = QStringLiteral("點擊選擇照片");
    } else {
        // The button draws the photo scaled down to fit inside its outline, never up. A large photo is decoded
        // at about that size where the format allows it, rather than in full.
        QImageReader reader(*m_chosenPhoto);
        const QSize room = m_photoButton->iconSize() * devicePixelRatioF();
        const QSize full = reader.size();
        if (full.isValid() && (full.width() > room.width() || full.height() > room.height()))
            reader.setScaledSize(full.scaled(room, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
        const QImage image = reader.read();
        if (image.isNull()) {
            // Not a picture after all: the button names the file instead of staying blank.
            label = fontMetrics().elidedText(QFileInfo(*m_chosenPhoto).fileName(), Qt::ElideMiddle,
                                             m_photoButton->iconSize().width() - 16);
            labelColor = Qt::white;
        } else {
            photo = QIcon(QPixmap::fromImage(image));
        }
    }
    m_photoButton->setIcon(photo);
    m_photoButton->setText(label);
    m_photoButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid"
                                                " white; border-radius: 8px; padding: 0; font-size: 14px; }"
                                                "QPushButton:hover { background: #14FFFFFF; }"
                                                "QPushButton:focus { border: 2px solid %2; }")
                                     .arg(colors::css(labelColor), colors::css(colors::accent)));
}

void AddMemberCard::showPreview()
{
    if (m_loaAddMemberMemberPreview)
        m_loaAddMemberMemberPreview(m_form.currentMember(), m_chosenPhoto);
}

QCoro::Task<> AddMemberCard::submitForm()
{
    const LifeGuard alive(this);
    const logic::SubmitCheck check =
        logic::checkSubmit({m_nameField->text(), m_idCardField->text(), m_birthDateField->text(), m_sexField->text()},
                           m_chosenPhoto, canOpen);
    if (check != logic::SubmitCheck::Ready) {
        SnackbarQueue::show(this, logic::submitMessage(check));
        co_return;
    }

    // Copies: the form stays usable while the request runs, and a second press may send again.
    const MemberModel member = m_form.currentMember();
    const QString photo = *m_chosenPhoto;
    const bool accepted = co_await ApiService::memberSignup(member, photo);
    if (!alive)
        co_return; // the page was left: the answer is dropped

    if (!accepted) {
        SnackbarQueue::show(this, logic::addMemberMessages::refused);
        co_return;
    }
    SnackbarQueue::show(this, logic::addMemberMessages::registered);
    for (QLineEdit *field : {m_nameField, m_idCardField, m_birthDateField, m_sexField})
        field->clear();
    m_chosenPhoto.reset();
    showChosenPhoto();
    // The next member starts from nothing, as on a fresh form: a date refused for them must not send the date
    // of the member just registered.
    m_form = logic::AddMemberForm();
    // The panel keeps the last preview; the manager's panel learns of the new member.
    if (m_loadManagerInfo)
        m_loadManagerInfo();
}
