// Extracts the brain from a head scan as the upload check does and prints the wall time, the peak memory of
// this process against the volume's size, and, given a brain-extracted scan of the same head, the Dice overlap
// of the mask with its non-zero voxels and both parenchymal fractions. Reference in the same run: reading the
// volume and segmenting it. Goals: at most 3 s for a 1 mm head, memory at most 4 times the volume.
//
//   bench_server_extraction [head.nii.gz [brain.nii.gz]]

#include "brain_extraction.h"
#include "estimator.h"
#include "nifti_volume.h"
#include "platform.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <cstdio>

using namespace server;
using Clock = std::chrono::steady_clock;

namespace {
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}
double peakMb()
{
#ifdef _WIN32
    return 0;
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
#endif
}
// The processor time of this process (0 on Windows): the extraction runs on one thread, so this is its time
// on a machine that others share too.
double cpuSeconds()
{
#ifdef _WIN32
    return 0;
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#endif
}
} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> arguments = commandLineArguments(argc, argv);
    const std::filesystem::path head = !arguments.empty()
                                           ? pathFromUtf8(arguments[0])
                                           : std::filesystem::path("/usr/share/mricron/templates/ch2.nii.gz");
    const std::filesystem::path brain = arguments.size() > 1 ? pathFromUtf8(arguments[1])
                                        : arguments.empty()
                                            ? std::filesystem::path("/usr/share/mricron/templates/ch2bet.nii.gz")
                                            : std::filesystem::path();
    if (!std::filesystem::exists(head)) {
        std::fprintf(stderr, "no volume at %s\n", utf8Path(head).c_str());
        return 2;
    }
    const double baseMb = peakMb();
    const auto start = Clock::now();
    const Volume volume = loadVolume(head);
    const double loaded = secondsSince(start);
    const Segmentation whole = segment(volume);
    const double reference = secondsSince(start) - loaded;
    const double volumeMb = static_cast<double>(volume.values.size() * sizeof(float)) / (1024.0 * 1024.0);
    const double beforeMb = peakMb();

    const double cpuStart = cpuSeconds();
    const auto extractStart = Clock::now();
    std::vector<std::uint8_t> mask;
    try {
        mask = extractBrain(volume);
    } catch (const VolumeError &error) {
        std::printf("refused: %s\n", error.what());
        return 1;
    }
    const double extraction = secondsSince(extractStart);
    const double extractionCpu = cpuSeconds() - cpuStart;
    const double peak = peakMb();
    const Segmentation extracted = segment(maskedVolume(volume, mask));
    const double voxelCm3 = volume.spacing[0] * volume.spacing[1] * volume.spacing[2] / 1000.0;
    std::int64_t inside = 0;
    for (const std::uint8_t value : mask)
        inside += value;

    std::printf("command: bench_server_extraction %s %s\n", utf8Path(head).c_str(), utf8Path(brain).c_str());
    std::printf("volume: %d x %d x %d, %.2f x %.2f x %.2f mm, %.0f MB as floats\n", volume.dims[0], volume.dims[1],
                volume.dims[2], volume.spacing[0], volume.spacing[1], volume.spacing[2], volumeMb);
    std::printf("brain extraction: %.2f s (processor %.2f s) - goal <= 3 s; reference: read %.2f s, segment %.2f s; "
                "ratio extraction/(read+segment) %.2f\n",
                extraction, extractionCpu, loaded, reference, extraction / (loaded + reference));
    std::printf("peak memory: %.0f MB (%.0f MB before the extraction, process at start %.0f MB): %.2f x the "
                "volume - goal <= 4\n",
                peak, beforeMb, baseMb, (peak - baseMb) / volumeMb);
    std::printf("mask: %.0f cm3; BPF %.4f (age %.1f)\n", static_cast<double>(inside) * voxelCm3,
                extracted.parenchymalFraction(), brainAgeFor(extracted.parenchymalFraction()));
    if (!brain.empty() && std::filesystem::exists(brain)) {
        const Volume reference = loadVolume(brain);
        if (reference.values.size() != mask.size()) {
            std::printf("the brain-extracted volume has another grid\n");
            return 1;
        }
        std::vector<std::uint8_t> nonZero(mask.size());
        for (std::size_t n = 0; n < mask.size(); ++n)
            nonZero[n] = reference.values[n] != 0;
        const Segmentation theirs = segment(reference);
        std::printf("Dice against the non-zero voxels of %s: %.4f - goal >= 0.95 (0.97)\n", utf8Path(brain).c_str(),
                    dice(mask, nonZero));
        std::printf("BPF %.4f there (age %.1f); difference %.4f - goal <= 0.02\n", theirs.parenchymalFraction(),
                    brainAgeFor(theirs.parenchymalFraction()),
                    extracted.parenchymalFraction() - theirs.parenchymalFraction());
    }
    (void)whole;
    return extraction <= 3.0 ? 0 : 1;
}
