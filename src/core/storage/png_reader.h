#pragma once

#include <QByteArray>
#include <QImage>

#include <optional>

// A quick reader for the PNGs the analysis server sends: 8-bit grey, RGB or RGBA, not interlaced. It inflates
// with libdeflate, about three times faster than the general reader, and checks what it reads (every chunk's
// CRC, the zlib checksum, the exact amount of pixel data, the filter of each row). Anything it does not handle is
// left to the general reader.
namespace png {

// What the header of such a PNG promises: its size, and the format the general reader decodes it to.
struct Layout {
    int width = 0;
    int height = 0;
    QImage::Format format = QImage::Format_Invalid;
    qsizetype bytesPerLine = 0; // as QImage lays out the rows (32-bit aligned)
    qsizetype size() const { return bytesPerLine * height; }
};

// The layout of bytes when they begin with the header of a PNG this reader handles (at most 4096 pixels a side);
// nothing otherwise.
std::optional<Layout> layoutOf(const QByteArray &bytes);

// Decodes bytes into image, which must have the width, height and format of layoutOf(bytes); the pixels match
// the general reader's exactly. Answers false, with image's content unspecified, when the PNG holds something
// this reader leaves to the general one (transparency or other critical chunks) or is broken in any way.
bool decodeInto(const QByteArray &bytes, QImage &image);

// Whether bytes hold a PNG's signature and then whole chunks up to and including IEND. The general reader trusts
// each chunk's declared length: a PNG of a hundred bytes that declares a text chunk of 1.6 GB makes it allocate
// and clear that much before it finds the bytes missing.
bool chunksFit(const QByteArray &bytes);

} // namespace png
