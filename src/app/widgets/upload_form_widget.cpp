#include "upload_form_widget.h"

#include "cards/upload_form_card.h"

#include <QScrollArea>
#include <QVBoxLayout>

UploadFormWidget::UploadFormWidget(UploadPreviewAction loadUploadFromMemberPreview, FileDialogs fileDialogs,
                                   QWidget *parent)
    : QWidget(parent)
    , m_card(new UploadFormCard(std::move(loadUploadFromMemberPreview), std::move(fileDialogs)))
{
    setObjectName(QStringLiteral("uploadFormPage"));
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("uploadFormColumn"));
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->addWidget(m_card, 0, Qt::AlignHCenter | Qt::AlignTop);
    columnLayout->addStretch();

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("uploadFormScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(column);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
}
