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

// The first screen: logo, the member and manager tabs and their forms.
class SigninScreen final : public QWidget {
    Q_OBJECT
public:
    explicit SigninScreen(QWidget *parent = nullptr);

    SigninForm *form(int tab) const;
    QTabBar *tabBar() const { return m_tabs; }

private:
    QWidget *logoSetBaseUrl();

    QTabBar *m_tabs;
    QStackedWidget *m_forms;
};
