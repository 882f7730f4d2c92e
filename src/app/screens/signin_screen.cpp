#include "signin_screen.h"

#include "api/auth_service.h"
#include "models/role.h"
#include "my_app.h"
#include "navigator.h"
#include "net/http.h"
#include "runtime/async.h"
#include "ui/colors.h"
#include "ui/long_press_label.h"
#include "ui/snackbar.h"
#include "ui/spinner.h"
#include "widgets/base_url_dialog.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

namespace {

constexpr int kColumnWidth = 400;

QLineEdit *makeField(const QString &hint, QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setPlaceholderText(hint);
    field->setAccessibleName(hint); // the hint is all the label the field has
    field->setMinimumHeight(48);
    field->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 4px; padding: 0 12px;"
                                        " background: transparent; color: white; font-size: 16px;"
                                        " lineedit-password-character: 8226; }"
                                        "QLineEdit:focus { border: 2px solid %1; }")
                             .arg(colors::css(colors::accent)));
    return field;
}

// Too many attempts: how long the server asks to wait, when it said.
QString waitText(std::optional<int> seconds)
{
    if (seconds && *seconds > 0)
        return QStringLiteral("登入嘗試次數過多，請等待 %1 秒後再試").arg(*seconds);
    return QStringLiteral("登入嘗試次數過多，請稍候再試");
}

} // namespace

SigninForm::SigninForm(QString role, QWidget *parent)
    : QWidget(parent)
    , m_role(std::move(role))
    , m_idController(makeField(QStringLiteral("帳號"), this))
    , m_passwordController(makeField(QStringLiteral("密碼"), this))
    , m_errorLine(new QLabel(this))
    , m_button(new QPushButton(this))
    , m_spinner(new Spinner(Qt::white, 22, m_button))
{
    setObjectName(QStringLiteral("signinForm"));
    m_idController->setObjectName(QStringLiteral("idField"));
    m_passwordController->setObjectName(QStringLiteral("passwordField"));
    m_passwordController->setEchoMode(QLineEdit::Password);
    m_errorLine->setObjectName(QStringLiteral("errorLine"));
    m_errorLine->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(colors::css(colors::errorRed)));
    m_button->setObjectName(QStringLiteral("signinButton"));
    m_button->setMinimumHeight(48);
    m_button->setCursor(Qt::PointingHandCursor);
    // Keep the accent colour while disabled: the spinner shows on it during a sign-in.
    m_button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: black; border: none;"
                                           " border-radius: 6px; font-size: 16px; font-weight: bold; }"
                                           "QPushButton:disabled { background: %1; }")
                                .arg(colors::css(colors::accent)));
    auto *buttonLayout = new QHBoxLayout(m_button);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->addWidget(m_spinner, 0, Qt::AlignCenter);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 24, 0, 0);
    layout->setSpacing(16);
    layout->addWidget(m_idController);
    layout->addWidget(m_passwordController);
    layout->addWidget(m_errorLine);
    layout->addWidget(m_button);
    layout->addStretch();

    // Only the button starts a sign-in; Enter in the fields does nothing.
    connect(m_button, &QPushButton::clicked, this, [this] { async::startDetached(handleSignin()); });
    redraw();
}

void SigninForm::redraw()
{
    m_errorLine->setVisible(m_errorMessage.has_value());
    m_errorLine->setText(m_errorMessage.value_or(QString()));
    m_button->setEnabled(!m_isLoading);
    m_button->setText(m_isLoading ? QString() : QStringLiteral("登入"));
    // While it spins the button has no text to be heard by.
    m_button->setAccessibleName(m_isLoading ? QStringLiteral("登入中") : QString());
    m_spinner->setVisible(m_isLoading);
}

void SigninForm::focusAccount()
{
    m_idController->setFocus(Qt::OtherFocusReason);
}

void SigninForm::clearPassword()
{
    m_passwordController->clear();
}

QCoro::Task<> SigninForm::handleSignin()
{
    const LifeGuard alive(this);
    m_isLoading = true;
    m_errorMessage.reset();
    redraw();

    const QString id = m_idController->text().trimmed();
    const QString password = m_passwordController->text().trimmed();
    if (id.isEmpty() || password.isEmpty()) {
        m_isLoading = false;
        m_errorMessage = QStringLiteral("帳號與密碼不得為空");
        redraw();
        focusAccount();
        co_return;
    }

    std::optional<bool> accepted; // nothing: the attempt failed with an error
    std::optional<QString> wait;  // the server asks to wait before the next attempt
    try {
        accepted = co_await AuthService::signin(id, password, m_role);
    } catch (const http::ServerBusy &busy) {
        wait = waitText(busy.retryAfterSeconds());
    } catch (...) {
    }
    if (!alive)
        co_return;

    if (accepted == true) {
        if (Navigator *navigator = Navigator::of(this)) {
            if (isManager(m_role))
                navigator->push(QStringLiteral("/managerScreen"));
            else
                navigator->push(QStringLiteral("/memberScreen"), m_idController->text().trimmed());
        }
        // The credential store did not answer in time: the sign-in holds, for this run only. Said once a run.
        if (AuthService::takeUnansweredStoreNotice())
            SnackbarQueue::show(this, QStringLiteral("系統的憑證儲存區沒有回應，這次登入只保留到程式關閉為止"));
    } else if (wait) {
        m_errorMessage = wait; // not a wrong password: the button is there again for when the wait is over
    } else if (accepted == false) {
        m_errorMessage = QStringLiteral("帳號或密碼錯誤");
    } else {
        m_errorMessage = QStringLiteral("網路連線錯誤");
    }
    m_isLoading = false;
    redraw();
    // The disabled button let the focus go; after a failure it goes back to the account, ready for another try.
    if (m_errorMessage && isVisible())
        focusAccount();
}

SigninScreen::SigninScreen(QWidget *parent)
    : QWidget(parent)
    , m_tabs(new QTabBar(this))
    , m_forms(new QStackedWidget(this))
{
    setObjectName(QStringLiteral("signinScreen"));
    setAutoFillBackground(true);
    QPalette fill = palette();
    fill.setColor(QPalette::Window, colors::cardFill);
    setPalette(fill);

    m_tabs->setObjectName(QStringLiteral("signinTabs"));
    m_tabs->setExpanding(true);
    m_tabs->setDrawBase(false);
    m_tabs->addTab(QStringLiteral("一般登入"));
    m_tabs->addTab(QStringLiteral("醫師登入"));
    m_tabs->setStyleSheet(QStringLiteral("QTabBar::tab { background: transparent; color: %1; padding: 12px;"
                                         " font-size: 16px; border: none; border-bottom: 2px solid transparent; }"
                                         "QTabBar::tab:selected { color: white; border-bottom: 2px solid %2; }")
                              .arg(colors::css(colors::hintGrey), colors::css(colors::accent)));
    m_forms->addWidget(new SigninForm(QStringLiteral("member"), m_forms));
    m_forms->addWidget(new SigninForm(QStringLiteral("manager"), m_forms));
    connect(m_tabs, &QTabBar::currentChanged, m_forms, &QStackedWidget::setCurrentIndex);

    // A second way to the server address dialog, for those who cannot hold the mouse on the logo.
    auto *addressShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
    addressShortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(addressShortcut, &QShortcut::activated, this, [this] { BaseUrlDialog::show(this); });

    auto *column = new QWidget(this);
    column->setFixedWidth(kColumnWidth);
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 48, 0, 24);
    columnLayout->setSpacing(16);
    columnLayout->addWidget(logoSetBaseUrl(), 0, Qt::AlignHCenter);
    columnLayout->addWidget(m_tabs);
    columnLayout->addWidget(m_forms, 1);

    auto *layout = new QHBoxLayout(this);
    layout->addStretch();
    layout->addWidget(column);
    layout->addStretch();
}

void SigninScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The account field, not the tab bar, has the focus when the screen opens or comes back.
    if (SigninForm *shown = form(m_tabs->currentIndex()))
        shown->focusAccount();
}

void SigninScreen::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A workspace now covers the screen. On a shared computer the next person must not find the password
    // waiting behind 登入 when that workspace closes, so it goes now; the account stays.
    if (event->spontaneous())
        return; // only the window was minimised
    for (int tab = 0; tab < m_forms->count(); ++tab) {
        if (SigninForm *shown = form(tab))
            shown->clearPassword();
    }
}

SigninForm *SigninScreen::form(int tab) const
{
    return qobject_cast<SigninForm *>(m_forms->widget(tab));
}

QWidget *SigninScreen::logoSetBaseUrl()
{
    auto *logo = new LongPressLabel(this);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setAccessibleName(MyApp::title());
    const QPixmap image(QStringLiteral(":/assets/images/Mirandolen-white.png"));
    const qreal ratio = devicePixelRatioF();
    QPixmap scaled = image.scaledToHeight(qRound(70 * ratio), Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    logo->setPixmap(scaled);
    connect(logo, &LongPressLabel::longPressed, this, [this] { BaseUrlDialog::show(this); });
    return logo;
}
