#pragma once

#include "ui/file_dialog.h"
#include "widgets/page_actions.h"

#include <QWidget>

class UploadFormCard;

// The manager's upload page: the upload form at the top centre of a column that scrolls when the window is too
// low. It hands the preview operation and the file dialogs to the form unchanged.
class UploadFormWidget final : public QWidget {
    Q_OBJECT
public:
    UploadFormWidget(UploadPreviewAction loadUploadFromMemberPreview, FileDialogs fileDialogs,
                     QWidget *parent = nullptr);

    UploadFormCard *card() const { return m_card; }

private:
    UploadFormCard *m_card;
};
