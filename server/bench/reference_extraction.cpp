#include "reference_extraction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

namespace server::reference {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Vec {
    double x = 0, y = 0, z = 0;
};
Vec operator+(Vec a, Vec b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec operator-(Vec a, Vec b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec operator*(double s, Vec a)
{
    return {s * a.x, s * a.y, s * a.z};
}
double dot(Vec a, Vec b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec cross(Vec a, Vec b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double length(Vec a)
{
    return std::sqrt(dot(a, a));
}
Vec unit(Vec a)
{
    const double l = length(a);
    return l > 0 ? (1 / l) * a : a;
}

// The unit sphere as an icosahedron whose triangles are split in four `subdivisions` times, every new vertex
// pushed out onto the sphere. Triangles run anticlockwise seen from outside.
struct Mesh {
    std::vector<Vec> vertices;
    std::vector<std::array<int, 3>> faces;
    std::vector<std::vector<int>> neighbours;
};

Mesh tessellatedSphere(int subdivisions)
{
    const double p = (1 + std::sqrt(5.0)) / 2;
    Mesh mesh;
    mesh.vertices = {{-1, p, 0},  {1, p, 0},  {-1, -p, 0}, {1, -p, 0}, {0, -1, p},  {0, 1, p},
                     {0, -1, -p}, {0, 1, -p}, {p, 0, -1},  {p, 0, 1},  {-p, 0, -1}, {-p, 0, 1}};
    for (Vec &v : mesh.vertices)
        v = unit(v);
    mesh.faces = {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                  {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                  {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
    for (int level = 0; level < subdivisions; ++level) {
        std::map<std::pair<int, int>, int> middles;
        const auto middle = [&](int a, int b) {
            const std::pair<int, int> key(std::min(a, b), std::max(a, b));
            const auto found = middles.find(key);
            if (found != middles.end())
                return found->second;
            const Vec at =
                unit(mesh.vertices[static_cast<std::size_t>(a)] + mesh.vertices[static_cast<std::size_t>(b)]);
            mesh.vertices.push_back(at);
            const int index = static_cast<int>(mesh.vertices.size() - 1);
            middles.emplace(key, index);
            return index;
        };
        std::vector<std::array<int, 3>> finer;
        finer.reserve(mesh.faces.size() * 4);
        for (const auto &[a, b, c] : mesh.faces) {
            const int ab = middle(a, b);
            const int bc = middle(b, c);
            const int ca = middle(c, a);
            finer.push_back({a, ab, ca});
            finer.push_back({b, bc, ab});
            finer.push_back({c, ca, bc});
            finer.push_back({ab, bc, ca});
        }
        mesh.faces.swap(finer);
    }
    // Outward winding, whatever the table above says.
    for (auto &face : mesh.faces) {
        const Vec &a = mesh.vertices[static_cast<std::size_t>(face[0])];
        const Vec &b = mesh.vertices[static_cast<std::size_t>(face[1])];
        const Vec &c = mesh.vertices[static_cast<std::size_t>(face[2])];
        if (dot(cross(b - a, c - a), a + b + c) < 0)
            std::swap(face[1], face[2]);
    }
    mesh.neighbours.assign(mesh.vertices.size(), {});
    for (const auto &face : mesh.faces) {
        for (int e = 0; e < 3; ++e) {
            auto &list = mesh.neighbours[static_cast<std::size_t>(face[static_cast<std::size_t>(e)])];
            for (const int other :
                 {face[static_cast<std::size_t>((e + 1) % 3)], face[static_cast<std::size_t>((e + 2) % 3)]}) {
                if (std::find(list.begin(), list.end(), other) == list.end())
                    list.push_back(other);
            }
        }
    }
    return mesh;
}

// Intensity at a point of the voxel grid (the nearest voxel); `outside` beyond the grid.
struct Sampler {
    const Volume &volume;
    double outside;
    Vec inverse{1 / volume.spacing[0], 1 / volume.spacing[1], 1 / volume.spacing[2]};

    // Millimetres to voxels.
    Vec voxel(Vec mm) const { return {mm.x * inverse.x, mm.y * inverse.y, mm.z * inverse.z}; }

    double at(Vec voxel) const
    {
        if (!(voxel.x > -0.5 && voxel.y > -0.5 && voxel.z > -0.5 && voxel.x < volume.dims[0] - 0.5 &&
              voxel.y < volume.dims[1] - 0.5 && voxel.z < volume.dims[2] - 0.5))
            return outside;
        return volume.values[volume.index(static_cast<int>(voxel.x + 0.5), static_cast<int>(voxel.y + 0.5),
                                          static_cast<int>(voxel.z + 0.5))];
    }
};

// The value below which `fraction` of the sampled values lie (every `stride`-th voxel is sampled).
double quantile(std::vector<float> values, double fraction)
{
    if (values.empty())
        return 0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// The head's robust intensity limits, its centre of gravity and radius, and the brain's median intensity: the
// start of the surface's growth.
struct HeadMeasures {
    double t2 = 0;  // 2 % of the voxels are darker
    double t98 = 0; // 98 % are darker
    double t = 0;   // background / head threshold: t2 + 10 % of (t98 - t2)
    double tm = 0;  // median of the head's voxels within `radius` of the centre
    Vec centre;     // mm in the voxel grid
    double radius = 0;
};

HeadMeasures measureHead(const Volume &volume)
{
    HeadMeasures head;
    const std::size_t count = volume.values.size();
    const std::size_t stride = std::max<std::size_t>(1, count / 1000000);
    std::vector<float> sample;
    sample.reserve(count / stride + 1);
    for (std::size_t n = 0; n < count; n += stride)
        sample.push_back(volume.values[n]);
    head.t2 = quantile(sample, 0.02);
    head.t98 = quantile(std::move(sample), 0.98);
    head.t = head.t2 + 0.1 * (head.t98 - head.t2);

    double weight = 0;
    Vec sum;
    std::int64_t above = 0;
    std::size_t n = 0;
    for (int k = 0; k < volume.dims[2]; ++k) {
        for (int j = 0; j < volume.dims[1]; ++j) {
            for (int i = 0; i < volume.dims[0]; ++i, ++n) {
                const double value = volume.values[n];
                if (value <= head.t)
                    continue;
                const double w = std::min(value, head.t98) - head.t2;
                sum = sum + w * Vec{i * volume.spacing[0], j * volume.spacing[1], k * volume.spacing[2]};
                weight += w;
                ++above;
            }
        }
    }
    if (above == 0 || !(weight > 0))
        return head;
    head.centre = (1 / weight) * sum;
    const double voxelMm3 = volume.spacing[0] * volume.spacing[1] * volume.spacing[2];
    head.radius = std::cbrt(3 * static_cast<double>(above) * voxelMm3 / (4 * kPi));

    std::vector<float> inside;
    std::array<int, 3> low{};
    std::array<int, 3> high{};
    const std::array<double, 3> c{head.centre.x, head.centre.y, head.centre.z};
    for (std::size_t a = 0; a < 3; ++a) {
        low[a] = std::max(0, static_cast<int>(std::floor((c[a] - head.radius) / volume.spacing[a])));
        high[a] = std::min(volume.dims[a] - 1, static_cast<int>(std::ceil((c[a] + head.radius) / volume.spacing[a])));
    }
    for (int k = low[2]; k <= high[2]; ++k) {
        for (int j = low[1]; j <= high[1]; ++j) {
            for (int i = low[0]; i <= high[0]; ++i) {
                const Vec at{i * volume.spacing[0], j * volume.spacing[1], k * volume.spacing[2]};
                const float value = volume.values[volume.index(i, j, k)];
                if (value > head.t2 && value < head.t98 && length(at - head.centre) <= head.radius)
                    inside.push_back(value);
            }
        }
    }
    head.tm = quantile(std::move(inside), 0.5);
    return head;
}

double meanEdge(const Mesh &mesh, const std::vector<Vec> &at)
{
    double sum = 0;
    std::size_t edges = 0;
    for (std::size_t v = 0; v < at.size(); ++v) {
        for (const int w : mesh.neighbours[v]) {
            sum += length(at[static_cast<std::size_t>(w)] - at[v]);
            ++edges;
        }
    }
    return edges > 0 ? sum / static_cast<double>(edges) : 0;
}

// Grows the surface from the sphere for the given number of iterations. `smoother` > 1 strengthens the
// smoothing (the radius of curvature it tolerates grows), fading back to 1 over the first three quarters.
std::vector<Vec> grow(const Mesh &mesh, const Volume &volume, const HeadMeasures &head,
                      const ExtractionSettings &settings, double smoother)
{
    constexpr double kMinRadius = 3.33; // mm: the curvature the smoothing resists hardest
    constexpr double kMaxRadius = 10.0; // mm: the curvature it leaves alone
    constexpr double E = (1 / kMinRadius + 1 / kMaxRadius) / 2;
    constexpr double F = 6 / (1 / kMinRadius - 1 / kMaxRadius);
    constexpr double kDeep = 20;        // mm beneath the surface searched for the darkest intensity (d1)
    constexpr double kNear = kDeep / 2; // ... and for the brightest (d2)
    const double step = std::min({volume.spacing[0], volume.spacing[1], volume.spacing[2], 1.0});
    const int deepSteps = static_cast<int>(kDeep / step);
    const int nearSteps = static_cast<int>(kNear / step);
    const Sampler sample{volume, head.t2};

    std::vector<Vec> at(mesh.vertices.size());
    for (std::size_t v = 0; v < at.size(); ++v)
        at[v] = head.centre + (head.radius / 2) * mesh.vertices[v];
    std::vector<Vec> normals(at.size());
    std::vector<Vec> next(at.size());
    const int fadeEnd = settings.iterations * 3 / 4;
    for (int iteration = 0; iteration < settings.iterations; ++iteration) {
        const double boost =
            smoother > 1 && iteration < fadeEnd ? smoother - (smoother - 1) * iteration / fadeEnd : 1.0;
        std::fill(normals.begin(), normals.end(), Vec{});
        for (const auto &[a, b, c] : mesh.faces) {
            const Vec n = cross(at[static_cast<std::size_t>(b)] - at[static_cast<std::size_t>(a)],
                                at[static_cast<std::size_t>(c)] - at[static_cast<std::size_t>(a)]);
            normals[static_cast<std::size_t>(a)] = normals[static_cast<std::size_t>(a)] + n;
            normals[static_cast<std::size_t>(b)] = normals[static_cast<std::size_t>(b)] + n;
            normals[static_cast<std::size_t>(c)] = normals[static_cast<std::size_t>(c)] + n;
        }
        const double l = meanEdge(mesh, at);
        for (std::size_t v = 0; v < at.size(); ++v) {
            const Vec n = unit(normals[v]);
            Vec mean;
            for (const int w : mesh.neighbours[v])
                mean = mean + at[static_cast<std::size_t>(w)];
            mean = (1.0 / static_cast<double>(mesh.neighbours[v].size())) * mean;
            const Vec s = mean - at[v];
            const Vec sn = dot(s, n) * n;
            const Vec st = s - sn;
            // Smoothing along the normal, strong where the surface bends more tightly than kMinRadius.
            const double inverseRadius = boost * 2 * length(sn) / (l * l);
            const double f2 = (1 + std::tanh(F * (inverseRadius - E))) / 2;
            // Intensities on the inward normal: the darkest within kDeep, the brightest within kNear.
            double darkest = head.tm;
            double brightest = head.t;
            const Vec from = sample.voxel(at[v]);
            const Vec inward = sample.voxel((-step) * n);
            for (int d = 0; d <= deepSteps; ++d) {
                const double value = sample.at(from + static_cast<double>(d) * inward);
                darkest = std::min(darkest, value);
                if (d <= nearSteps)
                    brightest = std::max(brightest, value);
            }
            const double iMin = std::max(head.t2, darkest);
            const double iMax = std::min(head.tm, brightest);
            const double local = (iMax - head.t2) * settings.fractionalThreshold + head.t2;
            const double f3 = iMax > head.t2 ? 2 * (iMin - local) / (iMax - head.t2) : 0;
            next[v] = at[v] + 0.5 * st + f2 * sn + (0.05 * f3 * l) * n;
        }
        at.swap(next);
    }
    return at;
}

// Whether the segment from p to q passes through the triangle (a, b, c) (Moller and Trumbore's test).
bool crosses(Vec p, Vec q, Vec a, Vec b, Vec c)
{
    const Vec direction = q - p;
    const Vec e1 = b - a;
    const Vec e2 = c - a;
    const Vec h = cross(direction, e2);
    const double det = dot(e1, h);
    if (std::fabs(det) < 1e-12)
        return false;
    const Vec s = p - a;
    const double u = dot(s, h) / det;
    if (u < 0 || u > 1)
        return false;
    const Vec qv = cross(s, e1);
    const double v = dot(direction, qv) / det;
    if (v < 0 || u + v > 1)
        return false;
    const double t = dot(e2, qv) / det;
    return t >= 0 && t <= 1;
}

// A surface that passes through itself: an edge crosses a triangle it does not belong to. Triangles are sorted
// into cubes as large as the longest edge, so each edge meets only the triangles near it.
bool selfIntersecting(const Mesh &mesh, const std::vector<Vec> &at)
{
    double longest = 0;
    for (std::size_t v = 0; v < at.size(); ++v) {
        for (const int w : mesh.neighbours[v])
            longest = std::max(longest, length(at[static_cast<std::size_t>(w)] - at[v]));
    }
    if (!(longest > 0))
        return true;
    const auto cellOf = [&](double value) { return static_cast<std::int64_t>(std::floor(value / longest)); };
    const auto key = [](std::int64_t x, std::int64_t y, std::int64_t z) {
        return ((x & 0x1fffff) << 42) | ((y & 0x1fffff) << 21) | (z & 0x1fffff);
    };
    std::unordered_map<std::int64_t, std::vector<int>> cells;
    const auto corners = [&](const std::array<int, 3> &face) {
        return std::array<Vec, 3>{at[static_cast<std::size_t>(face[0])], at[static_cast<std::size_t>(face[1])],
                                  at[static_cast<std::size_t>(face[2])]};
    };
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        const std::array<Vec, 3> p = corners(mesh.faces[f]);
        for (std::int64_t x = cellOf(std::min({p[0].x, p[1].x, p[2].x}));
             x <= cellOf(std::max({p[0].x, p[1].x, p[2].x})); ++x)
            for (std::int64_t y = cellOf(std::min({p[0].y, p[1].y, p[2].y}));
                 y <= cellOf(std::max({p[0].y, p[1].y, p[2].y})); ++y)
                for (std::int64_t z = cellOf(std::min({p[0].z, p[1].z, p[2].z}));
                     z <= cellOf(std::max({p[0].z, p[1].z, p[2].z})); ++z)
                    cells[key(x, y, z)].push_back(static_cast<int>(f));
    }
    for (std::size_t v = 0; v < at.size(); ++v) {
        for (const int w : mesh.neighbours[v]) {
            if (static_cast<std::size_t>(w) < v)
                continue; // each edge once
            const Vec p = at[v];
            const Vec q = at[static_cast<std::size_t>(w)];
            for (std::int64_t x = cellOf(std::min(p.x, q.x)); x <= cellOf(std::max(p.x, q.x)); ++x)
                for (std::int64_t y = cellOf(std::min(p.y, q.y)); y <= cellOf(std::max(p.y, q.y)); ++y)
                    for (std::int64_t z = cellOf(std::min(p.z, q.z)); z <= cellOf(std::max(p.z, q.z)); ++z) {
                        const auto found = cells.find(key(x, y, z));
                        if (found == cells.end())
                            continue;
                        for (const int f : found->second) {
                            const std::array<int, 3> &face = mesh.faces[static_cast<std::size_t>(f)];
                            if (std::find(face.begin(), face.end(), static_cast<int>(v)) != face.end() ||
                                std::find(face.begin(), face.end(), w) != face.end())
                                continue;
                            const std::array<Vec, 3> t = corners(face);
                            if (crosses(p, q, t[0], t[1], t[2]))
                                return true;
                        }
                    }
        }
    }
    return false;
}

// The voxels inside the closed surface: along each row of the grid (along i), the points where it crosses the
// surface's triangles, inside between the first and the second, the third and the fourth, ...
std::vector<std::uint8_t> fill(const Mesh &mesh, const std::vector<Vec> &at, const Volume &volume)
{
    const std::array<int, 3> &dims = volume.dims;
    // The rows' lines pass a little off the grid points, so that no line meets a vertex or an edge exactly.
    constexpr double kOffJ = 1.37e-4;
    constexpr double kOffK = 2.71e-4;
    std::vector<std::pair<std::int64_t, double>> crossings;
    for (const auto &[ia, ib, ic] : mesh.faces) {
        std::array<Vec, 3> p{};
        const std::array<int, 3> corners{ia, ib, ic};
        for (std::size_t c = 0; c < 3; ++c) {
            const Vec &mm = at[static_cast<std::size_t>(corners[c])];
            p[c] = {mm.x / volume.spacing[0], mm.y / volume.spacing[1], mm.z / volume.spacing[2]};
        }
        const int j0 = std::max(0, static_cast<int>(std::ceil(std::min({p[0].y, p[1].y, p[2].y}) - kOffJ)));
        const int j1 = std::min(dims[1] - 1, static_cast<int>(std::floor(std::max({p[0].y, p[1].y, p[2].y}))));
        const int k0 = std::max(0, static_cast<int>(std::ceil(std::min({p[0].z, p[1].z, p[2].z}) - kOffK)));
        const int k1 = std::min(dims[2] - 1, static_cast<int>(std::floor(std::max({p[0].z, p[1].z, p[2].z}))));
        const double area = (p[1].y - p[0].y) * (p[2].z - p[0].z) - (p[2].y - p[0].y) * (p[1].z - p[0].z);
        if (area == 0)
            continue;
        for (int k = k0; k <= k1; ++k) {
            for (int j = j0; j <= j1; ++j) {
                const double y = j + kOffJ;
                const double z = k + kOffK;
                // Barycentric weights of (y, z) in the triangle's projection.
                const double w1 = ((y - p[0].y) * (p[2].z - p[0].z) - (p[2].y - p[0].y) * (z - p[0].z)) / area;
                const double w2 = ((p[1].y - p[0].y) * (z - p[0].z) - (y - p[0].y) * (p[1].z - p[0].z)) / area;
                const double w0 = 1 - w1 - w2;
                if (w0 < 0 || w1 < 0 || w2 < 0)
                    continue;
                const double x = w0 * p[0].x + w1 * p[1].x + w2 * p[2].x;
                crossings.emplace_back(static_cast<std::int64_t>(k) * dims[1] + j, x);
            }
        }
    }
    std::sort(crossings.begin(), crossings.end());
    std::vector<std::uint8_t> mask(volume.values.size(), 0);
    for (std::size_t n = 0; n + 1 < crossings.size();) {
        if (crossings[n + 1].first != crossings[n].first) {
            ++n; // an odd crossing left over: a row that grazes the surface
            continue;
        }
        const std::int64_t row = crossings[n].first;
        const int from = std::max(0, static_cast<int>(std::ceil(crossings[n].second)));
        const int to = std::min(dims[0] - 1, static_cast<int>(std::floor(crossings[n + 1].second)));
        std::uint8_t *line = mask.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(dims[0]);
        for (int i = from; i <= to; ++i)
            line[i] = 1;
        n += 2;
    }
    return mask;
}

// The surface settles where the intensity beneath it crosses the local threshold, so the voxels its fill takes
// on the outermost layer lie partly outside the brain: those of them darker than the threshold go.
void trimEdge(std::vector<std::uint8_t> &mask, const Volume &volume, double threshold)
{
    const std::array<int, 3> &dims = volume.dims;
    const std::array<std::ptrdiff_t, 3> stride{1, dims[0], static_cast<std::ptrdiff_t>(dims[0]) * dims[1]};
    std::vector<std::size_t> edge;
    std::size_t n = 0;
    for (int k = 0; k < dims[2]; ++k) {
        for (int j = 0; j < dims[1]; ++j) {
            for (int i = 0; i < dims[0]; ++i, ++n) {
                if (!mask[n] || !(volume.values[n] < threshold))
                    continue;
                const std::array<int, 3> at{i, j, k};
                bool outer = false;
                for (std::size_t a = 0; a < 3 && !outer; ++a) {
                    outer = at[a] == 0 || at[a] + 1 == dims[a] || !mask[n - static_cast<std::size_t>(stride[a])] ||
                            !mask[n + static_cast<std::size_t>(stride[a])];
                }
                if (outer)
                    edge.push_back(n);
            }
        }
    }
    for (const std::size_t v : edge)
        mask[v] = 0;
}

} // namespace

std::vector<std::uint8_t> extractBrainBySurface(const Volume &volume, const ExtractionSettings &settings)
{
    const HeadMeasures head = measureHead(volume);
    if (!(head.radius > 0) || !(head.tm > head.t2))
        throw VolumeError("the brain could not be extracted: the volume shows no head to grow a surface in");
    const Mesh mesh = tessellatedSphere(settings.subdivisions);
    std::vector<Vec> surface;
    bool closed = false;
    // A surface that passes through itself was pulled into the brain where it is darker than the threshold
    // expects (a scan of lower contrast): each retry keeps it smoother for longer, as the paper does, and also
    // lowers the threshold a step towards the paper's 0.5.
    ExtractionSettings attemptSettings = settings;
    for (int attempt = 0; attempt <= settings.retries && !closed; ++attempt) {
        if (attempt > 0)
            attemptSettings.fractionalThreshold = std::max(0.5, attemptSettings.fractionalThreshold - 0.1);
        surface = grow(mesh, volume, head, attemptSettings, attempt == 0 ? 1.0 : std::pow(4.0, attempt));
        closed = !selfIntersecting(mesh, surface);
    }
    if (!closed)
        throw VolumeError("the brain could not be extracted: its surface passes through itself however smooth "
                          "it is kept (no closed brain surface)");
    std::vector<std::uint8_t> mask = fill(mesh, surface, volume);
    trimEdge(mask, volume, head.t2 + attemptSettings.fractionalThreshold * (head.tm - head.t2));
    const double voxelCm3 = volume.spacing[0] * volume.spacing[1] * volume.spacing[2] / 1000.0;
    const double brainCm3 = static_cast<double>(std::count(mask.begin(), mask.end(), std::uint8_t{1})) * voxelCm3;
    if (brainCm3 < 800 || brainCm3 > 2500) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "the brain could not be extracted: the surface encloses %.0f cm3, an adult human brain takes "
                      "800 to 2500 cm3",
                      brainCm3);
        throw VolumeError(text);
    }
    return mask;
}

} // namespace server::reference
