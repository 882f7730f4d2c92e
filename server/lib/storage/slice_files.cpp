/*
 * Writes a record's slices to disk, reads them back as a JSON answer, and puts off the removal of
 * folders still in use. writeSlices() fills a folder, and readSliceIndex() later returns the
 * counts that a SliceAnswerWriter walks through view by view. The writer can carry a hold from
 * SliceFolderReaders, which keeps retire() from deleting the folder under it.
 */
#include "slice_files.h"

#include "platform.h"
#include "private_files.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace server {

namespace fs = std::filesystem;

namespace {
constexpr const char *kIndexName = "index.txt";
} // namespace

std::string readWhole(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + utf8Path(path.filename()));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// Writer and reader both get their names here, so they cannot drift apart. view is not checked and
// must be a valid index into kViewKeys.
fs::path sliceFile(const fs::path &folder, std::size_t view, int index)
{
    return folder / (std::string(kViewKeys[view]) + "_" + std::to_string(index) + ".png");
}

SliceCounts writeSlices(const Slicer &slicer, const fs::path &folder, int threads)
{
    fs::remove_all(folder);
    makePrivateFolder(folder);
    SliceCounts counts{};
    struct Job {
        std::size_t view;
        int index;
    };
    // A job per slice of the three planes: the grey slice and its heat-map (view + 3) come from one read of the
    // volume.
    std::vector<Job> jobs;
    for (std::size_t v = 0; v < kViews.size(); ++v)
        counts[v] = slicer.sliceCount(kViews[v]);
    // Only the counts of the first three views make jobs, so a heat-map view must have as many
    // slices as its plane, or the index would promise files nobody wrote.
    for (std::size_t v = 0; v < 3; ++v)
        for (int n = 0; n < counts[v]; ++n)
            jobs.push_back({v, n});

    std::atomic<std::size_t> nextJob{0};
    std::atomic<bool> failed{false};
    std::mutex firstErrorMutex;
    std::exception_ptr firstError;
    auto work = [&] {
        try {
            // nextJob++ hands each job to one worker. After a failure the others finish their
            // current slice and stop.
            for (std::size_t at = nextJob++; at < jobs.size() && !failed; at = nextJob++) {
                const Job &job = jobs[at];
                const auto [grey, heat] = slicer.renderWithHeatMap(kViews[job.view], job.index);
                writePrivateFile(sliceFile(folder, job.view, job.index), encodePng(grey));
                writePrivateFile(sliceFile(folder, job.view + 3, job.index), encodePng(heat));
            }
        } catch (...) {
            std::lock_guard lock(firstErrorMutex);
            if (!firstError)
                firstError = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::thread> pool;
    // The calling thread works too: for 4 threads 3 are started here, and for 1 or less it does
    // everything alone.
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    // Joined before any rethrow, as the workers use this function's locals by reference.
    for (std::thread &thread : pool)
        thread.join();
    if (firstError)
        std::rethrow_exception(firstError);

    std::string index;
    for (const int count : counts)
        index += std::to_string(count) + '\n';
    writePrivateFile(folder / kIndexName, index);
    return counts;
}

std::optional<SliceCounts> readSliceIndex(const fs::path &folder)
{
    std::ifstream in(folder / kIndexName);
    if (!in)
        return std::nullopt;
    SliceCounts counts{};
    for (int &count : counts) {
        // A short, garbled or negative index is treated like a missing one.
        if (!(in >> count) || count < 0)
            return std::nullopt;
    }
    return counts;
}

SliceAnswerWriter::SliceAnswerWriter(fs::path folder, SliceCounts counts, std::shared_ptr<const void> hold)
    : m_folder(std::move(folder))
    , m_counts(counts)
    , m_hold(std::move(hold))
{
}

// With 2 axial slices the first call answers the key and image 0, the second image 1 and the
// closing bracket. A view without slices is a single piece, its key and an empty list. After the
// last view comes the closing brace, then nothing.
std::optional<std::string> SliceAnswerWriter::next()
{
    if (m_done)
        return std::nullopt;
    if (m_view == kViews.size()) {
        m_done = true;
        return std::string("}");
    }
    std::string piece;
    if (m_image < 0) {
        piece = std::string(m_view == 0 ? "{\"" : ",\"") + kViewKeys[m_view] + "\":[";
        m_image = 0;
    }
    if (m_image < m_counts[m_view]) {
        const std::string png = readWhole(sliceFile(m_folder, m_view, m_image));
        piece += m_image == 0 ? "\"" : ",\"";
        piece += toBase64(png);
        piece += '"';
        ++m_image;
    }
    if (m_image >= m_counts[m_view]) {
        piece += ']';
        ++m_view;
        m_image = -1;
    }
    return piece;
}

SliceFolderReaders::SliceFolderReaders() : m_state(std::make_shared<State>()) {}

// The pointer is null and serves only for its deleter, which shared_ptr runs even then. Each call
// adds one reader, and copies of the result share it.
std::shared_ptr<const void> SliceFolderReaders::hold(const fs::path &folder)
{
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->readers[folder];
    }
    // The deleter is the reader's end: the last one out removes a retired folder.
    return std::shared_ptr<const void>(nullptr, [state = m_state, folder](const void *) {
        bool remove = false;
        {
            std::lock_guard lock(state->mutex);
            const auto found = state->readers.find(folder);
            if (found != state->readers.end() && --found->second == 0) {
                state->readers.erase(found);
                remove = state->retired.erase(folder) > 0;
            }
        }
        // Done outside the lock, so a slow removal does not hold up other readers; the error code
        // form reports failures without throwing, as a deleter must not throw.
        if (remove) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    });
}

void SliceFolderReaders::retire(const fs::path &folder)
{
    {
        std::lock_guard lock(m_state->mutex);
        // Paths are compared as written, not looked up on disk, so folder must be spelt as it was
        // for hold().
        if (m_state->readers.count(folder)) {
            m_state->retired.insert(folder);
            return;
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

} // namespace server
