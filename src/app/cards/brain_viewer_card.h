#pragma once

#include "logic/slice_display.h"
#include "logic/slice_viewer_state.h"
#include "models/record_model.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

class EnlargedPlaneView;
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
    // The brightness and contrast of this viewer's plain slices, in all its planes and in its large plane.
    const logic::GreyAdjust &greyAdjust() const { return m_greyAdjust; }
    void setGreyAdjust(const logic::GreyAdjust &adjust);
    SliceViewer *viewer(const QString &planeKey) const;
    QCheckBox *heatMapSwitch() const { return m_switch; }
    QPushButton *closeButton() const { return m_close; }
    bool isAutoStepping() const { return m_autoStepTimer.isActive(); }

    // The link toggle in the header, offered while the page shows other viewers to move in step with.
    QPushButton *linkToggle() const { return m_link; }
    void setLinkOffered(bool offered);
    // Puts a plane where a linked viewer's same plane moved to (see logic::linkedIndex).
    void followPlane(const QString &planeKey, int sourceIndex, int sourceCount);

    // The plane opened large over the window, if any.
    EnlargedPlaneView *enlargedView() const;
    void enlargePlane(const QString &planeKey);
    void closeEnlargedPlane();

    // The side of the slice squares in a card this wide: 230 while three of them fit, smaller in a narrow page.
    static int squareSideFor(int cardWidth);
    // Sizes the squares for a place this wide, before the card is laid out in it: narrower than 800, the card
    // fits by shrinking its squares.
    void fitToWidth(int available);

signals:
    // A plane of a linked card moved by the user's hand (not by following another card).
    void linkedPlaneMoved(const QString &planeKey, int index, int count);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    static int contentInset();
    QCoro::Task<> loadSlices();
    void updateSlice(const QString &planeKey, logic::PlaneMove move);
    void startAutoStep(const QString &planeKey, bool forward);
    void stopAutoStep();
    void closeCard();
    void connectPlane(SliceViewer *viewer);
    void showPlane(const QString &planeKey);
    void showPlane(SliceViewer *viewer);
    void showPlanes();
    void showProgress(const QString &text);
    QWidget *buildHeader();

    QString m_memberId;
    RecordModel m_record;
    int m_recordIndex;
    CloseAction m_onClose;
    logic::SliceViewerState m_state;
    // Its own, also when it is linked to others: linked viewers share their positions only.
    logic::GreyAdjust m_greyAdjust;
    bool m_closed = false;

    // The one auto-step of the card: a new one takes it over, and it goes down with the card.
    QTimer m_autoStepTimer;
    QString m_autoStepPlane;
    logic::PlaneMove m_autoStepMove = logic::PlaneMove::Forward;

    QCheckBox *m_switch = nullptr;
    QPushButton *m_close = nullptr;
    QPushButton *m_link = nullptr;
    QList<SliceViewer *> m_viewers;
    // Lives in the window, above the page; the card takes it down when it goes.
    QPointer<EnlargedPlaneView> m_enlarged;
};
