// Runs the upload's check on head scans as the server does (registration to the template head, extraction,
// checks) and, as the reference in the same run, the extraction the server used before (a deformable surface
// grown from a sphere). For each head: wall time, processor time and peak memory of each, the brain's volume, its
// parenchymal fraction and age, and, given a brain-extracted scan of the same head on the same grid, the Dice
// overlap of each mask with its non-zero voxels. Goal: at most 10 s for the check of a 1 mm head (release build).
//
//   bench_server_extraction [--masks FOLDER] HEAD.nii[.gz][=BRAIN.nii[.gz]] ...
//
// Without heads it takes ch2 with ch2bet from Debian's mricron-data. --masks writes each new mask as NIfTI.

#include "brain_extraction.h"
#include "estimator.h"
#include "nifti_volume.h"
#include "platform.h"
#include "reference_extraction.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

using namespace server;
using Clock = std::chrono::steady_clock;

namespace {

// Measures two brain extractions on each head and prints one table row for each. For every head,
// main passes a closure per method to measured, which on non-Windows systems forks, runs the
// closure in the child and sends the resulting Run back as raw bytes through a pipe. The parent
// then lets summarise add the figures that need not be timed, prints both rows and, if asked,
// writes the new method's mask. A head that cannot be loaded, or a check over the time limit at
// about 1 mm, turns the exit status to 1.
struct Run {
    // These first four doubles cross the pipe as one block of sizeof(double) * 4 bytes starting at
    // seconds, so they must stay adjacent and in this order; a field inserted among them must also
    // change the writing and reading in measured.
    double seconds = 0;
    double cpuSeconds = 0;
    double peakMb = 0;
    double bpf = 0; // 0: measured on the mask without a bias field
    std::string outcome;
    std::vector<std::uint8_t> mask;
    // Not sent through the pipe: summarise fills it in the parent from the mask.
    double brainCm3 = 0;
};

// User plus system time of this process so far, in seconds; callers take the difference of two
// readings. On Windows it is a constant 0, so the column shows 0 there.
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

// Runs work in a child process so that each method's peak memory is its own (Linux); elsewhere in this one.
Run measured(const std::function<Run()> &work)
{
#ifdef _WIN32
    const auto start = Clock::now();
    const double cpu = cpuSeconds();
    Run run = work();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = cpuSeconds() - cpu;
    return run;
#else
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        // Each side closes the end it does not use. The parent's read loop ends only when no write
        // end is left open, its own copy included.
        close(pipeEnds[0]);
        const auto start = Clock::now();
        const double cpu = cpuSeconds();
        Run run = work();
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.cpuSeconds = cpuSeconds() - cpu;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // Linux gives ru_maxrss in KiB, so 2,048,000 becomes 2000 MB.
        run.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
        std::string bytes;
        const auto put = [&](const void *data, std::size_t size) {
            bytes.append(static_cast<const char *>(data), size);
        };
        // The two variable-length fields are each preceded by their size. Both sides are the same
        // program image, so raw doubles and size_t values need no conversion.
        const std::size_t outcomeSize = run.outcome.size();
        const std::size_t maskSize = run.mask.size();
        put(&run.seconds, sizeof(double) * 4);
        put(&outcomeSize, sizeof outcomeSize);
        put(run.outcome.data(), outcomeSize);
        put(&maskSize, sizeof maskSize);
        put(run.mask.data(), maskSize);
        // A write to a pipe may take only part of the bytes, so the loop goes on from where the
        // last one stopped.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t written = write(pipeEnds[1], bytes.data() + done, bytes.size() - done);
            if (written <= 0)
                _exit(1);
            done += static_cast<std::size_t>(written);
        }
        // _exit skips the flushing of stdio buffers copied from the parent by fork; a normal exit
        // could print pending table rows twice.
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string bytes;
    char buffer[1 << 16];
    // Read to the end before waitpid: a mask of millions of bytes does not fit in the pipe, so a
    // parent that waited first would leave the child blocked in write and both would hang.
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    Run run;
    std::size_t at = 0;
    const auto get = [&](void *data, std::size_t size) {
        if (at + size <= bytes.size())
            std::memcpy(data, bytes.data() + at, size);
        // The position advances even when the bytes are too few, so after a truncated message the
        // later fields are skipped too and keep their defaults.
        at += size;
    };
    get(&run.seconds, sizeof(double) * 4);
    std::size_t size = 0;
    get(&size, sizeof size);
    if (at + size <= bytes.size())
        run.outcome.assign(bytes.data() + at, size);
    at += size;
    get(&size, sizeof size);
    if (at + size <= bytes.size())
        run.mask.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    // Replaces any outcome received, so a crashed or killed child shows in the table instead of
    // looking like a result.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        run.outcome = "the measuring process failed";
    return run;
#endif
}

// Runs in the parent after the measurement, so its segmentation adds nothing to the time or memory
// shown. An empty mask leaves the Run as it came.
void summarise(Run &run, const Volume &volume)
{
    if (run.mask.empty())
        return;
    // Spacing in mm gives mm³, and 1000 mm³ are 1 cm³: at 1 x 1 x 1 mm, 1,400,000 voxels make 1400
    // cm³.
    const double voxelCm3 = volume.spacing[0] * volume.spacing[1] * volume.spacing[2] / 1000.0;
    std::int64_t inside = 0;
    for (const std::uint8_t value : run.mask)
        inside += value != 0;
    run.brainCm3 = static_cast<double>(inside) * voxelCm3;
    // Only the old method normally gets here with 0; the new one brings the fraction from the
    // segmentation that findBrain made.
    if (run.bpf == 0)
        run.bpf = segment(maskedVolume(volume, run.mask)).parenchymalFraction();
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> arguments = commandLineArguments(argc, argv);
    std::filesystem::path masks;
    if (arguments.size() >= 2 && arguments[0] == "--masks") {
        masks = pathFromUtf8(arguments[1]);
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (arguments.empty())
        arguments.push_back("/usr/share/mricron/templates/ch2.nii.gz=/usr/share/mricron/templates/ch2bet.nii.gz");

    std::printf("command: bench_server_extraction");
    for (const std::string &argument : arguments)
        std::printf(" %s", argument.c_str());
    std::printf("\n\n%-28s %-9s %8s %8s %8s %9s %6s %6s %6s  %s\n", "head", "method", "time s", "cpu s", "peak MB",
                "brain cm3", "BPF", "age", "Dice", "outcome");
    bool goalMet = true;
    for (const std::string &argument : arguments) {
        // Without '=', equals is npos and substr(0, npos) keeps the whole argument as the head.
        const std::size_t equals = argument.find('=');
        const std::filesystem::path head = pathFromUtf8(argument.substr(0, equals));
        const std::filesystem::path brainFile =
            equals == std::string::npos ? std::filesystem::path() : pathFromUtf8(argument.substr(equals + 1));
        Volume volume;
        try {
            volume = loadVolume(head);
        } catch (const VolumeError &error) {
            std::printf("%s: %s\n", utf8Path(head).c_str(), error.what());
            goalMet = false;
            continue;
        }
        std::vector<std::uint8_t> truth;
        if (!brainFile.empty()) {
            const Volume brain = loadVolume(brainFile);
            // On differing dimensions truth stays empty and the Dice column shows "-".
            if (brain.dims == volume.dims) {
                truth.resize(brain.values.size());
                for (std::size_t n = 0; n < truth.size(); ++n)
                    truth[n] = brain.values[n] != 0;
            }
        }
        Run before = measured([&] {
            Run run;
            try {
                run.mask = reference::extractBrainBySurface(volume);
                run.outcome = "extracted";
            } catch (const VolumeError &error) {
                run.outcome = std::string("refused: ") + error.what();
            }
            return run;
        });
        Run after = measured([&] {
            Run run;
            // Declared outside the try so that the registration figures can be appended to a
            // refusal as well.
            FoundBrain found;
            try {
                Brain brain = findBrain(volume, &found);
                run.mask = std::move(brain.mask);
                run.bpf = brain.segmentation.parenchymalFraction();
                // An empty mask without an exception is a valid answer here: the row still has its
                // fraction, but volume and age print as 0 and Dice as "-".
                run.outcome = run.mask.empty() ? "taken as the brain alone" : "extracted";
            } catch (const VolumeError &error) {
                run.outcome = std::string("refused: ") + error.what();
            }
            char text[160];
            std::snprintf(text, sizeof text, " [similarity %.3f, T1 correlation %.3f, scale %.3f]",
                          found.registration.similarity, found.brainCorrelation, found.registration.volumeScale);
            run.outcome += text;
            return run;
        });
        const std::string name = utf8Path(head.filename());
        for (Run *run : {&before, &after}) {
            summarise(*run, volume);
            std::printf(
                "%-28s %-9s %8.2f %8.2f %8.0f %9.0f %6.3f %6.1f %6s  %s\n", name.substr(0, 28).c_str(),
                run == &before ? "before" : "after", run->seconds, run->cpuSeconds, run->peakMb, run->brainCm3,
                run->bpf, run->mask.empty() ? 0.0 : brainAgeFor(run->bpf),
                truth.empty() || run->mask.empty() ? "-" : std::to_string(dice(run->mask, truth)).substr(0, 6).c_str(),
                run->outcome.c_str());
        }
        // The edge of a cube with the voxel's volume decides whether the time goal applies: 0.8 x
        // 1 x 1.2 mm gives about 0.99 and counts, 1 x 1 x 2 mm gives about 1.26 and does not.
        const double voxelEdge = std::cbrt(volume.spacing[0] * volume.spacing[1] * volume.spacing[2]);
        if (voxelEdge >= 0.8 && voxelEdge <= 1.2 && after.seconds > 10)
            goalMet = false;
        if (!masks.empty() && !after.mask.empty()) {
            VolumeFile file;
            file.dims = volume.dims;
            file.spacing = volume.spacing;
            file.affine = volume.affine;
            // NIfTI's code for unsigned 8-bit voxels, enough for a mask.
            file.datatype = 2;
            std::vector<double> values(after.mask.begin(), after.mask.end());
            // The name is cut at its first dot: ch2.nii.gz becomes ch2_mask.nii.gz.
            writeVolume(masks / (name.substr(0, name.find('.')) + "_mask.nii.gz"), file, values);
        }
    }
    std::printf("\ngoal: the check of a 1 mm head within 10 s: %s\n", goalMet ? "met" : "NOT met");
    return goalMet ? 0 : 1;
}
