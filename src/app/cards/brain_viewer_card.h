#pragma once

#include "logic/slice_viewer_state.h"
#include "models/record_model.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

class QCheckBox;
class QPushButton;
class SliceViewer;

// The slice viewer of one record: a header with the scan date and the ages, the heat-map switch and the three
// planes. It downloads the record's slices when it is created and shows each plane's middle slice once they are
// in; until then, and for good after a failed download, the planes show progress indicators.
class BrainViewerCard final : public QWidget {
    Q_OBJECT
public:
    using CloseAction = std::function<void(int recordIndex)>;

    // recordIndex: the record's position in the member's list, from 0; its slices are those of record number
    // recordIndex + 1.
    BrainViewerCard(QString memberId, RecordModel record, int recordIndex, CloseAction onClose,
                    QWidget *parent = nullptr);
    ~BrainViewerCard() override;

    int recordIndex() const { return m_recordIndex; }
    const logic::SliceViewerState &state() const { return m_state; }
    SliceViewer *viewer(const QString &planeKey) const;
    QCheckBox *heatMapSwitch() const { return m_switch; }
    QPushButton *closeButton() const { return m_close; }
    bool isAutoStepping() const { return m_autoStepTimer.isActive(); }

protected:
    void hideEvent(QHideEvent *event) override;

private:
    QCoro::Task<> loadSlices();
    void updateSlice(const QString &planeKey, logic::PlaneMove move);
    void startAutoStep(const QString &planeKey, bool forward);
    void stopAutoStep();
    void closeCard();
    void showPlane(SliceViewer *viewer);
    void showPlanes();
    void showProgress(const QString &text);
    QWidget *buildHeader();

    QString m_memberId;
    RecordModel m_record;
    int m_recordIndex;
    CloseAction m_onClose;
    logic::SliceViewerState m_state;
    bool m_closed = false;

    // The one auto-step of the card: a new one takes it over, and it goes down with the card.
    QTimer m_autoStepTimer;
    QString m_autoStepPlane;
    logic::PlaneMove m_autoStepMove = logic::PlaneMove::Forward;

    QCheckBox *m_switch = nullptr;
    QPushButton *m_close = nullptr;
    QList<SliceViewer *> m_viewers;
};
