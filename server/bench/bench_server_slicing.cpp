// Slices the sample brain (182 x 218 x 182) with its heat-maps as the slicing endpoint does and prints the wall
// time and the peak memory of this process. Reference in the same run: the slicing as the server did it before it
// was made faster (reference_slicing.h: the same reading, segmentation and threads, its own reorientation,
// rendering and libpng encoder), each measured twice in turns, the faster run of each counted. Goals: under 5 s,
// peak under 300 MB, new/reference at most 0.5.
//
//   bench_server_slicing [volume.nii.gz]

#include "estimator.h"
#include "nifti_volume.h"
#include "platform.h"
#include "private_files.h"
#include "raster.h"
#include "slice_files.h"
#include "slicer.h"

#include "reference_slicing.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

using namespace server;
using Clock = std::chrono::steady_clock;

namespace {
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}
#ifdef _WIN32
double seconds(FILETIME time)
{
    return static_cast<double>(ULARGE_INTEGER{{time.dwLowDateTime, time.dwHighDateTime}}.QuadPart) / 1e7;
}
double cpuSeconds()
{
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    return seconds(kernel) + seconds(user);
}
double peakMb()
{
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
}
#else
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double peakMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}
#endif

// A folder of its own under the system's temporary folder, removed at the end.
class TemporaryFolder {
public:
    TemporaryFolder()
        : m_path(std::filesystem::temp_directory_path() /
                 ("bench_server_slicing-" + std::to_string(std::random_device{}())))
    {
        std::filesystem::create_directories(m_path);
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
};
} // namespace

namespace {

struct Run {
    double load = 0, segment = 0, prepare = 0, write = 0;
    double total() const { return load + segment + prepare + write; }
};

// One slicing: read, segment, prepare the slicer (reorient), then render, encode and write every slice.
template<typename MakeSlicer, typename Write>
Run slicing(const std::filesystem::path &volumePath, MakeSlicer makeSlicer, Write write)
{
    Run run;
    const auto start = Clock::now();
    const Volume volume = loadVolume(volumePath);
    run.load = secondsSince(start);
    const Segmentation segmentation = segment(volume);
    run.segment = secondsSince(start) - run.load;
    const auto slicer = makeSlicer(volume, segmentation);
    run.prepare = secondsSince(start) - run.load - run.segment;
    write(slicer);
    run.write = secondsSince(start) - run.load - run.segment - run.prepare;
    return run;
}

// The reference's writing: the same jobs on two threads as writeSlices, PNGs from libpng.
void writeReference(const reference::ReferenceSlicer &slicer, const std::filesystem::path &folder)
{
    std::filesystem::remove_all(folder);
    makePrivateFolder(folder);
    std::vector<std::pair<std::size_t, int>> jobs;
    for (std::size_t v = 0; v < kViews.size(); ++v)
        for (int n = 0; n < slicer.sliceCount(kViews[v]); ++n)
            jobs.emplace_back(v, n);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t at = next++; at < jobs.size(); at = next++)
            writePrivateFile(sliceFile(folder, jobs[at].first, jobs[at].second),
                             reference::referencePng(slicer.render(kViews[jobs[at].first], jobs[at].second)));
    };
    std::thread other(work);
    work();
    other.join();
}

void print(const char *name, const Run &run)
{
    std::printf("%s: %.2f s (load %.2f, segment %.2f, reorient %.2f, render+encode+write %.2f)\n", name, run.total(),
                run.load, run.segment, run.prepare, run.write);
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> arguments = commandLineArguments(argc, argv);
    const std::filesystem::path volumePath =
        !arguments.empty() ? pathFromUtf8(arguments[0])
                           : std::filesystem::path(MIRANDOLEN_SHARED_DATA) / "mni152_t1_1mm_brain.nii.gz";
    if (!std::filesystem::exists(volumePath)) {
        std::fprintf(stderr, "no volume at %s\n", utf8Path(volumePath).c_str());
        return 2;
    }
    const TemporaryFolder dir;
    const double baseMb = peakMb();

    Run best{1e9, 0, 0, 0};
    Run bestReference{1e9, 0, 0, 0};
    double cpu = 0;
    double referenceCpu = 0;
    SliceCounts counts{};
    for (int round = 0; round < 3; ++round) {
        double cpuStart = cpuSeconds();
        const Run old = slicing(
            volumePath,
            [](const Volume &volume, const Segmentation &segmentation) {
                return reference::ReferenceSlicer(volume, segmentation);
            },
            [&](const reference::ReferenceSlicer &slicer) { writeReference(slicer, dir.path() / "reference"); });
        if (old.total() < bestReference.total()) {
            bestReference = old;
            referenceCpu = cpuSeconds() - cpuStart;
        }
        cpuStart = cpuSeconds();
        const Run now = slicing(
            volumePath,
            [](const Volume &volume, const Segmentation &segmentation) { return Slicer(volume, segmentation); },
            [&](const Slicer &slicer) { counts = writeSlices(slicer, dir.path() / "slices", 2); });
        if (now.total() < best.total()) {
            best = now;
            cpu = cpuSeconds() - cpuStart;
        }
    }
    const double peak = peakMb();
    int images = 0;
    std::uintmax_t bytes = 0;
    std::uintmax_t referenceBytes = 0;
    for (std::size_t v = 0; v < kViews.size(); ++v) {
        images += counts[v];
        for (int n = 0; n < counts[v]; ++n) {
            bytes += std::filesystem::file_size(sliceFile(dir.path() / "slices", v, n));
            referenceBytes += std::filesystem::file_size(sliceFile(dir.path() / "reference", v, n));
        }
    }

    std::printf("command: bench_server_slicing %s\n", utf8Path(volumePath).c_str());
    print("slicing with heat-maps", best);
    print("reference (the slicing before)", bestReference);
    std::printf("CPU time: %.2f s, reference %.2f s (2 threads for the slices; the machine is shared, so wall time "
                "varies)\n",
                cpu, referenceCpu);
    std::printf("images: %d, %.1f MB of PNG (reference %.1f MB)\n", images, static_cast<double>(bytes) / 1e6,
                static_cast<double>(referenceBytes) / 1e6);
    std::printf("peak memory: %.0f MB (process before: %.0f MB) - goal < 300 MB\n", peak, baseMb);
    // The same pixels as the reference drew, slice by slice.
    int differing = 0;
    {
        const Volume volume = loadVolume(volumePath);
        const Segmentation segmentation = segment(volume);
        const Slicer slicer(volume, segmentation);
        const reference::ReferenceSlicer before(volume, segmentation);
        // Each plane's grey slice and heat-map as the slicing writes them (one read of the volume for both).
        for (std::size_t v = 0; v < 3; ++v) {
            for (int n = 0; n < counts[v]; ++n) {
                const auto [grey, heat] = slicer.renderWithHeatMap(kViews[v], n);
                differing += grey.pixels != before.render(kViews[v], n).pixels;
                differing += heat.pixels != before.render(kViews[v + 3], n).pixels;
            }
        }
    }
    std::printf("slices whose pixels differ from the reference's: %d\n", differing);
    const double ratio = best.total() / bestReference.total();
    std::printf("ratio slicing/reference %.2f - goal <= 0.5; render+encode+write alone %.2f\n", ratio,
                best.write / bestReference.write);
    return best.total() < 5.0 && peak < 300.0 && ratio <= 0.5 && differing == 0 ? 0 : 1;
}
