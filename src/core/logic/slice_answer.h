#pragma once

#include <QByteArray>
#include <QList>

// The slice answer of the analysis server read in one pass: a JSON object holding, for any of the six view keys,
// null or an array of strings, each string one image in standard Base64. Every image is decoded from Base64 as
// the answer is read, so the JSON text itself is never held a second time.
struct SliceAnswer {
    // Indexed like SliceSet::viewKeys(): the decoded bytes of each view's images, in slice order. A view that is
    // missing or null has none.
    QList<QList<QByteArray>> views;

    qsizetype imageCount() const;
};

// Reads body as UTF-8 whatever the answer declares. Throws std::runtime_error when the body is not JSON (bad
// UTF-8, control characters or bad escapes in strings, lone surrogates, trailing bytes), when its top level is not
// an object, when a view's value is neither null nor an array, when an element of a view is not a string or not
// strict Base64, and when a view key appears twice (two lists for one view leave its slices in doubt). Keys
// other than the view keys are checked as JSON and otherwise ignored.
SliceAnswer readSliceAnswer(const QByteArray &body);
