#include "slice_store.h"

#include "storage/slice_cache.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// What the PNG header promises: the size and the format Qt's reader decodes it to, for the PNGs the server
// sends (8-bit grey, RGB or RGBA, not interlaced). Anything else is decoded into memory of its own.
struct Layout {
    int width = 0;
    int height = 0;
    QImage::Format format = QImage::Format_Invalid;
    qsizetype bytesPerLine = 0;
    qsizetype size() const { return bytesPerLine * height; }
};

std::uint32_t bigEndian32(const uchar *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::optional<Layout> layoutOf(const QByteArray &png)
{
    static const QByteArray signature("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    if (png.size() < 33 || !png.startsWith(signature))
        return std::nullopt;
    const auto *header = reinterpret_cast<const uchar *>(png.constData()) + 16;
    const std::uint32_t width = bigEndian32(header), height = bigEndian32(header + 4);
    const uchar depth = header[8], colourType = header[9], interlace = header[12];
    // Larger images are left to the reader, which applies its own allocation limit.
    if (width == 0 || height == 0 || width > 4096 || height > 4096 || depth != 8 || interlace != 0)
        return std::nullopt;
    Layout layout;
    layout.width = int(width);
    layout.height = int(height);
    switch (colourType) {
    case 0:
        layout.format = QImage::Format_Grayscale8;
        layout.bytesPerLine = (qsizetype(width) + 3) / 4 * 4;
        break;
    case 2:
    case 6:
        layout.format = colourType == 2 ? QImage::Format_RGB32 : QImage::Format_ARGB32;
        layout.bytesPerLine = qsizetype(width) * 4;
        break;
    default:
        return std::nullopt;
    }
    return layout;
}

void releaseBlock(void *holder)
{
    delete static_cast<std::shared_ptr<PixelBlock> *>(holder);
}

QImage decodeInto(const QByteArray &bytes, bool heatMap, QImage image)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // The reader decodes into image's memory when the size and format match, and allocates otherwise.
    if (!reader.read(&image))
        return QImage();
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
    return decodeInto(bytes, heatMap, QImage());
}

SliceSet saveAndDecode(SliceAnswer answer, const QString &folder)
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
    std::vector<std::optional<Layout>> layouts(items.size());
    qsizetype total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        layouts[i] = layoutOf(items[i].bytes);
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
                const Layout &layout = *layouts[i];
                items[i].image = QImage(at, layout.width, layout.height, layout.bytesPerLine, layout.format,
                                        releaseBlock, new std::shared_ptr<PixelBlock>(block));
                at += (layout.size() + 63) / 64 * 64;
            }
        }
    }

    // Each file and each image stands alone: spread them over both cores. Nothing here touches an object of
    // another thread.
    QtConcurrent::blockingMap(&imagePool(), items, [](Item &item) {
        try {
            replaceFile(item.file, item.bytes);
        } catch (const std::exception &error) {
            item.error = QString::fromUtf8(error.what());
        }
        item.image = decodeInto(item.bytes, item.heatMap, std::move(item.image));
        item.bytes = QByteArray();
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
