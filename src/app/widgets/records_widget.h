#pragma once

#include "logic/slice_viewer_state.h"
#include "models/record_model.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class BrainViewerCard;
class QScrollArea;
class QVBoxLayout;
class SelectRecordCard;

// The member's records page: the record picker at the top and, under it, one slice viewer per opened record,
// the most recently opened first. The records are fetched once, when the page is made.
class RecordsWidget final : public QWidget {
    Q_OBJECT
public:
    explicit RecordsWidget(QString memberId, QWidget *parent = nullptr);

    const std::optional<QList<RecordModel>> &records() const { return m_records; }
    SelectRecordCard *picker() const { return m_picker; }
    // The open viewers as stacked, top to bottom.
    QList<BrainViewerCard *> viewers() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> loadRecordList();
    void buildBrainViewer(int position);
    void popBrainViewer(int position);
    void stackViewers();

    QString m_memberId;
    std::optional<QList<RecordModel>> m_records;
    logic::OpenViewers m_openViewers;
    QHash<int, BrainViewerCard *> m_viewerCards; // by record position
    SelectRecordCard *m_picker;
    QVBoxLayout *m_viewerColumn;
    QScrollArea *m_scroll = nullptr;
};
