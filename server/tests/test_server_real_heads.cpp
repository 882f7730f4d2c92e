// The brain extraction on real heads: the single-subject template head ch2 against its hand-checked brain ch2bet
// (Debian's mricron-data), also turned, resampled and bias-weighted; and the repeatability of the estimate on a
// real head scanned with skull and face (../shared/data/real/), resampled, turned and stored with its axes
// flipped. Each skips with a message where its volumes are absent.

#include "brain_extraction.h"
#include "estimator.h"
#include "head_registration.h"
#include "nifti_volume.h"

#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>

using namespace server;
namespace fs = std::filesystem;

namespace {

const fs::path kTemplates = "/usr/share/mricron/templates";

fs::path sharedData()
{
    const char *folder = std::getenv("MIRANDOLEN_SHARED_DATA");
    return folder ? fs::path(folder) : fs::path();
}

using Vec3 = std::array<double, 3>;

Vec3 mapPoint(const Affine &m, const Vec3 &p)
{
    return {m[0][0] * p[0] + m[0][1] * p[1] + m[0][2] * p[2] + m[0][3],
            m[1][0] * p[0] + m[1][1] * p[1] + m[1][2] * p[2] + m[1][3],
            m[2][0] * p[0] + m[2][1] * p[1] + m[2][2] * p[2] + m[2][3]};
}

// How a variant is made from a scan: the head turned about the left-right axis through the grid's centre (the
// scanner's world stays), resampled onto voxels of `edge` mm (0: the scan's own grid), a smooth intensity field
// of +-`bias` multiplied in, or the grid stored with its first and last axes reversed.
struct Variant {
    double turnDegrees = 0;
    double edge = 0;
    double bias = 0;
    bool flipped = false;
};

// Trilinear, 0 outside.
double sampleAt(const Volume &volume, const Vec3 &v)
{
    if (!(v[0] > -1 && v[1] > -1 && v[2] > -1 && v[0] < volume.dims[0] && v[1] < volume.dims[1] &&
          v[2] < volume.dims[2]))
        return 0;
    const int i = static_cast<int>(std::floor(v[0]));
    const int j = static_cast<int>(std::floor(v[1]));
    const int k = static_cast<int>(std::floor(v[2]));
    double sum = 0;
    for (int c = 0; c < 8; ++c) {
        const int a = i + (c & 1), b = j + ((c >> 1) & 1), d = k + ((c >> 2) & 1);
        if (a < 0 || b < 0 || d < 0 || a >= volume.dims[0] || b >= volume.dims[1] || d >= volume.dims[2])
            continue;
        const double w = ((c & 1) ? v[0] - i : 1 - (v[0] - i)) * (((c >> 1) & 1) ? v[1] - j : 1 - (v[1] - j)) *
                         (((c >> 2) & 1) ? v[2] - k : 1 - (v[2] - k));
        sum += w * volume.values[volume.index(a, b, d)];
    }
    return sum;
}

Volume variantOf(const Volume &scan, const Variant &variant, bool nearest = false)
{
    Volume out;
    if (variant.flipped) {
        out = scan;
        const auto [nx, ny, nz] = scan.dims;
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i)
                    out.values[out.index(i, j, k)] = scan.values[scan.index(nx - 1 - i, j, nz - 1 - k)];
        for (int r = 0; r < 3; ++r) {
            out.affine[r][3] += out.affine[r][0] * (nx - 1) + out.affine[r][2] * (nz - 1);
            out.affine[r][0] = -out.affine[r][0];
            out.affine[r][2] = -out.affine[r][2];
        }
        return out;
    }
    // The target grid: the scan's own, or an axis-aligned one of `edge` mm over the scan's extent in the world.
    out.dims = scan.dims;
    out.affine = scan.affine;
    out.spacing = scan.spacing;
    if (variant.edge > 0) {
        Vec3 low{1e9, 1e9, 1e9};
        Vec3 high{-1e9, -1e9, -1e9};
        for (int c = 0; c < 8; ++c) {
            const Vec3 corner =
                mapPoint(scan.affine, {(c & 1) ? scan.dims[0] - 1.0 : 0.0, (c & 2) ? scan.dims[1] - 1.0 : 0.0,
                                       (c & 4) ? scan.dims[2] - 1.0 : 0.0});
            for (std::size_t a = 0; a < 3; ++a) {
                low[a] = std::min(low[a], corner[a]);
                high[a] = std::max(high[a], corner[a]);
            }
        }
        out.affine = {};
        for (std::size_t a = 0; a < 3; ++a) {
            out.dims[a] = static_cast<int>(std::floor((high[a] - low[a]) / variant.edge)) + 1;
            out.spacing[a] = variant.edge;
            out.affine[a][a] = variant.edge;
            out.affine[a][3] = low[a];
        }
    }
    // World of the turned head -> world of the scan: the inverse turn about the centre.
    const Vec3 centre = mapPoint(scan.affine, {scan.dims[0] / 2.0, scan.dims[1] / 2.0, scan.dims[2] / 2.0});
    const double angle = -variant.turnDegrees * 3.14159265358979 / 180;
    Affine turn{{{1, 0, 0, 0}, {0, std::cos(angle), -std::sin(angle), 0}, {0, std::sin(angle), std::cos(angle), 0}}};
    for (std::size_t r = 0; r < 3; ++r)
        turn[r][3] = centre[r] - (turn[r][0] * centre[0] + turn[r][1] * centre[1] + turn[r][2] * centre[2]);
    const Affine toScan = inverse(scan.affine);
    out.values.assign(static_cast<std::size_t>(out.dims[0]) * out.dims[1] * out.dims[2], 0.0f);
    std::size_t n = 0;
    for (int k = 0; k < out.dims[2]; ++k) {
        for (int j = 0; j < out.dims[1]; ++j) {
            for (int i = 0; i < out.dims[0]; ++i, ++n) {
                const Vec3 world = mapPoint(out.affine, {double(i), double(j), double(k)});
                const Vec3 v = mapPoint(toScan, mapPoint(turn, world));
                double value = nearest ? 0.0 : sampleAt(scan, v);
                if (nearest) {
                    const int a = static_cast<int>(std::lround(v[0])), b = static_cast<int>(std::lround(v[1])),
                              c = static_cast<int>(std::lround(v[2]));
                    if (a >= 0 && b >= 0 && c >= 0 && a < scan.dims[0] && b < scan.dims[1] && c < scan.dims[2])
                        value = scan.values[scan.index(a, b, c)];
                }
                if (variant.bias > 0) {
                    // Brighter towards the front and the top, as near a coil: a smooth field of +-bias.
                    const double x = (world[1] - centre[1]) / 100.0;
                    const double z = (world[2] - centre[2]) / 100.0;
                    value *= 1 + variant.bias * std::clamp(0.6 * x + 0.6 * z + 0.4 * x * z, -1.0, 1.0);
                }
                out.values[n] = static_cast<float>(value);
            }
        }
    }
    return out;
}

// Written as NIfTI (int16, so the loader reads it as an upload would be) and read back with the server's limits.
Volume throughFile(const Volume &volume, const fs::path &file)
{
    VolumeFile header;
    header.dims = volume.dims;
    header.spacing = volume.spacing;
    header.affine = volume.affine;
    header.datatype = 4;
    writeVolume(file, header, std::vector<double>(volume.values.begin(), volume.values.end()));
    Volume read = loadVolume(file);
    fs::remove(file);
    return read;
}

struct Figures {
    double bpf = 0;
    double age = 0;
    double cm3 = 0;
};

Figures figuresOf(const Volume &volume)
{
    FoundBrain found;
    const Brain brain = findBrain(volume, &found);
    const double bpf = brain.segmentation.parenchymalFraction();
    return {bpf, brainAgeFor(bpf), found.brainCm3};
}

} // namespace

class TestServerRealHeads : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    fs::path file(const char *name) const { return fs::path(m_dir.path().toStdString()) / name; }

    Volume m_head; // the real head of ../shared/data/real
    Figures m_headFigures;

private slots:
    // ch2's brain found in ch2 and in a copy turned by 15 degrees, on 1.3 mm voxels, with a bias field of +-20 %,
    // overlaps ch2bet carried along the same way by a Dice of at least 0.96.
    void templateBrainIsFound_data()
    {
        QTest::addColumn<double>("turn");
        QTest::addColumn<double>("edge");
        QTest::addColumn<double>("bias");
        QTest::newRow("ch2 as it is") << 0.0 << 0.0 << 0.0;
        QTest::newRow("turned, 1.3 mm, bias-weighted") << 15.0 << 1.3 << 0.2;
    }
    void templateBrainIsFound()
    {
        QFETCH(double, turn);
        QFETCH(double, edge);
        QFETCH(double, bias);
        if (!fs::exists(kTemplates / "ch2.nii.gz") || !fs::exists(kTemplates / "ch2bet.nii.gz"))
            QSKIP("Debian's mricron-data is not installed: ch2 and ch2bet are missing");
        const Variant variant{turn, edge, bias, false};
        const Volume head = throughFile(variantOf(loadVolume(kTemplates / "ch2.nii.gz"), variant), file("ch2.nii"));
        const Volume brain = variantOf(loadVolume(kTemplates / "ch2bet.nii.gz"), {turn, edge, 0, false}, true);
        QCOMPARE(brain.dims, head.dims);
        std::vector<std::uint8_t> truth(brain.values.size());
        for (std::size_t n = 0; n < truth.size(); ++n)
            truth[n] = brain.values[n] > 0;
        const Brain found = findBrain(head);
        QVERIFY(found.extracted());
        const double overlap = dice(found.mask, truth);
        qInfo("Dice against ch2bet: %.4f", overlap);
        QVERIFY2(overlap >= 0.96, qPrintable(QString::number(overlap)));
    }

    // One real head, resampled, turned and stored with its axes flipped, gives parenchymal fractions within 0.02
    // and brain ages within 3 years of the head as scanned. The 0.5 mm copy holds more voxels than the server
    // analyses and is read on a coarser grid.
    void realHeadIsRepeatable_data()
    {
        QTest::addColumn<double>("turn");
        QTest::addColumn<double>("edge");
        QTest::addColumn<bool>("flipped");
        QTest::newRow("resampled to 1 mm") << 0.0 << 1.0 << false;
        QTest::newRow("resampled to 2 mm") << 0.0 << 2.0 << false;
        QTest::newRow("resampled to 0.5 mm") << 0.0 << 0.5 << false;
        QTest::newRow("turned by 15 degrees") << 15.0 << 0.0 << false;
        QTest::newRow("turned by -15 degrees, 1.2 mm") << -15.0 << 1.2 << false;
        QTest::newRow("axes flipped") << 0.0 << 0.0 << true;
    }
    void realHeadIsRepeatable()
    {
        QFETCH(double, turn);
        QFETCH(double, edge);
        QFETCH(bool, flipped);
        const fs::path scan = sharedData() / "real" / "chris_t1_head.nii.gz";
        if (!fs::exists(scan))
            QSKIP("../shared/data/real/chris_t1_head.nii.gz is absent: the real head is not tested");
        if (m_head.values.empty()) {
            m_head = loadVolume(scan);
            m_headFigures = figuresOf(m_head);
            qInfo("as scanned: BPF %.4f, age %.1f, brain %.0f cm3", m_headFigures.bpf, m_headFigures.age,
                  m_headFigures.cm3);
        }
        const Volume copy = throughFile(variantOf(m_head, {turn, edge, 0, flipped}), file("variant.nii"));
        const Figures figures = figuresOf(copy);
        qInfo("%d x %d x %d voxels of %.2f x %.2f x %.2f mm: BPF %.4f (%+.4f), age %.1f (%+.1f), brain %.0f cm3",
              copy.dims[0], copy.dims[1], copy.dims[2], copy.spacing[0], copy.spacing[1], copy.spacing[2], figures.bpf,
              figures.bpf - m_headFigures.bpf, figures.age, figures.age - m_headFigures.age, figures.cm3);
        QVERIFY2(std::fabs(figures.bpf - m_headFigures.bpf) <= 0.02, qPrintable(QString::number(figures.bpf)));
        QVERIFY2(std::fabs(figures.age - m_headFigures.age) <= 3, qPrintable(QString::number(figures.age)));
    }
};

QTEST_APPLESS_MAIN(TestServerRealHeads)
#include "test_server_real_heads.moc"
