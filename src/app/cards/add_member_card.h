#pragma once

#include "logic/add_member_form.h"
#include "models/member_model.h"
#include "ui/file_dialog.h"
#include "widgets/page_actions.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class QLineEdit;
class QPushButton;

// The form that registers a member: name, id card number, birth date, sex and a profile photo. A field's text
// is accepted each time the field loses the focus, and every accepted change and every picked photo goes to
// loaAddMemberMemberPreview. "送出" registers what the fields accepted last; after a registration the form
// empties and loadManagerInfo fetches the manager's details again. The form stays usable while a registration
// is on its way, so two presses send two.
class AddMemberCard final : public QWidget {
    Q_OBJECT
public:
    AddMemberCard(ManagerInfoAction loadManagerInfo, AddMemberPreviewAction loaAddMemberMemberPreview,
                  FileDialogs fileDialogs, QWidget *parent = nullptr);

    QLineEdit *nameField() const { return m_nameField; }
    QLineEdit *idCardField() const { return m_idCardField; }
    QLineEdit *birthDateField() const { return m_birthDateField; }
    QLineEdit *sexField() const { return m_sexField; }
    QPushButton *photoButton() const { return m_photoButton; }
    QPushButton *submitButton() const { return m_submitButton; }
    const std::optional<QString> &chosenPhoto() const { return m_chosenPhoto; }

    // The member the fields accepted last: what the preview shows and what "送出" registers.
    MemberModel buildCurrentMember() const { return m_form.currentMember(); }

private:
    QWidget *buildInputRow(const QString &label, const QString &hint, QLineEdit *field);
    QWidget *buildImagePickerRow();
    void textFieldLostFocus(logic::AddMemberForm::TextField which, QLineEdit *field, const QString &consolePrefix);
    void birthDateLostFocus();
    void pickImage();
    void showChosenPhoto();
    void showPreview();
    QCoro::Task<> submitForm();

    ManagerInfoAction m_loadManagerInfo;
    AddMemberPreviewAction m_loaAddMemberMemberPreview;
    FileDialogs m_fileDialogs;
    logic::AddMemberForm m_form;
    std::optional<QString> m_chosenPhoto;
    QLineEdit *m_nameField;
    QLineEdit *m_idCardField;
    QLineEdit *m_birthDateField;
    QLineEdit *m_sexField;
    QPushButton *m_photoButton;
    QPushButton *m_submitButton;
};
