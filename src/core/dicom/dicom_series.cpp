/*
 * Turns one MR series, picked as a file, a folder or a DICOMDIR, into a single gzip-compressed
 * NIfTI volume. Headers are read first, without pixels, and narrowed to one series; format,
 * claimed size and slice geometry are then checked on those headers alone. Only a series that
 * passes has its pixels decoded, file by file, into one buffer that also holds the NIfTI header,
 * and the output file is written last. Whatever cannot be converted faithfully leaves as a thrown
 * Refused, which pairs a Fault for the caller with a message for the user.
 */
#include "dicom/dicom_series.h"

#include "dicom/nifti_writer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <gdcmAttribute.h>
#include <gdcmDataSet.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>
#include <gdcmUIDs.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace dicom {

// The message is stored as UTF-8, so what() has to be read back as UTF-8 for the Chinese text to
// survive.
Refused::Refused(Fault fault, const QString &message) : std::runtime_error(message.toStdString()), m_fault(fault) {}

namespace {

using Vec3 = std::array<double, 3>;

// The SOP class of a DICOMDIR, which lists files instead of holding an image; it decides whether a
// picked file is followed as an index or read as a slice.
const char *const directoryStorage = "1.2.840.10008.1.3.10";
// Compared with startsWith, because the multi-frame secondary capture classes append a further
// component to this UID.
const char *const secondaryCapturePrefix = "1.2.840.10008.5.1.4.1.1.7";

// The transfer syntaxes whose pixels the library decodes and the client accepts.
const std::set<std::string> supportedSyntaxes{
    "1.2.840.10008.1.2",      // implicit VR little endian
    "1.2.840.10008.1.2.1",    // explicit VR little endian
    "1.2.840.10008.1.2.4.57", // JPEG lossless, non-hierarchical
    "1.2.840.10008.1.2.4.70", // JPEG lossless, first-order prediction
    "1.2.840.10008.1.2.4.80", // JPEG-LS lossless
    "1.2.840.10008.1.2.4.81", // JPEG-LS near-lossless
    "1.2.840.10008.1.2.4.90", // JPEG 2000 lossless
    "1.2.840.10008.1.2.4.91", // JPEG 2000
    "1.2.840.10008.1.2.5",    // RLE lossless
};

Vec3 operator-(const Vec3 &a, const Vec3 &b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

double dot(const Vec3 &a, const Vec3 &b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The order of the operands sets the sign: (1,0,0) with (0,1,0) gives (0,0,1), and swapping them
// would turn the slice stack around.
Vec3 cross(const Vec3 &a, const Vec3 &b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double norm(const Vec3 &a)
{
    return std::sqrt(dot(a, a));
}

// The standard streams need the path in the platform's own form: wide characters on Windows, the
// file system's 8-bit encoding elsewhere. A plain narrow conversion could lose non-ASCII names on
// Windows.
std::filesystem::path nativePath(const QString &path)
{
#ifdef _WIN32
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

QString fileLabel(const QString &path)
{
    return QFileInfo(path).fileName();
}

QString mm(double value)
{
    return QString::number(value, 'f', 2);
}

// A text value without its padding; UTF-8 where it is valid, Latin-1 otherwise (the default character set).
QString text(const gdcm::DataSet &dataSet, const gdcm::Tag &tag)
{
    if (!dataSet.FindDataElement(tag))
        return {};
    // Null when the element has no plain byte value, for example when it is empty or holds a
    // sequence; both read as an empty text here.
    const gdcm::ByteValue *value = dataSet.GetDataElement(tag).GetByteValue();
    if (value == nullptr || value->GetPointer() == nullptr)
        return {};
    std::string raw(value->GetPointer(), value->GetLength());
    // DICOM pads values to an even length, UIDs with NUL and other text with a space. Left in
    // place, the padding would make the UID and modality comparisons fail.
    while (!raw.empty() && (raw.back() == '\0' || raw.back() == ' '))
        raw.pop_back();
    const std::size_t start = raw.find_first_not_of(' ');
    raw.erase(0, start == std::string::npos ? raw.size() : start);
    const QByteArray bytes = QByteArray::fromStdString(raw);
    const QString utf8 = QString::fromUtf8(bytes);
    // Invalid UTF-8 decodes to replacement characters, so finding one means that the bytes are in
    // another encoding.
    return utf8.contains(QChar::ReplacementCharacter) ? QString::fromLatin1(bytes) : utf8;
}

// The numbers of a decimal or integer string value (DS, IS); empty when one of them is not a number.
std::vector<double> numbers(const gdcm::DataSet &dataSet, const gdcm::Tag &tag)
{
    std::vector<double> values;
    const QString all = text(dataSet, tag);
    if (all.isEmpty())
        return values;
    // Multiple values are separated by backslashes: "-120.5\-98\42" gives {-120.5, -98, 42}.
    for (const QString &part : all.split(QLatin1Char('\\'))) {
        std::string item = part.trimmed().toStdString();
        // DICOM allows a leading plus sign, which std::from_chars does not accept.
        if (!item.empty() && item.front() == '+')
            item.erase(0, 1);
        double value = 0.0;
        const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
        // One bad component empties the whole result instead of being dropped, so callers that
        // check the count (3 for a position, 6 for an orientation) never see values shifted into
        // the wrong place.
        if (error != std::errc() || end != item.data() + item.size() || !std::isfinite(value))
            return {};
        values.push_back(value);
    }
    return values;
}

// An unsigned short value (US), or -1 when absent or empty.
template<std::uint16_t Group, std::uint16_t Element>
int unsignedShort(const gdcm::DataSet &dataSet)
{
    const gdcm::Tag tag(Group, Element);
    // A stored value lies between 0 and 65535, so -1 cannot be mistaken for one.
    if (!dataSet.FindDataElement(tag) || dataSet.GetDataElement(tag).IsEmpty())
        return -1;
    gdcm::Attribute<Group, Element> attribute;
    attribute.SetFromDataElement(dataSet.GetDataElement(tag));
    return attribute.GetValue();
}

// The numbers of valueTag in the first item of the sequence sequenceTag of dataSet.
std::vector<double> nestedNumbers(const gdcm::DataSet &dataSet, const gdcm::Tag &sequenceTag, const gdcm::Tag &valueTag)
{
    if (!dataSet.FindDataElement(sequenceTag))
        return {};
    const gdcm::SmartPointer<gdcm::SequenceOfItems> sequence = dataSet.GetDataElement(sequenceTag).GetValueAsSQ();
    if (!sequence || sequence->GetNumberOfItems() == 0)
        return {};
    // The library numbers sequence items from 1.
    return numbers(sequence->GetItem(1).GetNestedDataSet(), valueTag);
}

// What can differ from slice to slice. Orientation and spacing stay vectors of whatever length was
// read, so a missing or malformed value shows as a wrong size, which convertToNifti tests before
// it indexes them. Slope 1 and intercept 0 leave the stored values as they are.
struct FrameInfo {
    Vec3 position{};
    std::vector<double> orientation;
    std::vector<double> spacing;
    double slope = 1.0;
    double intercept = 0.0;
};

// What readHeader learns of a file without touching its pixels. The numeric image fields stay -1
// when they are absent, and also when the transfer syntax is unsupported, since they are not read
// then.
struct Header {
    QString path;
    QString sopClass;
    QString syntax;
    QString seriesUid;
    QString description;
    QString modality;
    QString photometric;
    int rows = -1;
    int columns = -1;
    int bitsAllocated = -1;
    int pixelRepresentation = -1;
    int samples = -1;
    // The frame count that the file states, or 1 when it states none. The size limit is applied to
    // this number before any pixel is decoded.
    std::int64_t claimedFrames = 1;
    std::int64_t pixelOffset = -1; // where the pixel data's value starts in the file
    std::int64_t fileSize = 0;
    std::vector<FrameInfo> frames;
    // Cleared when a frame has no usable position or when the number of described frames differs
    // from claimedFrames; convertToNifti refuses such a file.
    bool positioned = true;
};

// Whether the file has the 128-byte preamble and "DICM" of a DICOM file.
bool hasPreamble(QFile &file)
{
    // Reads from the current position, so the file must be freshly opened.
    const QByteArray head = file.read(132);
    return head.size() == 132 && head.mid(128) == "DICM";
}

bool hasPreamble(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && hasPreamble(file);
}

// Whether the file starts as a DICOM file: the preamble and a file meta group whose elements all lie within the
// file. Files that do not are not given to the library at all: Debian's build of it stops the process on an
// assertion when the file ends inside that group.
bool startsAsDicom(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !hasPreamble(file))
        return false;
    const qint64 size = file.size();
    // The first meta element follows the 128-byte preamble and the 4-byte "DICM".
    qint64 at = 132;
    // The group is written in explicit VR little endian. Only the VRs whose value length the library reads as
    // this check does are taken (the group uses a few of them).
    static const QByteArrayList shortValues{"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO",
                                            "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
    static const QByteArrayList longValues{"OB", "OW", "UN", "UT"};
    // The bound ends the walk on input that goes on claiming meta elements; a file that still has
    // not left the group after 64 of them is refused.
    for (int elements = 0; elements < 64; ++elements) {
        if (!file.seek(at))
            return false;
        const QByteArray tag = file.read(8);
        if (tag.size() != 8)
            return false;
        const auto byte = [&tag](int i) { return static_cast<quint32>(static_cast<unsigned char>(tag[i])); };
        // The group number is stored low byte first, so the bytes 02 00 mean 0x0002. Any other
        // group ends the walk, and at least one meta element must have come before it.
        if ((byte(0) | byte(1) << 8) != 0x0002)
            return elements > 0; // the data set begins
        const QByteArray vr = tag.mid(4, 2);
        // These VRs have two reserved bytes and then a 32-bit length, so the value starts 12 bytes
        // into the element. The length is widened to 64 bits first, so even the largest one moves
        // the position forward and cannot wrap.
        if (longValues.contains(vr)) {
            const QByteArray wide = file.read(4);
            if (wide.size() != 4)
                return false;
            const qint64 length = static_cast<qint64>(static_cast<unsigned char>(wide[0])) |
                                  static_cast<qint64>(static_cast<unsigned char>(wide[1])) << 8 |
                                  static_cast<qint64>(static_cast<unsigned char>(wide[2])) << 16 |
                                  static_cast<qint64>(static_cast<unsigned char>(wide[3])) << 24;
            at += 12 + length;
        } else if (shortValues.contains(vr)) {
            // The short form keeps a 16-bit length in bytes 6 and 7, after an 8-byte header in
            // all: a UI value of 20 bytes moves the position on by 28.
            at += 8 + (byte(6) | byte(7) << 8);
        } else {
            return false;
        }
        // Room must remain for the next element's 8-byte header, so a value that runs past the end
        // is refused, and so is a file that ends together with the group.
        if (at + 8 > size)
            return false;
    }
    return false;
}

// Library diagnostics would go to the console as the library pleases; the converter reports its own.
void quietLibrary()
{
    // These switches are static in the library and therefore apply to the whole process, not just
    // to this conversion.
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
}

// Reads everything before the pixel data; nothing when the library cannot read the file.
std::optional<Header> readHeader(const QString &path)
{
    // This check has to come before the library sees the file, because an assertion in the library
    // could not be caught below.
    if (!startsAsDicom(path))
        return std::nullopt;
    try {
        std::ifstream stream(nativePath(path), std::ios::binary);
        if (!stream)
            return std::nullopt;
        gdcm::Reader reader;
        reader.SetStream(stream);
        // Stops before the pixels' value: the stream is then where that value starts.
        const std::set<gdcm::Tag> pixels{gdcm::Tag(0x7fe0, 0x0010)};
        if (!reader.ReadUpToTag(gdcm::Tag(0x7fe0, 0x0010), pixels))
            return std::nullopt;
        // The offset matters later for uncompressed pixels, where it shows whether the file is
        // long enough. It becomes -1 when the stream is no longer good, and an uncompressed file
        // with -1 is refused at decoding.
        const std::streamoff stopped = stream.good() ? static_cast<std::streamoff>(stream.tellg()) : -1;
        const gdcm::FileMetaInformation &meta = reader.GetFile().GetHeader();
        const gdcm::DataSet &data = reader.GetFile().GetDataSet();
        Header header;
        header.path = path;
        header.pixelOffset = stopped;
        header.fileSize = QFileInfo(path).size();
        header.syntax = text(meta, gdcm::Tag(0x0002, 0x0010));
        header.sopClass = text(data, gdcm::Tag(0x0008, 0x0016));
        // A DICOMDIR carries its class only in the file meta group, so without this fallback it
        // would not be recognised.
        if (header.sopClass.isEmpty())
            header.sopClass = text(meta, gdcm::Tag(0x0002, 0x0002));
        header.seriesUid = text(data, gdcm::Tag(0x0020, 0x000e));
        header.description = text(data, gdcm::Tag(0x0008, 0x103e));
        header.modality = text(data, gdcm::Tag(0x0008, 0x0060));
        header.photometric = text(data, gdcm::Tag(0x0028, 0x0004));
        if (header.sopClass == QLatin1String(directoryStorage))
            return header;
        // The binary values are read through the library only for the syntaxes it is asked to decode.
        if (supportedSyntaxes.count(header.syntax.toStdString()) == 0)
            return header;
        header.rows = unsignedShort<0x0028, 0x0010>(data);
        header.columns = unsignedShort<0x0028, 0x0011>(data);
        header.bitsAllocated = unsignedShort<0x0028, 0x0100>(data);
        header.pixelRepresentation = unsignedShort<0x0028, 0x0103>(data);
        header.samples = unsignedShort<0x0028, 0x0002>(data);
        // The frame count is a text value; absent or unreadable it yields no number and the
        // default of 1 stands.
        if (const auto frames = numbers(data, gdcm::Tag(0x0028, 0x0008)); frames.size() == 1)
            header.claimedFrames = static_cast<std::int64_t>(frames[0]);

        const gdcm::Tag perFrameTag(0x5200, 0x9230);
        if (data.FindDataElement(perFrameTag)) {
            // Enhanced multi-frame: each frame's position (and whatever else varies) in its functional groups,
            // the rest in the shared ones.
            const gdcm::Tag sharedTag(0x5200, 0x9229);
            gdcm::SmartPointer<gdcm::SequenceOfItems> shared;
            if (data.FindDataElement(sharedTag))
                shared = data.GetDataElement(sharedTag).GetValueAsSQ();
            const gdcm::SmartPointer<gdcm::SequenceOfItems> perFrame = data.GetDataElement(perFrameTag).GetValueAsSQ();
            // Looks in the frame's own item first and then in the shared groups, since a writer
            // may put a value that is the same for all frames in the shared ones only.
            const auto group = [&](const gdcm::DataSet &frame, const gdcm::Tag &sequence, const gdcm::Tag &value) {
                auto found = nestedNumbers(frame, sequence, value);
                if (found.empty() && shared && shared->GetNumberOfItems() > 0)
                    found = nestedNumbers(shared->GetItem(1).GetNestedDataSet(), sequence, value);
                return found;
            };
            const std::size_t count = perFrame ? perFrame->GetNumberOfItems() : 0;
            for (std::size_t index = 1; index <= count; ++index) {
                const gdcm::DataSet &frame = perFrame->GetItem(index).GetNestedDataSet();
                FrameInfo info;
                const auto position = group(frame, gdcm::Tag(0x0020, 0x9113), gdcm::Tag(0x0020, 0x0032));
                // The frame is still added below, without a position, so that an index into frames
                // keeps matching the frame's place in the pixel data.
                if (position.size() != 3)
                    header.positioned = false;
                else
                    info.position = {position[0], position[1], position[2]};
                info.orientation = group(frame, gdcm::Tag(0x0020, 0x9116), gdcm::Tag(0x0020, 0x0037));
                info.spacing = group(frame, gdcm::Tag(0x0028, 0x9110), gdcm::Tag(0x0028, 0x0030));
                const auto intercept = group(frame, gdcm::Tag(0x0028, 0x9145), gdcm::Tag(0x0028, 0x1052));
                const auto slope = group(frame, gdcm::Tag(0x0028, 0x9145), gdcm::Tag(0x0028, 0x1053));
                info.intercept = intercept.size() == 1 ? intercept[0] : 0.0;
                info.slope = slope.size() == 1 ? slope[0] : 1.0;
                header.frames.push_back(std::move(info));
            }
            // A file that claims 40 frames but describes 38 cannot have all its images placed.
            if (static_cast<std::int64_t>(count) != header.claimedFrames)
                header.positioned = false;
        } else {
            FrameInfo info;
            const auto position = numbers(data, gdcm::Tag(0x0020, 0x0032));
            // A classic header has a single position, so it can place exactly one frame.
            if (position.size() != 3 || header.claimedFrames != 1)
                header.positioned = false;
            else
                info.position = {position[0], position[1], position[2]};
            info.orientation = numbers(data, gdcm::Tag(0x0020, 0x0037));
            info.spacing = numbers(data, gdcm::Tag(0x0028, 0x0030));
            const auto intercept = numbers(data, gdcm::Tag(0x0028, 0x1052));
            const auto slope = numbers(data, gdcm::Tag(0x0028, 0x1053));
            info.intercept = intercept.size() == 1 ? intercept[0] : 0.0;
            info.slope = slope.size() == 1 ? slope[0] : 1.0;
            header.frames.push_back(std::move(info));
        }
        return header;
    } catch (const std::exception &) {
        // An exception from the library counts as an unreadable file; the callers decide whether
        // that is fatal or the file is merely skipped.
        return std::nullopt;
    }
}

// Returns the refusal for the caller to throw. The fault is the same in both cases and only the
// wording differs: a file with the DICOM preamble is called incomplete or damaged, another one is
// called not DICOM.
Refused unreadable(const QString &path)
{
    if (hasPreamble(path))
        return Refused(Fault::NotDicom, QStringLiteral("DICOM 檔案不完整或已損壞：%1").arg(fileLabel(path)));
    return Refused(Fault::NotDicom, QStringLiteral("不是可讀取的 DICOM 檔案：%1").arg(fileLabel(path)));
}

// Cancelling travels as a Refused like any other stop. A null pointer means that the conversion
// cannot be cancelled. The flag is looked at between files, so a file being read or decoded is
// finished first.
void checkCancel(const std::atomic_bool *cancel)
{
    if (cancel != nullptr && cancel->load())
        throw Refused(Fault::Cancelled, QStringLiteral("已取消轉換"));
}

struct SeriesEntry {
    QString uid;
    QString description;
    QString modality;
    QStringList files;
};

// The number shown for each series counts files, so a multi-frame file counts once however many
// slices it holds.
QString describeSeries(const std::vector<SeriesEntry> &series, const QString &opening)
{
    QStringList lines{opening};
    for (const SeriesEntry &entry : series)
        lines << QStringLiteral("  %1（%2 張）")
                     .arg(entry.description.isEmpty() ? QStringLiteral("（無描述）") : entry.description)
                     .arg(entry.files.size());
    lines << QStringLiteral("請選擇想要的序列中的一個檔案。");
    return lines.join(QLatin1Char('\n'));
}

// The files of the one MR series a DICOMDIR names, inside the DICOMDIR's folder.
QStringList filesOfDirectory(const QString &path)
{
    std::vector<SeriesEntry> series;
    const QDir folder = QFileInfo(path).absoluteDir();
    // Resolved through links, because it is compared below with file paths that are resolved the
    // same way.
    const QString root = QFileInfo(folder.absolutePath()).canonicalFilePath();
    try {
        std::ifstream stream(nativePath(path), std::ios::binary);
        gdcm::Reader reader;
        reader.SetStream(stream);
        if (!reader.Read())
            throw Refused(Fault::NotDicom, QStringLiteral("無法讀取 DICOMDIR：%1").arg(fileLabel(path)));
        const gdcm::DataSet &data = reader.GetFile().GetDataSet();
        const gdcm::Tag recordsTag(0x0004, 0x1220);
        if (!data.FindDataElement(recordsTag))
            throw Refused(Fault::DicomdirNoSeries, QStringLiteral("DICOMDIR 沒有列出任何序列"));
        const gdcm::SmartPointer<gdcm::SequenceOfItems> records = data.GetDataElement(recordsTag).GetValueAsSQ();
        const std::size_t count = records ? records->GetNumberOfItems() : 0;
        // Records come depth first: a SERIES record is followed by the records of its images.
        for (std::size_t index = 1; index <= count; ++index) {
            const gdcm::DataSet &record = records->GetItem(index).GetNestedDataSet();
            const QString type = text(record, gdcm::Tag(0x0004, 0x1430));
            if (type == QLatin1String("SERIES")) {
                // Opens a new entry; the image records that follow are added to the last entry
                // until the next SERIES record.
                series.push_back({text(record, gdcm::Tag(0x0020, 0x000e)),
                                  text(record, gdcm::Tag(0x0008, 0x103e)),
                                  text(record, gdcm::Tag(0x0008, 0x0060)),
                                  {}});
                continue;
            }
            const QString reference = text(record, gdcm::Tag(0x0004, 0x1500));
            // Records such as PATIENT and STUDY name no file, and a file listed before the first
            // series has no entry to go to.
            if (reference.isEmpty() || series.empty())
                continue;
            // The file reference separates its components with backslashes: DICOM\ST0\IM1 becomes
            // DICOM/ST0/IM1 under the DICOMDIR's folder.
            const QStringList parts = reference.split(QLatin1Char('\\'));
            for (const QString &part : parts) {
                // Refuses components that could lead out of the folder or change the meaning of
                // the path: empty ones (as from a leading backslash), dots, embedded slashes, and
                // colons as in a Windows drive.
                if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") ||
                    part.contains(QLatin1Char('/')) || part.contains(QLatin1Char(':')))
                    throw Refused(Fault::DicomdirOutside,
                                  QStringLiteral("DICOMDIR 指向其資料夾以外的檔案：%1").arg(reference));
            }
            const QString file = folder.absoluteFilePath(parts.join(QLatin1Char('/')));
            const QString canonical = QFileInfo(file).canonicalFilePath();
            // The canonical path is empty when the file does not exist, so a listed file that is
            // missing is passed over here.
            if (canonical.isEmpty())
                continue;
            // Catches links that lead outside, which the check of the components cannot see. The
            // slash after root keeps a sibling such as /data/cd2 from passing for /data/cd.
            if (!canonical.startsWith(root + QLatin1Char('/')))
                throw Refused(Fault::DicomdirOutside,
                              QStringLiteral("DICOMDIR 指向其資料夾以外的檔案：%1").arg(reference));
            series.back().files << canonical;
        }
    } catch (const Refused &) {
        // Refused is itself a std::exception, so it must be caught first; otherwise the handler
        // below would replace its fault with NotDicom.
        throw;
    } catch (const std::exception &) {
        throw Refused(Fault::NotDicom, QStringLiteral("無法讀取 DICOMDIR：%1").arg(fileLabel(path)));
    }
    // Runs before the series are counted, so a disc with one MR series beside other modalities is
    // still unambiguous.
    std::erase_if(series, [](const SeriesEntry &entry) {
        return entry.modality != QLatin1String("MR") || entry.files.isEmpty();
    });
    if (series.empty())
        throw Refused(Fault::DicomdirNoSeries, QStringLiteral("DICOMDIR 沒有列出 MR 序列"));
    for (SeriesEntry &entry : series) {
        // Directory records may leave the description out; the first file's header then supplies
        // it for the list shown to the user. If that file cannot be read, the description stays
        // empty and describeSeries prints its placeholder.
        if (entry.description.isEmpty())
            if (const auto first = readHeader(entry.files.front()))
                entry.description = first->description;
    }
    if (series.size() > 1)
        throw Refused(Fault::DicomdirSeveralSeries,
                      describeSeries(series, QStringLiteral("DICOMDIR 列出 %1 個 MR 序列：").arg(series.size())));
    return series.front().files;
}

// Every file under folder, within the bounds.
QStringList filesUnder(const QString &folder, const Limits &limits, const std::atomic_bool *cancel)
{
    QStringList files;
    std::int64_t bytes = 0;
    // Hidden files are included, and linked folders are not entered, since following links has to
    // be asked for explicitly.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        checkCancel(cancel);
        const QFileInfo info = it.fileInfo();
        // A linked file could bring in a second copy of a slice, which would later look like two
        // images at one position.
        if (info.isSymLink())
            continue;
        files << info.absoluteFilePath();
        bytes += info.size();
        // Both limits are tested after every file, so a huge folder stops the walk early instead
        // of being listed to its end.
        if (files.size() > limits.maxFiles)
            throw Refused(Fault::TooManyFiles,
                          QStringLiteral("資料夾內的檔案超過 %1 個，請將序列單獨放在一個資料夾").arg(limits.maxFiles));
        // The shift turns bytes into whole GiB for the message: 8589934592 >> 30 is 8.
        if (bytes > limits.maxFolderBytes)
            throw Refused(Fault::TooManyBytes, QStringLiteral("資料夾內的檔案超過 %1 GB，請將序列單獨放在一個資料夾")
                                                   .arg(limits.maxFolderBytes >> 30));
    }
    return files;
}

QString syntaxName(const QString &uid)
{
    gdcm::UIDs uids;
    const QByteArray bytes = uid.toLatin1();
    // A UID unknown to the library's table is shown as it stands, without a name.
    if (!uid.isEmpty() && uids.SetFromUID(bytes.constData()) && uids.GetName() != nullptr)
        return QStringLiteral("%1 (%2)").arg(QString::fromLatin1(uids.GetName()), uid);
    return uid.isEmpty() ? QStringLiteral("（未標示）") : uid;
}

// Compares element by element with an absolute tolerance. Different lengths are never near, so a
// frame without an orientation does not match a reference that has six values.
bool near(const std::vector<double> &a, const std::vector<double> &b, double tolerance)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::abs(a[i] - b[i]) > tolerance)
            return false;
    return true;
}

// Refers to one frame by its indices into the headers and into that header's frames. Sorting these
// small records orders the stack while the headers stay where they are.
struct Slice {
    int header = 0;
    int frame = 0;
    double along = 0.0;
};

// The direction a unit vector points to most, as a RAS letter.
QChar axisLetter(const Vec3 &direction)
{
    // Picks the component of largest magnitude, the earlier one on a tie. For (-0.1, 0.2, -0.97)
    // that is the third, which is negative, so the letter is I.
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (std::abs(direction[i]) > std::abs(direction[axis]))
            axis = i;
    static const char positive[] = "RAS";
    static const char negative[] = "LPI";
    return QLatin1Char(direction[axis] >= 0 ? positive[axis] : negative[axis]);
}

} // namespace

// Progress runs twice from 0 to its total: first over the candidate files as headers are read,
// then over the slices as they are placed in the volume. An empty progress function is allowed, as
// is a null cancel flag.
Summary convertToNifti(const QString &pickedPath, const QString &outputPath, const Progress &progress,
                       const std::atomic_bool *cancel, const Limits &limits)
{
    quietLibrary();
    const QFileInfo picked(pickedPath);
    const auto report = [&](int done, int total) {
        if (progress)
            progress(done, total);
    };

    // Which files may hold the series, and which series it is.
    QStringList candidates;
    QString seriesUid;
    std::vector<Header> headers;
    if (picked.isDir()) {
        // seriesUid stays empty for a folder and for a DICOMDIR, which tells the loop below to
        // collect every series it meets; for a single file it is already set and the loop keeps
        // only matching files.
        candidates = filesUnder(picked.absoluteFilePath(), limits, cancel);
    } else {
        auto header = readHeader(picked.absoluteFilePath());
        if (!header)
            throw unreadable(picked.absoluteFilePath());
        if (header->sopClass == QLatin1String(directoryStorage)) {
            candidates = filesOfDirectory(picked.absoluteFilePath());
        } else {
            // An empty UID has to be refused here, because below it would mean that no series has
            // been chosen yet.
            if (header->seriesUid.isEmpty())
                throw Refused(
                    Fault::NotDicom,
                    QStringLiteral("DICOM 檔案沒有序列編號 (Series Instance UID)：%1").arg(picked.fileName()));
            seriesUid = header->seriesUid;
            headers.push_back(std::move(*header));
            candidates = filesUnder(picked.absolutePath(), limits, cancel);
            // The picked file's header is already in the list. Reading it again would put the same
            // slice in the volume twice, and the series would be refused as 4D.
            candidates.removeAll(picked.absoluteFilePath());
        }
    }

    std::map<QString, SeriesEntry> found; // only for a picked folder: every series seen
    for (int index = 0; index < candidates.size(); ++index) {
        checkCancel(cancel);
        report(index, static_cast<int>(candidates.size()));
        auto header = readHeader(candidates[index]);
        // A file that claims to be DICOM but cannot be read may be a slice of the series: refuse rather than guess.
        if (!header && hasPreamble(candidates[index]))
            throw unreadable(candidates[index]);
        // Files that are not DICOM are ignored, as is a DICOMDIR lying among the slices.
        if (!header || header->sopClass == QLatin1String(directoryStorage))
            continue;
        if (seriesUid.isEmpty()) {
            SeriesEntry &entry = found[header->seriesUid];
            entry.description = header->description;
            entry.modality = header->modality;
            entry.files << header->path;
            headers.push_back(std::move(*header));
        } else if (header->seriesUid == seriesUid) {
            headers.push_back(std::move(*header));
        }
    }
    report(static_cast<int>(candidates.size()), static_cast<int>(candidates.size()));
    if (seriesUid.isEmpty()) {
        // A picked folder or DICOMDIR: the one MR series in it (a DICOMDIR has chosen it already).
        std::vector<SeriesEntry> series;
        for (auto &[uid, entry] : found)
            if (entry.modality == QLatin1String("MR")) {
                entry.uid = uid;
                series.push_back(entry);
            }
        // A lone series of another modality is kept so that the modality check below can name it:
        // a folder with one CT series is reported as not MR, not as holding no series.
        if (series.empty() && found.size() == 1)
            series.push_back(found.begin()->second), series.back().uid = found.begin()->first;
        if (series.empty())
            throw Refused(Fault::NotDicom, QStringLiteral("找不到可讀取的 DICOM 序列"));
        if (series.size() > 1)
            throw Refused(Fault::DicomdirSeveralSeries,
                          describeSeries(series, QStringLiteral("找到 %1 個 MR 序列：").arg(series.size())));
        seriesUid = series.front().uid;
        // Drops the headers of the other series, so that everything from here on sees a single
        // one.
        std::erase_if(headers, [&](const Header &header) { return header.seriesUid != seriesUid; });
    }

    // What the series is and how its pixels are stored.
    const Header &first = headers.front();
    // The reference to the first header stays in use to the end, so the list must not change from
    // here on. The order of the checks decides which message the user gets: the transfer syntax
    // has to come before the image size, because the size is never read for an unsupported syntax
    // and the file would be reported as no image.
    for (const Header &header : headers) {
        if (header.sopClass.startsWith(QLatin1String(secondaryCapturePrefix)))
            throw Refused(Fault::SecondaryCapture,
                          QStringLiteral("這是二次擷取 (Secondary Capture) 影像，不是 MR 掃描"));
        if (header.modality != QLatin1String("MR"))
            throw Refused(Fault::NotMr,
                          QStringLiteral("這不是 MR 序列（檢查類型：%1）")
                              .arg(header.modality.isEmpty() ? QStringLiteral("未標示") : header.modality));
        if (supportedSyntaxes.count(header.syntax.toStdString()) == 0)
            throw Refused(Fault::UnsupportedSyntax,
                          QStringLiteral("不支援的傳輸語法：%1").arg(syntaxName(header.syntax)));
        if (header.rows <= 0 || header.columns <= 0)
            throw Refused(Fault::NotImage, QStringLiteral("不是影像檔：%1").arg(fileLabel(header.path)));
        // One grey sample of 8 or 16 bits, signed or not, is what the voxel types and the copy
        // loop below can represent.
        if (header.samples != 1 || header.photometric != QLatin1String("MONOCHROME2") ||
            (header.bitsAllocated != 8 && header.bitsAllocated != 16) ||
            (header.pixelRepresentation != 0 && header.pixelRepresentation != 1))
            throw Refused(
                Fault::UnsupportedPixels,
                QStringLiteral("不支援的像素格式：%1，%2 位元").arg(header.photometric).arg(header.bitsAllocated));
        // All slices go into one buffer whose layout is worked out from the first header, so size
        // and pixel format must be identical.
        if (header.rows != first.rows || header.columns != first.columns ||
            header.bitsAllocated != first.bitsAllocated || header.pixelRepresentation != first.pixelRepresentation)
            throw Refused(Fault::MixedSize, QStringLiteral("序列中的切片大小或像素格式不一致：%1×%2 與 %3×%4")
                                                .arg(first.columns)
                                                .arg(first.rows)
                                                .arg(header.columns)
                                                .arg(header.rows));
    }

    // Counts what the files claim, before memory is reserved. A claim below 1 still counts as one
    // frame and cannot lower the sum.
    std::int64_t frameCount = 0;
    for (const Header &header : headers)
        frameCount += std::max<std::int64_t>(header.claimedFrames, 1);
    // Four bytes per voxel is the largest output type, so the limit holds whichever type is chosen
    // later: 256 x 256 x 180 voxels count as 47185920 bytes.
    const std::int64_t claimedBytes = frameCount * first.rows * first.columns * 4;
    if (claimedBytes > limits.maxVolumeBytes)
        throw Refused(
            Fault::TooLarge,
            QStringLiteral("序列宣告的大小 (%1×%2×%3) 超過上限").arg(first.columns).arg(first.rows).arg(frameCount));
    // With a single slice there would be no gap to measure, and the median below would index an
    // empty list.
    if (frameCount < 2)
        throw Refused(Fault::SingleSlice, QStringLiteral("序列只有一張切片，無法組成立體影像"));

    for (const Header &header : headers)
        if (!header.positioned)
            throw Refused(Fault::NotImage, QStringLiteral("切片沒有位置資訊：%1").arg(fileLabel(header.path)));

    // Geometry: one orientation and one pixel spacing, slices stacked along their normal.
    const FrameInfo &reference = headers.front().frames.front();
    // The lengths are tested first, so that the indexing below stays in range.
    if (reference.orientation.size() != 6 || reference.spacing.size() != 2 || reference.spacing[0] <= 0 ||
        reference.spacing[1] <= 0)
        throw Refused(Fault::NotImage, QStringLiteral("切片沒有方向或像素間距資訊"));
    Vec3 rowDirection{reference.orientation[0], reference.orientation[1], reference.orientation[2]};
    Vec3 columnDirection{reference.orientation[3], reference.orientation[4], reference.orientation[5]};
    // Projections onto the normal, and the matrix written at the end, assume two perpendicular
    // unit vectors; the tolerance allows for rounding in the stored decimal text.
    if (std::abs(norm(rowDirection) - 1.0) > 1e-3 || std::abs(norm(columnDirection) - 1.0) > 1e-3 ||
        std::abs(dot(rowDirection, columnDirection)) > 1e-3)
        throw Refused(Fault::NotImage, QStringLiteral("切片方向 (Image Orientation) 無效"));
    const Vec3 normal = cross(rowDirection, columnDirection);

    std::vector<Slice> slices;
    for (int h = 0; h < static_cast<int>(headers.size()); ++h) {
        for (int f = 0; f < static_cast<int>(headers[h].frames.size()); ++f) {
            const FrameInfo &frame = headers[h].frames[f];
            if (!near(frame.orientation, reference.orientation, 1e-4))
                throw Refused(Fault::MixedOrientation, QStringLiteral("序列中的切片方向不一致"));
            if (!near(frame.spacing, reference.spacing, 1e-4))
                throw Refused(Fault::MixedSize, QStringLiteral("序列中的像素間距不一致"));
            // The slice's distance along the normal in mm: position (-120, -110, 35.5) with normal
            // (0, 0, 1) gives 35.5.
            slices.push_back({h, f, dot(frame.position, normal)});
        }
    }
    // From here the order comes from the positions alone; file names and the order of the folder
    // listing have no influence.
    std::sort(slices.begin(), slices.end(), [](const Slice &a, const Slice &b) { return a.along < b.along; });
    const auto positionOf = [&](const Slice &slice) { return headers[slice.header].frames[slice.frame].position; };

    std::vector<double> gaps;
    for (std::size_t i = 1; i < slices.size(); ++i)
        gaps.push_back(slices[i].along - slices[i - 1].along);
    // Sorted in a copy, because the checks below need the gaps in slice order to name the slices
    // on either side.
    std::vector<double> sortedGaps = gaps;
    std::sort(sortedGaps.begin(), sortedGaps.end());
    // The median, so one missing slice does not distort it: the gaps 1, 1, 2, 1 sort to 1, 1, 1,
    // 2, and index 2 gives 1.
    const double typical = sortedGaps[sortedGaps.size() / 2];
    // One percent of the typical gap but at least 0.01 mm: a gap of 5 mm allows 0.05, a gap of 0.5
    // mm gets the floor. The floor also keeps the next check working when most gaps are 0 and the
    // median is 0 too.
    const double stackTolerance = std::max(0.01, 0.01 * typical);
    if (sortedGaps.front() < stackTolerance)
        throw Refused(Fault::FourD,
                      QStringLiteral("序列在同一位置有多張切片（多個回波或時間點，4D），請只匯出一個體積"));
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        // A missing slice doubles the gap, so 1.5 separates a hole from an ordinary irregularity.
        // This test comes first, as such a gap would also fail the next one and get the vaguer
        // message. With a typical gap of 3 mm, 6 mm is a missing slice and 3.05 mm is unequal
        // spacing.
        if (gaps[i] > 1.5 * typical)
            throw Refused(Fault::MissingSlice,
                          QStringLiteral("缺少切片：位置 %1 mm 與 %2 mm 之間（第 %3 與第 %4 張之間）")
                              .arg(mm(slices[i].along), mm(slices[i + 1].along))
                              .arg(i + 1)
                              .arg(i + 2));
        if (std::abs(gaps[i] - typical) > stackTolerance)
            throw Refused(Fault::UnequalSpacing,
                          QStringLiteral("切片間距不相等：%1 mm 與 %2 mm").arg(mm(gaps[i]), mm(typical)));
    }
    // The slice lowest along the normal becomes k = 0, and its position is that of voxel (0, 0,
    // 0).
    const Vec3 origin = positionOf(slices.front());
    for (const Slice &slice : slices) {
        const Vec3 offset = positionOf(slice) - origin;
        const double along = dot(offset, normal);
        // What remains of the offset once its part along the normal is taken away. With normal (0,
        // 0, 1), an offset of (0, 1.2, 5) leaves (0, 1.2, 0), a sideways drift of 1.2 mm. The
        // volume's third axis runs along the normal, so it could not express that drift.
        const Vec3 across{offset[0] - along * normal[0], offset[1] - along * normal[1], offset[2] - along * normal[2]};
        if (norm(across) > 0.05)
            throw Refused(Fault::GantryTilt, QStringLiteral("切片沒有沿法線方向堆疊（機架傾斜），無法轉換"));
    }
    // The mean over the whole stack, which evens out rounding in single positions: 180 slices
    // spanning 179 mm are 1 mm apart.
    const double sliceSpacing = (slices.back().along - slices.front().along) / static_cast<double>(slices.size() - 1);

    // The voxel type: the stored one with one rescale for all, floats where slices rescale differently.
    bool sameRescale = true;
    for (const Slice &slice : slices) {
        const FrameInfo &frame = headers[slice.header].frames[slice.frame];
        // Compared exactly on purpose: the file header holds a single slope and intercept, so any
        // difference sends the series down the Float32 path, where each slice is rescaled with its
        // own values.
        if (frame.slope != reference.slope || frame.intercept != reference.intercept)
            sameRescale = false;
    }
    const bool isSigned = first.pixelRepresentation == 1;
    nifti::DataType type = nifti::DataType::Float32;
    if (sameRescale)
        type = first.bitsAllocated == 8 ? (isSigned ? nifti::DataType::Int8 : nifti::DataType::UInt8)
                                        : (isSigned ? nifti::DataType::Int16 : nifti::DataType::UInt16);
    const std::size_t sliceVoxels = static_cast<std::size_t>(first.rows) * static_cast<std::size_t>(first.columns);
    const std::size_t storedBytes = static_cast<std::size_t>(first.bitsAllocated / 8);
    const std::size_t voxelBytes = static_cast<std::size_t>(nifti::bytesPerVoxel(type));
    // One block for the file's header area and all voxels. Slices are placed by their index, so
    // files can be decoded in any order, and the header is filled in last.
    std::vector<char> buffer(nifti::niftiDataOffset + sliceVoxels * slices.size() * voxelBytes);

    // Where each file's frames go in the volume.
    std::vector<std::vector<std::pair<int, std::size_t>>> destinations(headers.size());
    // Turns the sorted list round into (frame, slice index) pairs for each file, so a multi-frame
    // file is decoded once even when its frames are scattered through the volume.
    for (std::size_t k = 0; k < slices.size(); ++k)
        destinations[slices[k].header].emplace_back(slices[k].frame, k);

    int decoded = 0;
    const int total = static_cast<int>(slices.size());
    report(0, total);
    std::vector<char> pixels;
    for (std::size_t h = 0; h < headers.size(); ++h) {
        checkCancel(cancel);
        const Header &header = headers[h];
        const QString name = fileLabel(header.path);
        try {
            std::ifstream stream(nativePath(header.path), std::ios::binary);
            gdcm::ImageReader reader;
            reader.SetStream(stream);
            if (!reader.Read())
                throw Refused(Fault::DecodeFailed, QStringLiteral("無法讀取切片：%1").arg(name));
            const gdcm::Image &image = reader.GetImage();
            const std::size_t frames = header.frames.size();
            // A multi-frame image has a third dimension; a two-dimensional one counts as a single
            // frame.
            const unsigned depth = image.GetNumberOfDimensions() == 3 ? image.GetDimension(2) : 1;
            // The copy below takes its sizes from the header and not from the decoded image, so a
            // mismatch would read or write out of bounds.
            if (image.GetDimension(0) != static_cast<unsigned>(header.columns) ||
                image.GetDimension(1) != static_cast<unsigned>(header.rows) || depth != frames ||
                image.GetPixelFormat().GetBitsAllocated() != header.bitsAllocated ||
                image.GetBufferLength() != sliceVoxels * storedBytes * frames)
                throw Refused(Fault::DecodeFailed, QStringLiteral("切片的像素資料不完整：%1").arg(name));
            // A file cut short inside its pixels is read with the missing part made up: refuse it.
            const std::int64_t pixelBytes = static_cast<std::int64_t>(sliceVoxels * storedBytes * frames);
            // Only these two syntaxes store pixels uncompressed, so only for them does the
            // expected size tell how long the file must be. One 256 x 256 slice of 16 bits is
            // 131072 bytes; with pixels at offset 1500 the file needs at least 132572.
            const bool native = header.syntax == QLatin1String("1.2.840.10008.1.2") ||
                                header.syntax == QLatin1String("1.2.840.10008.1.2.1");
            if (native && (header.pixelOffset < 0 || header.fileSize < header.pixelOffset + pixelBytes))
                throw Refused(Fault::DecodeFailed, QStringLiteral("切片的像素資料不完整：%1").arg(name));
            const gdcm::Tag pixelTag(0x7fe0, 0x0010);
            const gdcm::DataSet &data = reader.GetFile().GetDataSet();
            if (!data.FindDataElement(pixelTag))
                throw Refused(Fault::DecodeFailed, QStringLiteral("切片沒有像素資料：%1").arg(name));
            const gdcm::DataElement &pixelData = data.GetDataElement(pixelTag);
            // Compressed pixels are stored as fragments and give a null pointer here, so this
            // length check applies to plain values only.
            if (const gdcm::ByteValue *value = pixelData.GetByteValue();
                value != nullptr && value->GetLength() < sliceVoxels * storedBytes * frames)
                throw Refused(Fault::DecodeFailed, QStringLiteral("切片的像素資料不完整：%1").arg(name));
            pixels.resize(image.GetBufferLength());
            // For the compressed syntaxes the actual decoding happens in this call, so its failure
            // is reported separately from a file that cannot be read.
            if (!image.GetBuffer(pixels.data()))
                throw Refused(Fault::DecodeFailed, QStringLiteral("無法解碼切片：%1").arg(name));
        } catch (const Refused &) {
            throw;
        } catch (const std::exception &) {
            throw Refused(Fault::DecodeFailed, QStringLiteral("無法解碼切片：%1").arg(name));
        }
        for (const auto &[frame, k] : destinations[h]) {
            const char *source = pixels.data() + static_cast<std::size_t>(frame) * sliceVoxels * storedBytes;
            // For 256 x 256 slices of 2 bytes, slice 2 starts 262144 bytes after the data offset.
            char *target = buffer.data() + nifti::niftiDataOffset + k * sliceVoxels * voxelBytes;
            if (type != nifti::DataType::Float32) {
                // For the integer types the output voxel is as wide as the stored one, so the
                // slice is copied untouched; slope and intercept go into the file header instead.
                // Rows are not flipped, because the matrix carries the orientation.
                std::memcpy(target, source, sliceVoxels * storedBytes);
            } else {
                const FrameInfo &info = header.frames[static_cast<std::size_t>(frame)];
                for (std::size_t v = 0; v < sliceVoxels; ++v) {
                    double raw = 0.0;
                    if (storedBytes == 1) {
                        raw = isSigned ? static_cast<double>(static_cast<std::int8_t>(source[v]))
                                       : static_cast<double>(static_cast<std::uint8_t>(source[v]));
                    } else {
                        std::uint16_t word = 0;
                        // Copied out instead of read through a cast pointer, which would not
                        // respect alignment and aliasing rules for a char buffer.
                        std::memcpy(&word, source + 2 * v, 2);
                        raw =
                            isSigned ? static_cast<double>(static_cast<std::int16_t>(word)) : static_cast<double>(word);
                    }
                    // A raw value of 100 with slope 2 and intercept -5 becomes 195. The arithmetic
                    // is done in double and narrowed once at the end.
                    const float value = static_cast<float>(raw * info.slope + info.intercept);
                    std::memcpy(target + 4 * v, &value, 4);
                }
            }
            // Counts slices, not files, so the reports for a multi-frame file arrive together once
            // the whole file is decoded.
            report(++decoded, total);
        }
    }
    pixels = {};
    // The last point at which cancelling takes effect; after it the file is written to the end.
    checkCancel(cancel);

    // Voxel (i, j, k) lies at origin + i * column spacing * row direction + j * row spacing * column direction
    // + k * slice spacing * normal, in the patient's LPS frame; NIfTI's is RAS.
    nifti::VolumeHeader volume;
    // The first axis runs along a row and so has as many voxels as there are columns, which
    // matches the order of the decoded pixels.
    volume.size = {first.columns, first.rows, static_cast<int>(slices.size())};
    // DICOM gives the distance between rows first and the distance between columns second. Moving
    // along i crosses columns, hence index 1 comes first; swapping the two would distort images
    // whose pixels are not square.
    volume.voxelSize = {reference.spacing[1], reference.spacing[0], sliceSpacing};
    const std::array<Vec3, 3> axes{Vec3{rowDirection[0] * reference.spacing[1], rowDirection[1] * reference.spacing[1],
                                        rowDirection[2] * reference.spacing[1]},
                                   Vec3{columnDirection[0] * reference.spacing[0],
                                        columnDirection[1] * reference.spacing[0],
                                        columnDirection[2] * reference.spacing[0]},
                                   Vec3{normal[0] * sliceSpacing, normal[1] * sliceSpacing, normal[2] * sliceSpacing}};
    // LPS and RAS point opposite ways on the first two axes, so those two rows of the matrix
    // change sign, the origin included. An axial scan with 1 mm pixels and origin (-120, -110, 35)
    // gets -1 and 120 in the first row, -1 and 110 in the second, and 35 as the offset of the
    // third.
    const std::array<double, 3> lpsToRas{-1.0, -1.0, 1.0};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column)
            volume.sform[row][column] = lpsToRas[row] * axes[column][row];
        volume.sform[row][3] = lpsToRas[row] * origin[row];
    }
    volume.type = type;
    // Float voxels already have their rescale applied; setting it here as well would make readers
    // apply it twice.
    if (sameRescale) {
        volume.sclSlope = reference.slope;
        volume.sclInter = reference.intercept;
    }
    nifti::writeHeader(volume, buffer);
    try {
        nifti::writeGzip(buffer, outputPath);
    } catch (const std::runtime_error &error) {
        // Leaves no half-written volume behind that could be taken for a finished one.
        QFile::remove(outputPath);
        throw Refused(Fault::WriteFailed, QString::fromUtf8(error.what()));
    }

    Summary summary;
    summary.description = first.description.isEmpty() ? QStringLiteral("DICOM") : first.description;
    summary.size = volume.size;
    summary.voxelSize = volume.voxelSize;
    for (int column = 0; column < 3; ++column) {
        // A column of the matrix is the direction in which one voxel index grows. It is scaled by
        // the spacing, which does not change which component is largest. The axial example above
        // yields LPS.
        const Vec3 direction{volume.sform[0][column], volume.sform[1][column], volume.sform[2][column]};
        summary.axes += axisLetter(direction);
    }
    // The normal in RAS terms names the plane: slices stacked mainly left to right are sagittal,
    // front to back coronal, and foot to head axial.
    const Vec3 rasNormal{-normal[0], -normal[1], normal[2]};
    int dominant = 0;
    for (int i = 1; i < 3; ++i)
        if (std::abs(rasNormal[i]) > std::abs(rasNormal[dominant]))
            dominant = i;
    static const char *const planes[] = {"矢狀", "冠狀", "軸狀"};
    summary.plane = QString::fromUtf8(planes[dominant]);
    // Slices tilted by more than about 0.8 degrees from the plane, where the cosine drops below
    // 0.9999, are labelled oblique.
    if (std::abs(rasNormal[dominant]) < 0.9999)
        summary.plane.prepend(QStringLiteral("斜"));
    return summary;
}

QString summaryLine(const Summary &summary)
{
    // Voxel sizes are rounded to three decimals for display, so 0.9375 appears as 0.938.
    return QStringLiteral("%1：%2×%3×%4 體素，%5×%6×%7 mm，%8切面 (%9)")
        .arg(summary.description)
        .arg(summary.size[0])
        .arg(summary.size[1])
        .arg(summary.size[2])
        .arg(QString::number(summary.voxelSize[0], 'f', 3), QString::number(summary.voxelSize[1], 'f', 3),
             QString::number(summary.voxelSize[2], 'f', 3), summary.plane, summary.axes);
}

QString seriesName(const Summary &summary)
{
    // Counts the slices of the volume, unlike the list in describeSeries, which counts files.
    return QStringLiteral("%1（%2 張）").arg(summary.description).arg(summary.size[2]);
}

QString uploadFileName(const QString &seriesName)
{
    QString name = seriesName;
    // Control characters and the characters that Windows forbids in file names are replaced one
    // for one: "T1/T2: brain" becomes "T1_T2_ brain" before the extension is added.
    for (QChar &c : name)
        if (c.unicode() < 0x20 || QStringLiteral("/\\:*?\"<>|").contains(c))
            c = QLatin1Char('_');
    name = name.trimmed();
    // A name with nothing left after trimming, or one that stands for a directory, falls back to a
    // fixed one.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("DICOM");
    return name + QStringLiteral(".nii.gz");
}

} // namespace dicom
