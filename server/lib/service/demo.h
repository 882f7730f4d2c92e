#pragma once

// Demo data for a first start: one manager and three members with records, built from the sample brain volume
// when one is given and present, else from the built-in template head.

#include "service.h"

#include <filesystem>
#include <functional>
#include <vector>

namespace server {

struct DemoMember {
    const char *id;
    const char *name;
    const char *sex;
    const char *birthdate;
    struct Scan {
        const char *date;
        int mmse; // -1: no score
    };
    std::vector<Scan> scans;
};

inline constexpr const char *kDemoManagerId = "doctor";
inline constexpr const char *kDemoManagerPassword = "demo-doctor";
std::vector<DemoMember> demoMembers();

// Seeds the demo data when the store has no manager yet; answers whether it did. `stopRequested`, when given,
// is asked between records: once it answers true the seeding ends where it is (the data it made stays).
bool seedDemo(Service &service, const std::filesystem::path &sampleVolume,
              const std::function<bool()> &stopRequested = {});

// The server's built-in template head (a real T1 head with skull, 2 mm voxels) as a gzipped NIfTI-1 file: the
// demo's volume where no sample volume is given.
void writeDemoVolume(const std::filesystem::path &path);

// A plain picture for a demo account (no text in it).
std::string avatarPng(unsigned rgb);

} // namespace server
