#pragma once

class QPushButton;
class QWidget;

// The round "close" icon button of the viewer cards and the enlarged plane: white glyph on no fill, a faint
// disc under the pointer, the accent outline with the keyboard focus; named 關閉 for screen readers.
QPushButton *makeCloseButton(QWidget *parent, int side);
