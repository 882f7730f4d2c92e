// Slices the sample brain (182 x 218 x 182) with its heat-maps as the slicing endpoint does and prints the wall
// time and the peak memory of this process. Reference in the same run: encoding the same 1,164 images one after
// another on one thread. Goals: under 5 s, peak under 300 MB.
//
//   bench_server_slicing [volume.nii.gz]

#include "estimator.h"
#include "nifti_volume.h"
#include "platform.h"
#include "raster.h"
#include "slice_files.h"
#include "slicer.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <chrono>
#include <cstdio>
#include <random>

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

    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    const Volume volume = loadVolume(volumePath);
    const double loaded = secondsSince(start);
    const Segmentation segmentation = segment(volume);
    const double segmented = secondsSince(start);
    const Slicer slicer(volume, segmentation);
    const double prepared = secondsSince(start);
    const SliceCounts counts = writeSlices(slicer, dir.path() / "slices", 2);
    const double total = secondsSince(start);
    const double cpu = cpuSeconds() - cpuStart;
    const double peak = peakMb();

    int images = 0;
    for (const int count : counts)
        images += count;
    const double serialCpuStart = cpuSeconds();
    const auto serialStart = Clock::now();
    std::size_t bytes = 0;
    for (std::size_t v = 0; v < kViews.size(); ++v)
        for (int n = 0; n < counts[v]; ++n)
            bytes += static_cast<std::size_t>(encodePng(slicer.render(kViews[v], n)).size());
    const double serial = secondsSince(serialStart);
    const double serialCpu = cpuSeconds() - serialCpuStart;

    std::printf("command: bench_server_slicing %s\n", utf8Path(volumePath).c_str());
    std::printf("slicing with heat-maps: %.2f s (load %.2f, segment %.2f, reorient %.2f, render+encode+write %.2f) "
                "- goal < 5 s\n",
                total, loaded, segmented - loaded, prepared - segmented, total - prepared);
    std::printf("CPU time: %.2f s (2 threads for the slices; the machine is shared, so wall time varies)\n", cpu);
    std::printf("images: %d, %.1f MB of PNG\n", images, static_cast<double>(bytes) / 1e6);
    std::printf("peak memory: %.0f MB (process before: %.0f MB) - goal < 300 MB\n", peak, baseMb);
    std::printf("reference: serial render+encode of the same images %.2f s (CPU %.2f s); ratio slicing/reference "
                "%.2f\n",
                serial, serialCpu, total / serial);
    return total < 5.0 && peak < 300.0 ? 0 : 1;
}
