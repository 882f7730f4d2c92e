#pragma once

#include <QCache>
#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QStringList>
#include <QTimer>

#include <optional>

// The member list's pictures, kept for the life of the page. Only the members in view are asked for, at most
// kMaxInFlight at a time; a member who scrolls away before its turn is not asked for at all, and one who
// scrolls back shows the picture already fetched instead of asking again.
//
// A picture is kept as a small PNG at the size it is drawn (a few kilobytes, whatever the server sent), and the
// decoded images of the members near the view are cached, so a long roster scrolled end to end stays small.
class MemberPictures final : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxInFlight = 4;
    // How long the view has to rest before its pictures are asked for: members flown past in a fast scroll are
    // not fetched (each request costs the UI thread a little, and the answers would come for cards long gone).
    static constexpr int kSettleMs = 120;

    // thumbnailSize: the pixels a picture is drawn on (the circle's inside, at the screen's pixel ratio).
    explicit MemberPictures(QSize thumbnailSize, QObject *parent = nullptr);

    // The ids of the members now in view, in order; requests start for those not yet asked for once the view
    // has rested for kSettleMs.
    void setWanted(const QStringList &ids);

    // Nothing while the picture is still to come; otherwise what to show: the member's picture, the default
    // avatar when the server has none, or a null image (an empty circle) for bytes that are not an image.
    std::optional<QImage> picture(const QString &id);

    int inFlight() const { return m_inFlight; }
    // How many members' pictures have been asked for so far.
    int asked() const { return static_cast<int>(m_entries.size()); }

signals:
    void pictureReady(const QString &id);

private:
    struct Entry {
        bool ready = false;
        bool avatar = false;  // the server answered no picture
        QByteArray thumbnail; // PNG; empty: not an image
    };

    void startMore();
    QCoro::Task<> fetch(QString id);

    QSize m_thumbnailSize;
    QHash<QString, Entry> m_entries;
    QStringList m_wanted;
    QTimer m_settle;
    int m_inFlight = 0;
    QImage m_avatar;
    QCache<QString, QImage> m_decoded;
};
