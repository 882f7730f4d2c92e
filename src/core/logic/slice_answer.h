#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

// The slice answer of the analysis server: a JSON object holding, for any of the six view keys, null or an array
// of strings, each string one image in standard Base64.
struct SliceAnswer {
    // Indexed like SliceSet::viewKeys(): the decoded bytes of each view's images, in slice order. A view that is
    // missing or null has none.
    QList<QList<QByteArray>> views;

    qsizetype imageCount() const;
};

// Runs work(i) for every i in [0, count), in any order and on any threads; returns when all are done.
using ForEachIndex = std::function<void(qsizetype count, const std::function<void(qsizetype)> &work)>;

// Reads body as UTF-8 whatever the answer declares: first the whole JSON text in one pass on this thread, then
// the images' Base64 through forEach (one after another when none is given). Throws std::runtime_error when the
// body is not JSON (bad UTF-8, control characters or bad escapes in strings, lone surrogates, trailing bytes, more
// than 256 levels of nesting), when its top level is not an object, when a view's value is neither null nor an
// array, when an element of a view is not a string or not strict Base64, and when a view key appears twice (two
// lists for one view leave its slices in doubt). Keys other than the view keys are checked as JSON and otherwise
// ignored. A leading UTF-8 byte order mark is skipped.
SliceAnswer readSliceAnswer(const QByteArray &body, const ForEachIndex &forEach = {});
