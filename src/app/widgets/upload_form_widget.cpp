/*
 * Builds the upload page by creating the form card, moving both arguments into it, and passing
 * page and card to the centring layout helper.
 */
#include "upload_form_widget.h"

#include "cards/upload_form_card.h"
#include "ui/form_layout.h"

UploadFormWidget::UploadFormWidget(UploadPreviewAction loadUploadFromMemberPreview, FileDialogs fileDialogs,
                                   QWidget *parent)
    : QWidget(parent)
    , m_card(new UploadFormCard(std::move(loadUploadFromMemberPreview), std::move(fileDialogs)))
{
    setObjectName(QStringLiteral("uploadFormPage"));
    formLayout::cardAtTopCentre(this, m_card, "uploadForm");
}
