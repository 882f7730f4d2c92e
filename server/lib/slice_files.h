#pragma once

// The stored slices of a record: one PNG file per slice in the record's folder, and a small index written last,
// so a folder without its index is an unfinished one. The answer of the slice download is produced from them
// piece by piece, never as one string.

#include "slicer.h"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace server {

using SliceCounts = std::array<int, 6>; // per view, in the order of kViews

// Renders and writes every slice of every view into folder (made afresh), on `threads` threads.
SliceCounts writeSlices(const Slicer &slicer, const std::filesystem::path &folder, int threads);

// The counts of a finished folder, or nothing.
std::optional<SliceCounts> readSliceIndex(const std::filesystem::path &folder);

std::filesystem::path sliceFile(const std::filesystem::path &folder, std::size_t view, int index);

QByteArray encodePng(const QImage &image);

// Produces the JSON answer {"axial": [...], ..., "gradCAM_sagittal": [...]} (the six keys in the order of kViews,
// each image as standard Base64) one piece at a time: each call to next() answers the following piece, or
// nothing once the answer is complete. A file that cannot be read throws std::runtime_error.
class SliceAnswerWriter final {
public:
    SliceAnswerWriter(std::filesystem::path folder, SliceCounts counts);
    std::optional<std::string> next();

private:
    std::filesystem::path m_folder;
    SliceCounts m_counts;
    std::size_t m_view = 0;
    int m_image = -1; // -1: the key of m_view comes next
    bool m_done = false;
};

} // namespace server
