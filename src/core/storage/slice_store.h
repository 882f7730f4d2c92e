#pragma once

#include "logic/slice_answer.h"
#include "models/slice_set.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>

// Puts a slice answer that was read in full into a record's folder and decodes its images, both spread over
// the global thread pool. Blocking: meant to run on the pool itself, never on the UI thread.
namespace SliceStore {

// readSliceAnswer with the images' Base64 decoded on both cores.
SliceAnswer readAnswer(const QByteArray &body);

// Writes image i of view key K to <folder>/K_i.png as received and decodes it, then answers the slice set
// with every file and image in the answer's order. An image that cannot be decoded is null in the set; its
// file is written all the same. Throws std::runtime_error naming the first file (in view order) that could not
// be written; the files written stay. answer's bytes are released as they are used.
// onDone, when given, hears from the pool's threads how many of the images are done, each count once.
SliceSet saveAndDecode(SliceAnswer answer, const QString &folder,
                       const std::function<void(qsizetype done, qsizetype total)> &onDone = {});

// Writes bytes to path through a temporary file beside it and a rename, so that a reader sees the old file
// or the new one, never part of one. No sync to disk: a lost cache is fetched again. Throws std::runtime_error.
void replaceFile(const QString &path, const QByteArray &bytes);

// Decodes one PNG from memory: 8-bit grey stays 8-bit grey; a heat-map is always 32-bit (RGB32, or ARGB32
// when it has alpha). A null image when bytes are not a PNG that can be decoded.
QImage decodeImage(const QByteArray &bytes, bool heatMap);

} // namespace SliceStore
