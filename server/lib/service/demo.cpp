#include "demo.h"

#include "passwords.h"
#include "raster.h"

#include <array>
#include <cmath>

namespace server {

namespace fs = std::filesystem;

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
                const double background = colour[c] * 0.4;
                line[3 * x + static_cast<int>(c)] =
                    static_cast<std::uint8_t>(std::lround(background + (colour[c] - background) * share));
            }
        }
    }
    return encodePng(image);
}

void writePhantom(const fs::path &path)
{
    VolumeFile header;
    header.dims = {91, 109, 91};
    header.spacing = {2, 2, 2};
    header.affine = {{{-2, 0, 0, 90}, {0, 2, 0, -126}, {0, 0, 2, -72}}};
    header.datatype = 4; // int16
    std::vector<double> values(static_cast<std::size_t>(91 * 109 * 91), 0.0);
    std::size_t n = 0;
    for (int k = 0; k < 91; ++k) {
        for (int j = 0; j < 109; ++j) {
            for (int i = 0; i < 91; ++i, ++n) {
                const double x = (i - 45) / 36.0;
                const double y = (j - 56) / 46.0;
                const double z = (k - 42) / 34.0;
                const double r = std::sqrt(x * x + y * y + z * z);
                const double ventricle = std::min(std::hypot((i - 39) / 4.0, (j - 58) / 12.0, (k - 46) / 6.0),
                                                  std::hypot((i - 51) / 4.0, (j - 58) / 12.0, (k - 46) / 6.0));
                // A fixed ripple stands in for noise, so the phantom is the same on every machine.
                const double ripple = 6 * std::sin(i * 1.7 + j * 0.9) * std::cos(k * 1.3 + i * 0.4);
                double value = 0;
                if (r < 0.62 && ventricle >= 1)
                    value = 300;
                else if (r < 0.62)
                    value = 110;
                else if (r < 0.93)
                    value = 200;
                else if (r < 1.0)
                    value = 110;
                values[n] = value > 0 ? value + ripple : 0;
            }
        }
    }
    writeVolume(path, header, values);
}

bool seedDemo(Service &service, const fs::path &sampleVolume, const std::function<bool()> &stopRequested)
{
    Store &store = service.store();
    if (store.hasManagers())
        return false;

    fs::path volume = sampleVolume;
    const fs::path phantom = service.config().dataDir / "incoming" / (randomName() + ".nii.gz");
    if (volume.empty() || !fs::exists(volume)) {
        writePhantom(phantom);
        volume = phantom;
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
            const fs::path copy = service.incomingPath();
            fs::copy_file(volume, copy);
            const std::optional<int> mmse = scan.mmse >= 0 ? std::optional<int>(scan.mmse) : std::nullopt;
            const int number = service.addRecord(member.id, copy, scan.date, mmse);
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
    std::error_code ignored;
    fs::remove(phantom, ignored);
    return true;
}

} // namespace server
