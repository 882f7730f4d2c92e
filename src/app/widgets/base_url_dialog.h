#pragma once

#include <QDialog>

class QLineEdit;

// Points the client at another analysis server for the rest of the run.
class BaseUrlDialog final : public QDialog {
    Q_OBJECT
public:
    // Opens the dialog modally above context's window and returns at once.
    static void show(QWidget *context);

private:
    explicit BaseUrlDialog(QWidget *parent);
    void applyBaseUrl();

    QLineEdit *m_addressController;
};
