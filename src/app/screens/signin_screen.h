#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTabBar;
class Spinner;

// The sign-in form of one role: account, password, the error line and the button.
class SigninForm final : public QWidget {
    Q_OBJECT
public:
    explicit SigninForm(QString role, QWidget *parent = nullptr);

    QString role() const { return m_role; }
    bool isLoading() const { return m_isLoading; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    // Puts the keyboard focus in the account field.
    void focusAccount();
    // Empties the password field; the account stays.
    void clearPassword();

private:
    QCoro::Task<> handleSignin();
    void redraw();

    QString m_role;
    QLineEdit *m_idController;
    QLineEdit *m_passwordController;
    QLabel *m_errorLine;
    QPushButton *m_button;
    Spinner *m_spinner;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
};

// The first screen: logo, the member and manager tabs and their forms. Ctrl+L opens the server address
// dialog, as a long press on the logo does.
class SigninScreen final : public QWidget {
    Q_OBJECT
public:
    explicit SigninScreen(QWidget *parent = nullptr);

    SigninForm *form(int tab) const;
    QTabBar *tabBar() const { return m_tabs; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *logoSetBaseUrl();

    QTabBar *m_tabs;
    QStackedWidget *m_forms;
};
