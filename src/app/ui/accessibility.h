#pragma once

class QApplication;

// What the app's own widgets are to a screen reader, where Qt cannot tell: a round picture is an image, a
// spinner an animation, a side-menu entry one button named by its title, and a label that shows only an icon
// glyph is decoration, not read out.
namespace accessibility {

// Registers the interfaces once; safe to call again.
void install();

} // namespace accessibility
