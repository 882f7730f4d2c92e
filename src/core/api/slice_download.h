#pragma once

#include "api/api_service.h"
#include "models/slice_set.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

// The slice download once its answer has arrived (ApiService::fetchAndUnzipSlices is the request and this):
// the answer is read and checked whole on the thread pool, the record's folder is made, and then the files are
// written and the images decoded on the pool. Only the folder's creation runs on the calling thread. Throws
// for a bad answer (nothing written) and for a file-system failure.
namespace SliceDownload {

// onProgress hears the preparation's progress (see ApiService::fetchAndUnzipSlices).
QCoro::Task<SliceSet> prepare(QByteArray body, QString memberId, int recordNumber,
                              ApiService::SliceProgressHandler onProgress = {});

} // namespace SliceDownload
