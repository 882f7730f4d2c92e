#pragma once

class QLabel;
class QWidget;

// The layouts the form pages share.
namespace formLayout {

// Lays row out as one form row: label at the left edge, field at the right edge. The label names the field
// for screen readers.
void labelAndField(QWidget *row, QLabel *label, QWidget *field);

// Makes page a vertically scrolling column with card at its top centre. The scroll area and the column are named
// namePrefix + "Scroll" and namePrefix + "Column".
void cardAtTopCentre(QWidget *page, QWidget *card, const char *namePrefix);

} // namespace formLayout
