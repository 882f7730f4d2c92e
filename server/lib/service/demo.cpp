/*
 * Gives an empty store one manager and a few members with records. The seeding goes through
 * Service: keep a photo, add the member, add a record, estimate it, then give it slices. Pictures
 * are drawn in memory, and the volume is the given sample or a head written to a temporary file.
 * The manager comes first, since member rows carry the manager's id.
 */
#include "demo.h"

#include "head_registration.h"
#include "passwords.h"
#include "raster.h"

#include <array>
#include <cmath>

namespace server {

namespace fs = std::filesystem;

// Dates must be eight digits, since addRecord computes ages from them as text. A scan dated before
// the birth date or after today would make it throw and end the seeding.
std::vector<DemoMember> demoMembers()
{
    return {
        {"A123456789", "王大明", "男", "19520314", {{"20220510", 28}, {"20240612", 25}}},
        {"B223456789", "陳美玲", "女", "19600822", {{"20230301", 22}, {"20241015", -1}}},
        {"C123456780", "張志豪", "男", "19751105", {{"20240105", 29}}},
    };
}

std::string avatarPng(unsigned rgb)
{
    // A head and shoulders in the colour on a background of it at 40 %, their edges smoothed by 8 x 8 samples a
    // pixel.
    const std::array<int, 3> colour{static_cast<int>((rgb >> 16) & 0xff), static_cast<int>((rgb >> 8) & 0xff),
                                    static_cast<int>(rgb & 0xff)};
    // Coordinates are in pixels of the 128 x 128 image. The head spans y 22 to 74. The shoulders
    // are centred on the bottom edge, so only their upper half, from y 88 down, is seen.
    const auto inside = [](double x, double y) {
        const auto inEllipse = [x, y](double cx, double cy, double rx, double ry) {
            const double dx = (x - cx) / rx;
            const double dy = (y - cy) / ry;
            return dx * dx + dy * dy <= 1;
        };
        return inEllipse(64, 48, 26, 26) || inEllipse(64, 128, 48, 40);
    };
    constexpr int kSamples = 8;
    Raster image(128, 128, 3);
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t *line = image.row(y);
        for (int x = 0; x < image.width; ++x) {
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx)
                    covered += inside(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples);
            const double share = static_cast<double>(covered) / (kSamples * kSamples);
            for (std::size_t c = 0; c < 3; ++c) {
                // For a channel of 136 the background is 54.4: a pixel with no sample inside gets
                // 54, one half covered 54.4 + 81.6 * 0.5 = 95.2, so 95, and a full one 136.
                const double background = colour[c] * 0.4;
                line[3 * x + static_cast<int>(c)] =
                    static_cast<std::uint8_t>(std::lround(background + (colour[c] - background) * share));
            }
        }
    }
    return encodePng(image);
}

void writeDemoVolume(const fs::path &path)
{
    const TemplateHead &head = templateHead();
    VolumeFile header;
    header.dims = head.dims;
    header.spacing = {2, 2, 2};
    header.affine = head.affine;
    header.datatype = 2; // uint8
    writeVolume(path, header, std::vector<double>(head.head.begin(), head.head.end()));
}

bool seedDemo(Service &service, const fs::path &sampleVolume, const std::function<bool()> &stopRequested)
{
    Store &store = service.store();
    if (store.hasManagers())
        return false;

    fs::path volume = sampleVolume;
    // Not taken from incomingPath(), whose names end in .part: the compression follows from the
    // file name.
    const fs::path builtIn = service.config().dataDir / "incoming" / (randomName() + ".nii.gz");
    if (volume.empty() || !fs::exists(volume)) {
        writeDemoVolume(builtIn);
        volume = builtIn;
    }

    ManagerRow manager;
    manager.id = kDemoManagerId;
    manager.name = "林醫師";
    manager.department = "神經內科";
    const auto [managerPhoto, managerType] = service.keepPhoto(avatarPng(0x88B2AC));
    manager.photoFile = managerPhoto;
    manager.photoType = managerType;
    store.addManager(manager, hashPassword(kDemoManagerPassword));

    const unsigned colours[] = {0xE0A060, 0x70A0E0, 0xB080D0};
    std::size_t colour = 0;
    std::optional<std::pair<std::string, int>> sliced;
    for (const DemoMember &demo : demoMembers()) {
        MemberRow member;
        member.id = demo.id;
        member.managerId = manager.id;
        member.name = demo.name;
        member.sex = demo.sex;
        member.birthdate = demo.birthdate;
        const auto [photo, type] = service.keepPhoto(avatarPng(colours[colour++ % 3]));
        member.photoFile = photo;
        member.photoType = type;
        service.addMember(member);
        for (const DemoMember::Scan &scan : demo.scans) {
            if (stopRequested && stopRequested())
                break;
            // addRecord moves or deletes the file it is given, so each record gets its own copy
            // and the volume stays for the next.
            const fs::path copy = service.incomingPath();
            fs::copy_file(volume, copy);
            const std::optional<int> mmse = scan.mmse >= 0 ? std::optional<int>(scan.mmse) : std::nullopt;
            const int number = service.addRecord(member.id, copy, scan.date, mmse);
            // Estimated for each record even though the volume is shared, because the risk also
            // depends on the record's age and score.
            service.estimate(member.id, number);
            // Every demo record holds the same volume: slice it once and copy the slices.
            if (sliced) {
                service.copySlices(sliced->first, sliced->second, member.id, number);
            } else {
                service.slice(member.id, number);
                sliced = std::make_pair(member.id, number);
            }
        }
    }
    // Only the built-in file is removed, never the caller's sample. Where it was not written,
    // removing it does nothing.
    std::error_code ignored;
    fs::remove(builtIn, ignored);
    return true;
}

} // namespace server
