#include "slice_store.h"

#include "storage/png_reader.h"
#include "storage/slice_cache.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace SliceStore {
namespace {

// The images of an answer are spread over a pool of their own. Their caller already runs on the global pool, and a
// map that waits there for more of the global pool's threads hangs once every one of them is such a wait (two
// records opened at once on two cores).
QThreadPool &imagePool()
{
    static QThreadPool pool;
    return pool;
}

[[noreturn]] void fail(const QString &what)
{
    throw std::runtime_error(what.toStdString());
}

std::filesystem::path nativePath(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

// One block of memory for the pixels of a whole slice set. Decoding a set touches ~110 MB of fresh memory;
// in 4 KiB pages the faults alone cost about as much as the decoding, so the block is asked for in huge pages
// where the system offers them. The images that live in it share it; the last one gone releases it.
class PixelBlock final {
public:
    explicit PixelBlock(std::size_t size)
    {
#ifdef Q_OS_LINUX
        void *data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED)
            return;
        ::madvise(data, size, MADV_HUGEPAGE); // advice only: without huge pages the block works all the same
        m_data = static_cast<uchar *>(data);
        m_size = size;
#else
        m_data = static_cast<uchar *>(std::malloc(size));
        m_size = m_data ? size : 0;
#endif
    }
    ~PixelBlock()
    {
#ifdef Q_OS_LINUX
        if (m_data)
            ::munmap(m_data, m_size);
#else
        std::free(m_data);
#endif
    }
    PixelBlock(const PixelBlock &) = delete;
    PixelBlock &operator=(const PixelBlock &) = delete;

    uchar *data() const
    {
        return m_data;
    }

private:
    uchar *m_data = nullptr;
    std::size_t m_size = 0;
};

void releaseBlock(void *holder)
{
    delete static_cast<std::shared_ptr<PixelBlock> *>(holder);
}

QImage decodeInto(const QByteArray &bytes, bool heatMap, QImage image)
{
    if (image.isNull() || !png::decodeInto(bytes, image)) {
        // Whatever the quick reader leaves (or finds broken) goes to the general one, which has the last word,
        // unless a chunk claims more bytes than there are.
        if (!png::chunksFit(bytes))
            return QImage();
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "png");
        // The reader decodes into image's memory when the size and format match, and allocates otherwise.
        if (!reader.read(&image))
            return QImage();
    }
    if (heatMap && image.depth() != 32)
        image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    return image;
}

struct Item {
    int view = 0;
    bool heatMap = false;
    int index = 0;
    QByteArray bytes;
    QString file;
    QImage image;  // decoded into the shared block when its layout is known
    QString error; // why the file could not be written
};

} // namespace

void replaceFile(const QString &path, const QByteArray &bytes)
{
    const int slash = int(path.lastIndexOf(QLatin1Char('/')));
    QTemporaryFile file(path.left(slash + 1) + QLatin1Char('.') + path.mid(slash + 1) + QStringLiteral(".XXXXXX"));
    if (!file.open())
        fail(QStringLiteral("cannot create a file beside %1: %2").arg(path, file.errorString()));
    if (file.write(bytes) != bytes.size() || !file.flush())
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    file.close();
    std::error_code error;
    std::filesystem::rename(nativePath(file.fileName()), nativePath(path), error);
    if (error)
        fail(QStringLiteral("cannot save %1: %2").arg(path, QString::fromLocal8Bit(error.message().c_str())));
    file.setAutoRemove(false); // it has become path
}

QImage decodeImage(const QByteArray &bytes, bool heatMap)
{
    QImage image;
    if (const std::optional<png::Layout> layout = png::layoutOf(bytes))
        image = QImage(layout->width, layout->height, layout->format);
    return decodeInto(bytes, heatMap, std::move(image));
}

SliceAnswer readAnswer(const QByteArray &body)
{
    const ForEachIndex onThePool = [](qsizetype count, const std::function<void(qsizetype)> &work) {
        std::vector<qsizetype> indices(static_cast<std::size_t>(count));
        std::iota(indices.begin(), indices.end(), qsizetype(0));
        QtConcurrent::blockingMap(&imagePool(), indices, [&work](qsizetype i) { work(i); });
    };
    return readSliceAnswer(body, onThePool);
}

SliceSet saveAndDecode(SliceAnswer answer, const QString &folder,
                       const std::function<void(qsizetype done, qsizetype total)> &onDone)
{
    const QStringList &keys = SliceSet::viewKeys();
    std::vector<Item> items;
    items.reserve(std::size_t(answer.imageCount()));
    for (int view = 0; view < int(answer.views.size()); ++view) {
        QList<QByteArray> &images = answer.views[view];
        const bool heatMap = keys[view].startsWith(QStringLiteral("gradCAM_"));
        for (int i = 0; i < int(images.size()); ++i)
            items.push_back(
                {view, heatMap, i, std::move(images[i]), SliceCache::imageFile(folder, keys[view], i), {}, {}});
        images.clear();
    }

    // One block for all pixels whose layout the headers tell; a hostile header cannot ask for more than this.
    constexpr qsizetype kMaxBlock = qsizetype(1) << 30;
    std::vector<std::optional<png::Layout>> layouts(items.size());
    qsizetype total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        layouts[i] = png::layoutOf(items[i].bytes);
        if (layouts[i] && total + layouts[i]->size() <= kMaxBlock)
            total += (layouts[i]->size() + 63) / 64 * 64;
        else
            layouts[i].reset();
    }
    if (total > 0) {
        auto block = std::make_shared<PixelBlock>(std::size_t(total));
        if (uchar *at = block->data()) {
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (!layouts[i])
                    continue;
                const png::Layout &layout = *layouts[i];
                items[i].image = QImage(at, layout.width, layout.height, layout.bytesPerLine, layout.format,
                                        releaseBlock, new std::shared_ptr<PixelBlock>(block));
                at += (layout.size() + 63) / 64 * 64;
            }
        }
    }

    // Each file and each image stands alone: spread them over both cores. Nothing here touches an object of
    // another thread.
    std::atomic<qsizetype> done = 0;
    const qsizetype count = qsizetype(items.size());
    QtConcurrent::blockingMap(&imagePool(), items, [&](Item &item) {
        try {
            replaceFile(item.file, item.bytes);
        } catch (const std::exception &error) {
            item.error = QString::fromUtf8(error.what());
        }
        item.image = decodeInto(item.bytes, item.heatMap, std::move(item.image));
        item.bytes = QByteArray();
        if (onDone)
            onDone(++done, count);
    });

    SliceSet slices;
    for (Item &item : items) {
        if (!item.error.isEmpty())
            fail(item.error);
        slices.append(keys[item.view], item.file, item.image);
    }
    return slices;
}

} // namespace SliceStore
