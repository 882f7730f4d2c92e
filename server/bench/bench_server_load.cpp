// Starts the real server (demo data in a fresh folder) and measures, against it:
//  1. a 1 GiB upload streamed as a multipart form: the server's memory growth (goal < 16 MB) and throughput,
//     with the same bytes written straight to a file in the same folder as reference;
//  2. 20 clients at once, each signing in once and then asking for its member list and record lists for 10 s:
//     errors (goal: none) and latency percentiles, with one client alone as reference.
//
//   bench_server_load [server binary]

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A /proc/<pid>/status field in kB.
long statusKb(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size() + 1));
    }
    return -1;
}

struct Server {
    pid_t pid = -1;
    int port = 0;
};

Server startServer(const std::string &binary, const fs::path &dataDir)
{
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe");
    const std::string sample = std::string(MIRANDOLEN_SHARED_DATA) + "/mni152_t1_1mm_brain.nii.gz";
    Server server;
    server.pid = fork();
    if (server.pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl(binary.c_str(), binary.c_str(), "--port", "0", "--demo", "--demo-volume", sample.c_str(), "--data-dir",
              dataDir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    const std::size_t colon = line.rfind(':');
    if (line.rfind("http://", 0) != 0 || colon == std::string::npos)
        throw std::runtime_error("the server printed no base URL");
    server.port = std::stoi(line.substr(colon + 1));
    return server;
}

std::string signIn(httplib::Client &client)
{
    const auto res = client.Post("/manager/Signin", R"({"id":"doctor","password":"demo-doctor"})", "application/json");
    if (!res || res->status != 200)
        throw std::runtime_error("sign-in failed");
    return json::parse(res->body).at("manager_token").get<std::string>();
}

void uploadBenchmark(const Server &server, const fs::path &folder)
{
    constexpr std::size_t kFileBytes = std::size_t{1} << 30;
    constexpr std::size_t kChunk = 64 * 1024;
    httplib::Client client("127.0.0.1", server.port);
    client.set_read_timeout(600);
    client.set_write_timeout(600);
    const std::string token = signIn(client);
    const std::string boundary = "benchBoundary7MA4YWxkTrZu0gW";
    const auto field = [&](const char *name, const std::string &value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::string head = field("managerToken", token) + field("member_id", "A123456789") +
                             field("date", "20240101") + "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"image_file\"; filename=\"big.nii\"\r\n"
                             "Content-Type: application/gzip\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const std::size_t total = head.size() + kFileBytes + tail.size();
    const std::string zeros(kChunk, '\0');

    const long rssBefore = statusKb(server.pid, "VmRSS:");
    std::atomic<bool> running{true};
    std::atomic<long> rssPeak{rssBefore};
    std::thread sampler([&] {
        while (running) {
            rssPeak = std::max(rssPeak.load(), statusKb(server.pid, "VmRSS:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = Clock::now();
    const auto res = client.Post(
        "/ai/upload/Record", total,
        [&](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
            if (offset < head.size())
                return sink.write(head.data() + offset, std::min(length, head.size() - offset));
            if (offset < head.size() + kFileBytes)
                return sink.write(zeros.data(), std::min({length, kChunk, head.size() + kFileBytes - offset}));
            const std::size_t at = offset - head.size() - kFileBytes;
            return sink.write(tail.data() + at, std::min(length, tail.size() - at));
        },
        "multipart/form-data; boundary=" + boundary);
    const double seconds = secondsSince(start);
    running = false;
    sampler.join();

    // Reference: the same number of bytes written to a file beside the server's data, 64 KiB at a time.
    const auto referenceStart = Clock::now();
    {
        std::ofstream out(folder / "reference.bin", std::ios::binary);
        for (std::size_t written = 0; written < kFileBytes; written += kChunk)
            out.write(zeros.data(), kChunk);
    }
    const double reference = secondsSince(referenceStart);
    fs::remove(folder / "reference.bin");

    std::printf("1 GiB upload: answered %d (zeros are refused once received, and nothing is kept) in %.2f s, "
                "%.0f MB/s\n",
                res ? res->status : -1, seconds, 1024.0 / seconds);
    std::printf("  server memory growth during the upload: %.1f MB (RSS %.1f -> peak %.1f MB) - goal < 16 MB\n",
                (rssPeak - rssBefore) / 1024.0, rssBefore / 1024.0, rssPeak / 1024.0);
    std::printf("  reference: the same bytes written to a file %.2f s; ratio upload/reference %.2f\n", reference,
                seconds / reference);
}

struct Latencies {
    std::vector<double> ms;
    int errors = 0;
};

Latencies clients(const Server &server, int count, double seconds)
{
    Latencies all;
    std::mutex mutex;
    std::vector<std::thread> threads;
    const char *members[] = {"A123456789", "B223456789", "C123456780"};
    for (int c = 0; c < count; ++c) {
        threads.emplace_back([&] {
            Latencies mine;
            httplib::Client client("127.0.0.1", server.port);
            std::string token;
            try {
                token = signIn(client);
            } catch (...) {
                ++mine.errors;
            }
            const std::string body = json{{"token", token}}.dump();
            const auto start = Clock::now();
            while (secondsSince(start) < seconds) {
                std::vector<std::string> paths{"/manager/MemberList"};
                for (const char *member : members)
                    paths.push_back(std::string("/member/RecordsList?member_id=") + member);
                for (const std::string &path : paths) {
                    const auto before = Clock::now();
                    const auto res = client.Post(path.c_str(), body, "application/json");
                    mine.ms.push_back(secondsSince(before) * 1000);
                    mine.errors += !res || res->status != 200;
                }
            }
            std::lock_guard lock(mutex);
            all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
            all.errors += mine.errors;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    std::sort(all.ms.begin(), all.ms.end());
    return all;
}

double percentile(const std::vector<double> &sorted, double p)
{
    return sorted.empty() ? 0 : sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

} // namespace

int main(int argc, char **argv)
{
    const std::string binary = argc > 1 ? argv[1] : MIRANDOLEN_SERVER_PATH;
    char folderTemplate[] = "/tmp/bench_server_load.XXXXXX";
    const fs::path folder = mkdtemp(folderTemplate);
    const auto seedStart = Clock::now();
    const Server server = startServer(binary, folder / "data");
    std::printf("command: bench_server_load %s\nserver pid %d on port %d, demo data seeded in %.1f s\n", binary.c_str(),
                server.pid, server.port, secondsSince(seedStart));
    int status = 0;
    try {
        uploadBenchmark(server, folder);
        const Latencies alone = clients(server, 1, 3);
        const Latencies crowd = clients(server, 20, 10);
        std::printf("20 clients for 10 s: %zu requests, %d errors (goal: none), %.0f requests/s\n", crowd.ms.size(),
                    crowd.errors, static_cast<double>(crowd.ms.size()) / 10.0);
        std::printf("  latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(crowd.ms, 0.5),
                    percentile(crowd.ms, 0.99), crowd.ms.empty() ? 0 : crowd.ms.back());
        std::printf("  reference: one client alone p50 %.2f ms, p99 %.2f ms; ratio of p99 %.1f\n",
                    percentile(alone.ms, 0.5), percentile(alone.ms, 0.99),
                    percentile(crowd.ms, 0.99) / std::max(percentile(alone.ms, 0.99), 1e-6));
        status = crowd.errors == 0 ? 0 : 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_server_load: %s\n", error.what());
        status = 1;
    }
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
    fs::remove_all(folder);
    return status;
}
