#pragma once

// The stored slices of a record: one PNG file per slice in the record's folder, and a small index written last,
// so a folder without its index is an unfinished one. The answer of the slice download is produced from them
// piece by piece, never as one string.

#include "slicer.h"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace server {

using SliceCounts = std::array<int, 6>; // per view, in the order of kViews

// Renders and writes every slice of every view into folder (made afresh, private to the owner), on `threads`
// threads. A file that cannot be written throws StorageError (see private_files.h).
SliceCounts writeSlices(const Slicer &slicer, const std::filesystem::path &folder, int threads);

// The counts of a finished folder, or nothing.
std::optional<SliceCounts> readSliceIndex(const std::filesystem::path &folder);

std::filesystem::path sliceFile(const std::filesystem::path &folder, std::size_t view, int index);
// A whole file's bytes; throws std::runtime_error when it cannot be read.
std::string readWhole(const std::filesystem::path &path);

// Produces the JSON answer {"axial": [...], ..., "gradCAM_sagittal": [...]} (the six keys in the order of kViews,
// each image as standard Base64) one piece at a time: each call to next() answers the following piece, or
// nothing once the answer is complete. A file that cannot be read throws std::runtime_error.
class SliceAnswerWriter final {
public:
    // hold is kept until the writer ends (see SliceFolderReaders).
    SliceAnswerWriter(std::filesystem::path folder, SliceCounts counts, std::shared_ptr<const void> hold = {});
    std::optional<std::string> next();

private:
    std::filesystem::path m_folder;
    SliceCounts m_counts;
    std::shared_ptr<const void> m_hold;
    std::size_t m_view = 0;
    int m_image = -1; // -1: the key of m_view comes next
    bool m_done = false;
};

// The slice folders being read. A slicing that replaces a record's folder retires the old one: it is removed at
// once when nobody reads it, else when its last reader ends, so a download never loses its files midway.
class SliceFolderReaders final {
public:
    SliceFolderReaders();
    // A hold on folder: while a copy of it lives, retire() leaves the folder in place.
    std::shared_ptr<const void> hold(const std::filesystem::path &folder);
    // Removes folder now, or when its last hold ends.
    void retire(const std::filesystem::path &folder);

private:
    struct State {
        std::mutex mutex;
        std::map<std::filesystem::path, int> readers;
        std::set<std::filesystem::path> retired;
    };
    std::shared_ptr<State> m_state; // shared with the holds, which may outlive this object
};

// A record's finished slices as the download reads them.
struct StoredSlices {
    std::filesystem::path folder;
    SliceCounts counts{};
    std::shared_ptr<const void> hold; // keeps the folder until the answer is written
};

} // namespace server
