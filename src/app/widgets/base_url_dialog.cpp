/*
 * Lets the user change the server address while the program runs. show() creates the dialog over
 * the context's window, and the constructor fills the field with the address ApiService holds now.
 * Confirming runs applyBaseUrl(), which writes the trimmed text to ApiService and AuthService and
 * closes the dialog; cancelling closes it and leaves both as they were.
 */
#include "base_url_dialog.h"

#include "api/api_service.h"
#include "api/auth_service.h"
#include "ui/colors.h"
#include "ui/snackbar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

void BaseUrlDialog::show(QWidget *context)
{
    auto *dialog = new BaseUrlDialog(context->window());
    // open() returns while the dialog is still up, so nobody is left holding it to delete it;
    // closing it by either button frees it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    // Showing a dialog focuses its first field as if by Tab, which selects all of it: put the caret at the end
    // with nothing selected instead.
    dialog->m_addressController->deselect();
    dialog->m_addressController->end(false);
}

BaseUrlDialog::BaseUrlDialog(QWidget *parent) : QDialog(parent), m_addressController(new QLineEdit(this))
{
    setObjectName(QStringLiteral("baseUrlDialog"));
    setWindowTitle(QStringLiteral("變更後端位址"));
    setModal(true);
    setMinimumWidth(420);
    // The type selector keeps the fill and border on the dialog itself; a bare rule would reach
    // the field and the buttons too.
    setStyleSheet(QStringLiteral("BaseUrlDialog { background: %1; border: 1px solid #3A3B47; }")
                      .arg(colors::css(colors::cardFill)));

    auto *title = new QLabel(QStringLiteral("變更後端位址"), this);
    title->setStyleSheet(QStringLiteral("font-size: 20px;"));

    m_addressController->setObjectName(QStringLiteral("addressField"));
    m_addressController->setPlaceholderText(QStringLiteral("請輸入新的 baseUrl"));
    m_addressController->setAccessibleName(m_addressController->placeholderText()); // it has no label of its own
    m_addressController->setText(ApiService::baseUrl());

    auto *cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setFlat(true);
    cancel->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; padding: 8px 12px; }").arg(colors::css(colors::accent)));
    auto *confirm = new QPushButton(QStringLiteral("確認切換"), this);
    confirm->setObjectName(QStringLiteral("confirmButton"));
    confirm->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: black; border: none;"
                                          " border-radius: 16px; padding: 8px 16px; }")
                               .arg(colors::css(colors::accent)));
    // Enter in the field must not press a button.
    for (QPushButton *button : {cancel, confirm}) {
        // Buttons inside a QDialog start out auto-default, so clearing the default flag alone
        // would still let Enter click one of them.
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm, &QPushButton::clicked, this, &BaseUrlDialog::applyBaseUrl);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(16);
    layout->addWidget(title);
    layout->addWidget(m_addressController);
    layout->addLayout(buttons);
}

void BaseUrlDialog::applyBaseUrl()
{
    const QString address = m_addressController->text().trimmed();
    // An empty or all-space address changes nothing and leaves the dialog open for another try.
    if (address.isEmpty())
        return;
    ApiService::setBaseUrl(address);
    AuthService::baseUrl = address;
    // The message goes to the parent window because accept() closes this dialog, which deletes
    // itself on close.
    SnackbarQueue::show(parentWidget(), QStringLiteral("✅ BaseUrl已切換為：") + address);
    accept();
}
