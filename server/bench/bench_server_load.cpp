// Starts the real server (demo data in a fresh folder) and measures, against it:
//  1. a 1 GiB upload streamed as a multipart form: the server's memory growth (goal < 16 MB) and throughput,
//     with the same bytes written straight to a file in the same folder as reference;
//  2. 20 clients at once, each signing in once and then asking for its member list and record lists for 10 s:
//     errors (goal: none) and latency percentiles, with one client alone as reference;
//  3. 4 managers at once, each registering a member, uploading the sample brain, asking for its estimate and
//     slicing it: failures (goal: none) and the longest wait of each step (goal < 10 s), with one manager alone
//     as reference; then the same with a head that still has its skull (ch2 from mricron-data, whose brain the
//     upload extracts);
//  4. attacks on the front door, each beside a normal client: six hostile 16 MiB bodies at once and a 1 GiB flood
//     of upload text fields (peak server memory, goal < 200 MB), 24 slow clients (the normal client's p99, goal
//     < 1 s), 30 uploads with slicing (memory after, goal < 200 MB), password guessing (guesses per second).
//
//  5. beside a normal client: six anonymous 1 GiB chunked bodies with a small Content-Length (peak memory, goal
//     < 200 MB; each refused within 1 s of its first 64 KiB), 2,000 idle connections from one address and from
//     many (the normal client answered within 1 s once the per-address cap is not what it meets, no descriptor
//     error in the server's log), 64 wrong passwords for one account at once (goal: at most 5 checked).
//
//   bench_server_load [server binary [scenario...]]

#include "test_http_client.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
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
    fs::path log; // the server's standard error
};

Server startServer(const std::string &binary, const fs::path &dataDir)
{
    const fs::path log = dataDir.parent_path() / "server.log";
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe");
    const std::string sample = std::string(MIRANDOLEN_SHARED_DATA) + "/mni152_t1_1mm_brain.nii.gz";
    Server server;
    server.pid = fork();
    if (server.pid == 0) {
        const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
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
    server.log = log;
    return server;
}

std::string signIn(testhttp::Client &client)
{
    const auto res = client.post("/manager/Signin", R"({"id":"doctor","password":"demo-doctor"})", "application/json");
    if (!res || res->status != 200)
        throw std::runtime_error("sign-in failed");
    return json::parse(res->body).at("manager_token").get<std::string>();
}

void uploadBenchmark(const Server &server, const fs::path &folder)
{
    constexpr std::size_t kFileBytes = std::size_t{1} << 30;
    constexpr std::size_t kChunk = 64 * 1024;
    testhttp::Client client("127.0.0.1", server.port);
    client.setTimeout(std::chrono::seconds(600));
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
    std::size_t offset = 0;
    const auto res = client.post(
        "/ai/upload/Record", total,
        [&](std::string &piece) {
            if (offset >= total)
                return false;
            if (offset < head.size())
                piece = head;
            else if (offset < head.size() + kFileBytes)
                piece.assign(zeros.data(), std::min(kChunk, head.size() + kFileBytes - offset));
            else
                piece = tail;
            offset += piece.size();
            return true;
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
            testhttp::Client client("127.0.0.1", server.port);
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
                    const auto res = client.post(path, body, "application/json");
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

// --- The front door under attack, each attack beside a normal client ---

// The peak of a process's resident memory while it lives.
class PeakSampler {
public:
    explicit PeakSampler(pid_t pid) : m_pid(pid), m_before(statusKb(pid, "VmRSS:")), m_peak(m_before)
    {
        m_thread = std::thread([this] {
            while (m_running) {
                m_peak = std::max(m_peak.load(), statusKb(m_pid, "VmRSS:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~PeakSampler() { stop(); }
    PeakSampler(const PeakSampler &) = delete;
    PeakSampler &operator=(const PeakSampler &) = delete;
    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    double beforeMb() const { return static_cast<double>(m_before) / 1024.0; }
    double peakMb() const { return static_cast<double>(m_peak.load()) / 1024.0; }

private:
    pid_t m_pid;
    long m_before;
    std::atomic<long> m_peak;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

// A TCP connection to the server from a chosen loopback address (each attacker can have its own); -1 on failure.
int connectFrom(int port, const std::string &from)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The status of the answer read from fd (until the server closes it or 60 s pass); -1 without one.
int answerStatus(int fd)
{
    std::string text;
    char buffer[4096];
    const auto start = Clock::now();
    while (secondsSince(start) < 60) {
        pollfd watched{fd, POLLIN, 0};
        if (poll(&watched, 1, 100) <= 0)
            continue;
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.find("\r\n\r\n") != std::string::npos)
            break;
    }
    return text.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(text.c_str() + 9) : -1;
}

void printNormal(const char *label, const Latencies &normal, double seconds)
{
    std::printf("  %s: %zu requests in %.0f s, %d errors, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", label,
                normal.ms.size(), seconds, normal.errors, percentile(normal.ms, 0.5), percentile(normal.ms, 0.99),
                normal.ms.empty() ? 0 : normal.ms.back());
}

// Six anonymous clients at once, each sending a body of `bodyBytes` of '[' to `path`, again and again, while a
// normal client signs in and reads its lists.
void hostileBodiesScenario(const Server &server, const char *path, std::size_t bodyBytes)
{
    constexpr int kAttackers = 6;
    constexpr double kSeconds = 8;
    std::atomic<bool> running{true};
    std::atomic<int> bodies{0};
    std::atomic<int> refused{0};
    PeakSampler sampler(server.pid);
    std::vector<std::thread> attackers;
    for (int n = 0; n < kAttackers; ++n) {
        attackers.emplace_back([&] {
            const std::string chunk(64 * 1024, '[');
            const std::string head = std::string("POST ") + path +
                                     " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " +
                                     std::to_string(bodyBytes) + "\r\n\r\n";
            while (running) {
                const int fd = connectFrom(server.port, "127.0.0.1");
                if (fd < 0)
                    continue;
                bool sent = sendAll(fd, head);
                for (std::size_t at = 0; sent && at < bodyBytes; at += chunk.size())
                    sent = sendAll(fd, std::string_view(chunk).substr(0, std::min(chunk.size(), bodyBytes - at)));
                const int status = answerStatus(fd);
                refused += status != 200; // a refusal, or a connection cut before the answer could be read
                ++bodies;
                close(fd);
            }
        });
    }
    const Latencies normal = clients(server, 1, kSeconds);
    running = false;
    for (std::thread &attacker : attackers)
        attacker.join();
    sampler.stop();
    std::printf("%d clients sending %.0f MiB bodies of '[' to %s, %.0f s: %d bodies sent, %d refused or cut off\n",
                kAttackers, static_cast<double>(bodyBytes) / (1 << 20), path, kSeconds, bodies.load(), refused.load());
    std::printf("  server RSS %.1f MB before, peak %.1f MB - goal < 200 MB\n", sampler.beforeMb(), sampler.peakMb());
    printNormal("normal client beside them", normal, kSeconds);
}

// One anonymous upload of 1 GiB made of distinct 4 KB text fields, while a normal client works.
void fieldFloodScenario(const Server &server)
{
    constexpr std::size_t kTotal = std::size_t{1} << 30;
    const std::string boundary = "floodBoundary0123456789";
    const std::string value(4000, 'x');
    const auto field = [&](std::size_t n) {
        char name[32];
        std::snprintf(name, sizeof(name), "f%012zu", n);
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::string tail = "--" + boundary + "--\r\n";
    const std::size_t pieces = (kTotal - tail.size()) / field(0).size();
    const std::size_t length = pieces * field(0).size() + tail.size();
    PeakSampler sampler(server.pid);
    int status = -1;
    double seconds = 0;
    std::atomic<bool> done{false};
    std::thread flooder([&] {
        const auto start = Clock::now();
        const int fd = connectFrom(server.port, "127.0.0.1");
        const std::string head = "POST /ai/upload/Record HTTP/1.1\r\nHost: localhost\r\n"
                                 "Content-Type: multipart/form-data; boundary=" +
                                 boundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        bool sent = fd >= 0 && sendAll(fd, head);
        std::string batch;
        for (std::size_t n = 0; sent && n < pieces; ++n) {
            batch += field(n);
            if (batch.size() >= 256 * 1024 || n + 1 == pieces) {
                sent = sendAll(fd, batch);
                batch.clear();
            }
        }
        sent = sent && sendAll(fd, tail);
        status = fd >= 0 ? answerStatus(fd) : -1;
        seconds = secondsSince(start);
        if (fd >= 0)
            close(fd);
        done = true;
    });
    Latencies normal;
    while (!done) {
        const Latencies round = clients(server, 1, 1);
        normal.ms.insert(normal.ms.end(), round.ms.begin(), round.ms.end());
        normal.errors += round.errors;
    }
    flooder.join();
    sampler.stop();
    std::sort(normal.ms.begin(), normal.ms.end());
    std::printf("field flood: one anonymous upload of %.2f GiB in %zu distinct text fields of 4 KB: answered %d in "
                "%.1f s\n",
                static_cast<double>(length) / (1 << 30), pieces, status, seconds);
    std::printf("  server RSS %.1f MB before, peak %.1f MB - goal < 200 MB\n", sampler.beforeMb(), sampler.peakMb());
    printNormal("normal client beside it", normal, seconds);
}

// 24 clients that send one header byte per second (and come back when cut off), each from its own address or all
// from the normal client's, while a normal client works.
void slowClientsScenario(const Server &server, bool ownAddresses)
{
    constexpr int kSlow = 24;
    constexpr double kSeconds = 12;
    std::atomic<bool> running{true};
    std::atomic<int> connected{0};
    std::atomic<int> cut{0};
    std::vector<std::thread> slow;
    for (int n = 0; n < kSlow; ++n) {
        slow.emplace_back([&, n] {
            const std::string from = ownAddresses ? "127.0.3." + std::to_string(n + 1) : "127.0.0.1";
            while (running) {
                const int fd = connectFrom(server.port, from);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                ++connected;
                bool open = sendAll(fd, "POST /member/Signin HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
                while (running && open) {
                    for (int tick = 0; tick < 10 && running; ++tick)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    pollfd watched{fd, POLLIN, 0};
                    open = poll(&watched, 1, 0) == 0 && sendAll(fd, "x");
                }
                cut += !open;
                --connected;
                close(fd);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int connectedAtStart = connected;
    const Latencies normal = clients(server, 1, kSeconds);
    running = false;
    for (std::thread &thread : slow)
        thread.join();
    std::printf("%d slow clients (one header byte per second, %s) for %.0f s: %d connected at the start, cut off "
                "%d times\n",
                kSlow, ownAddresses ? "each from its own address" : "all from the normal client's address", kSeconds,
                connectedAtStart, cut.load());
    printNormal("normal client beside them (goal p99 < 1 s)", normal, kSeconds);
}

// 30 uploads of the sample brain, each sliced, from three managers' clients at once; the server's memory after.
void uploadsWithSlicingScenario(const Server &server)
{
    constexpr int kClients = 3;
    constexpr int kEach = 10;
    std::ifstream in(std::string(MIRANDOLEN_SHARED_DATA) + "/mni152_t1_1mm_brain.nii.gz", std::ios::binary);
    const std::string brain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PeakSampler sampler(server.pid);
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&] {
            testhttp::Client client("127.0.0.1", server.port);
            client.setTimeout(std::chrono::seconds(600));
            const std::string token = signIn(client);
            for (int n = 0; n < kEach; ++n) {
                const auto created =
                    client.post("/ai/upload/Record",
                                testhttp::FormParts{{"managerToken", token, "", ""},
                                                    {"member_id", "A123456789", "", ""},
                                                    {"date", "20240101", "", ""},
                                                    {"MMSE_score", "28", "", ""},
                                                    {"image_file", brain, "brain.nii.gz", "application/gzip"}});
                if (!created || created->status != 200) {
                    if (errors++ < 3)
                        std::printf("  upload failed: %s\n",
                                    created ? (std::to_string(created->status) + " " + created->body).c_str()
                                            : created.error().c_str());
                    continue;
                }
                const int number = json::parse(created->body).at("record_count").get<int>();
                const std::string query = "?record_count=" + std::to_string(number);
                const auto sliced = client.post(("/ai/restore/A123456789" + query),
                                                "manager_token=" + token + "&record_count=" + std::to_string(number),
                                                "application/x-www-form-urlencoded");
                if ((!sliced || sliced->status != 200) && errors++ < 3)
                    std::printf("  slicing failed: %s\n",
                                sliced ? (std::to_string(sliced->status) + " " + sliced->body).c_str()
                                       : sliced.error().c_str());
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    const double seconds = secondsSince(start);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sampler.stop();
    std::printf("%d uploads of the sample brain, each sliced, from %d clients at once: %.1f s, %d errors\n",
                kClients * kEach, kClients, seconds, errors.load());
    std::printf("  server RSS %.1f MB before, peak %.1f MB, %.1f MB 2 s after - goal < 200 MB after\n",
                sampler.beforeMb(), sampler.peakMb(), statusKb(server.pid, "VmRSS:") / 1024.0);
}

// Password guessing against one member account from one address, four guesses at a time; as reference, the
// rate of password checks the server can do (right passwords, never throttled).
void guessingScenario(const Server &server)
{
    const auto hammer = [&](const char *from, const std::string &body, double seconds, std::atomic<int> &checked,
                            std::atomic<int> &throttled) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, from] {
                const auto start = Clock::now();
                while (secondsSince(start) < seconds) {
                    const int fd = connectFrom(server.port, from);
                    if (fd < 0)
                        continue;
                    const std::string request = "POST /member/Signin HTTP/1.1\r\nHost: localhost\r\nConnection: "
                                                "close\r\nContent-Type: application/json\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body;
                    const int status = sendAll(fd, request) ? answerStatus(fd) : -1;
                    close(fd);
                    checked += status == 200 || status == 401;
                    throttled += status == 429;
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
    };
    std::atomic<int> rightChecked{0};
    std::atomic<int> rightThrottled{0};
    hammer("127.0.0.201", R"({"id":"A123456789","password":"19520314"})", 5, rightChecked, rightThrottled);
    std::atomic<int> guessChecked{0};
    std::atomic<int> guessThrottled{0};
    hammer("127.0.0.202", R"({"id":"B223456789","password":"19000101"})", 10, guessChecked, guessThrottled);
    std::printf("password guessing, 4 at a time for 10 s against one member from one address: %d guesses checked "
                "(%.2f per second), %d answered 429\n",
                guessChecked.load(), guessChecked / 10.0, guessThrottled.load());
    std::printf("  reference: right passwords, never throttled: %.1f checks per second; before the throttle the "
                "issue measured 17.5 guesses per second\n",
                rightChecked / 5.0);
}

// Six anonymous clients at once, each sending 1 GiB as a chunked body beside a small Content-Length to the
// sign-in, again and again, while a normal client works: how long each waits for its refusal after its first
// 64 KiB, and the server's peak memory.
void chunkedBodiesScenario(const Server &server)
{
    constexpr int kAttackers = 6;
    constexpr double kSeconds = 8;
    constexpr std::size_t kBody = std::size_t{1} << 30;
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::vector<double> waits;
    int unanswered = 0;
    PeakSampler sampler(server.pid);
    std::vector<std::thread> attackers;
    for (int n = 0; n < kAttackers; ++n) {
        attackers.emplace_back([&] {
            char size[16];
            std::snprintf(size, sizeof(size), "%x\r\n", 64 * 1024);
            const std::string chunk = size + std::string(64 * 1024, '[') + "\r\n";
            const std::string head = "POST /member/Signin HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                     "application/json\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n";
            while (running) {
                const int fd = connectFrom(server.port, "127.0.0.1");
                if (fd < 0)
                    continue;
                bool sent = sendAll(fd, head) && sendAll(fd, chunk);
                const auto firstChunk = Clock::now();
                // Goes on sending until the server answers (or the body is complete).
                for (std::size_t at = chunk.size(); sent && at < kBody; at += chunk.size()) {
                    pollfd watched{fd, POLLIN, 0};
                    if (poll(&watched, 1, 0) > 0)
                        break;
                    sent = sendAll(fd, chunk);
                }
                const int status = answerStatus(fd);
                std::lock_guard lock(mutex);
                if (status > 0)
                    waits.push_back(secondsSince(firstChunk) * 1000);
                else
                    ++unanswered;
                close(fd);
            }
        });
    }
    const Latencies normal = clients(server, 1, kSeconds);
    running = false;
    for (std::thread &attacker : attackers)
        attacker.join();
    sampler.stop();
    std::sort(waits.begin(), waits.end());
    std::printf("%d anonymous clients sending 1 GiB chunked beside \"Content-Length: 10\" to /member/Signin, %.0f s: "
                "%zu refused, %d without an answer\n",
                kAttackers, kSeconds, waits.size(), unanswered);
    std::printf("  refusal after the first 64 KiB: p50 %.1f ms, max %.1f ms - goal < 1 s\n", percentile(waits, 0.5),
                waits.empty() ? 0 : waits.back());
    std::printf("  server RSS %.1f MB before, peak %.1f MB - goal < 200 MB\n", sampler.beforeMb(), sampler.peakMb());
    printNormal("normal client beside them", normal, kSeconds);
}

// Lines of the server's log that say it ran out of file descriptors (or could not open a file).
int descriptorErrors(const Server &server)
{
    std::ifstream in(server.log);
    std::string line;
    int count = 0;
    while (std::getline(in, line))
        count +=
            line.find("Too many open files") != std::string::npos || line.find("unable to open") != std::string::npos;
    return count;
}

// 2,000 connections that send nothing, from one address or each from one of many loopback addresses, while a
// normal client works: when the normal client is answered again, and whether the server's log tells of a lack of
// file descriptors.
void idleConnectionsScenario(const Server &server, bool manyAddresses)
{
    constexpr int kIdle = 2000;
    PeakSampler sampler(server.pid);
    std::vector<int> idle;
    int refusedAtOnce = 0;
    const auto start = Clock::now();
    for (int n = 0; n < kIdle; ++n) {
        const std::string from =
            manyAddresses ? "127.0." + std::to_string(20 + n / 250) + "." + std::to_string(1 + n % 250) : "127.0.0.50";
        const int fd = connectFrom(server.port, from);
        if (fd >= 0)
            idle.push_back(fd);
    }
    const double opened = secondsSince(start);
    // Refusals are answered at once; the admitted connections wait for their headers.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const int fd : idle) {
        pollfd watched{fd, POLLIN, 0};
        refusedAtOnce += poll(&watched, 1, 0) > 0;
    }
    // The normal client, from its own address, until it is answered.
    const auto asking = Clock::now();
    int refusals = 0;
    double firstAnswer = -1;
    testhttp::Client client("127.0.0.1", server.port);
    client.setTimeout(std::chrono::seconds(30));
    while (secondsSince(asking) < 30) {
        const auto res =
            client.post("/manager/Signin", R"({"id":"doctor","password":"demo-doctor"})", "application/json");
        if (res && res->status == 200) {
            firstAnswer = secondsSince(asking);
            break;
        }
        ++refusals;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const int fd : idle)
        close(fd);
    sampler.stop();
    std::printf("%d idle connections %s (opened in %.2f s): %zu connected, %d refused or closed 0.5 s later\n", kIdle,
                manyAddresses ? "from 2,000 loopback addresses" : "from one address", opened, idle.size(),
                refusedAtOnce);
    std::printf("  the normal client answered after %.2f s (%d refusals first) - goal < 1 s once the per-address cap "
                "is not what it meets; server peak RSS %.1f MB\n",
                firstAnswer, refusals, sampler.peakMb());
    std::printf("  lines about file descriptors in the server's log so far: %d - goal: none\n",
                descriptorErrors(server));
}

// 64 wrong passwords for one account, sent at once, each from its own address: how many were checked before the
// account was blocked.
void parallelGuessesScenario(const Server &server)
{
    constexpr int kGuesses = 64;
    const std::string body = R"({"id":"C123456780","password":"19000101"})";
    const std::string request = "POST /member/Signin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<int> fds;
    for (int n = 1; n <= kGuesses; ++n) {
        const int fd = connectFrom(server.port, "127.0.30." + std::to_string(n));
        if (fd >= 0 && sendAll(fd, request.substr(0, request.size() - 1)))
            fds.push_back(fd);
    }
    for (const int fd : fds)
        sendAll(fd, request.substr(request.size() - 1));
    int checked = 0;
    int throttled = 0;
    for (const int fd : fds) {
        const int status = answerStatus(fd);
        checked += status == 401;
        throttled += status == 429;
        close(fd);
    }
    std::printf("%d wrong passwords for one member sent at once from %zu addresses: %d checked, %d answered 429 - "
                "goal: at most 5 checked\n",
                kGuesses, fds.size(), checked, throttled);
}

// One manager's analysis of the sample brain: sign in, register a member, upload, estimate, slice. Answers the
// seconds each of the last three took (a negative value for a failed step) and prints what failed.
struct AnalysisRun {
    std::array<double, 3> seconds{-1, -1, -1};
};

AnalysisRun analyseSampleBrain(const Server &server, const std::string &manager, const std::string &member,
                               const std::string &volume, std::function<void()> beforeUpload)
{
    AnalysisRun run;
    testhttp::Client client("127.0.0.1", server.port);
    client.setTimeout(std::chrono::seconds(30)); // the client's stall limit
    const auto signedIn = client.post("/manager/Signin", json{{"id", manager}, {"password", "bench-password"}}.dump(),
                                      "application/json");
    if (!signedIn || signedIn->status != 200)
        throw std::runtime_error("sign-in of " + manager + " failed");
    const std::string token = json::parse(signedIn->body).at("manager_token").get<std::string>();
    const auto registered = client.post(
        "/manager/Member_Signup",
        testhttp::FormParts{{"id", member, "", ""},
                            {"sex", "F", "", ""},
                            {"name", "Bench " + member, "", ""},
                            {"birthdate", "19600101", "", ""},
                            {"managerToken", token, "", ""},
                            {"profile_image_file", std::string("\x89PNG\r\n\x1a\nbench", 13), "me.png", "image/png"}});
    if (!registered || registered->status != 200)
        throw std::runtime_error("registering " + member + " failed");
    beforeUpload();

    const auto step = [&](std::size_t index, const char *name, auto send) {
        const auto start = Clock::now();
        const testhttp::Result res = send();
        if (res && res->status == 200) {
            run.seconds[index] = secondsSince(start);
            return res->body;
        }
        std::printf("  %s of %s failed after %.2f s: %s\n", name, member.c_str(), secondsSince(start),
                    res ? (std::to_string(res->status) + " " + res->body).c_str() : res.error().c_str());
        return std::string();
    };
    const std::string uploaded = step(0, "upload", [&] {
        return client.post("/ai/upload/Record",
                           testhttp::FormParts{{"managerToken", token, "", ""},
                                               {"member_id", member, "", ""},
                                               {"date", "20240101", "", ""},
                                               {"MMSE_score", "28", "", ""},
                                               {"image_file", volume, "brain.nii.gz", "application/gzip"}});
    });
    if (uploaded.empty())
        return run;
    const std::string number = std::to_string(json::parse(uploaded).at("record_count").get<int>());
    const std::string form = "manager_token=" + token + "&record_count=" + number;
    step(1, "estimate", [&] {
        return client.post(("/ai/" + member + "?record_count=" + number), form, "application/x-www-form-urlencoded");
    });
    step(2, "slicing", [&] {
        return client.post(("/ai/restore/" + member + "?record_count=" + number), form,
                           "application/x-www-form-urlencoded");
    });
    return run;
}

// Adds the bench's managers to the data folder of the running server through its add-manager command.
void addManagers(const std::string &binary, const fs::path &dataDir, int count)
{
    for (int n = 1; n <= count; ++n) {
        const std::string command = "'" + binary + "' add-manager --data-dir '" + dataDir.string() + "' --id bench" +
                                    std::to_string(n) + " --name Bench --department Load >/dev/null";
        std::FILE *in = popen(command.c_str(), "w");
        if (!in)
            throw std::runtime_error("cannot run add-manager");
        std::fputs("bench-password\n", in);
        if (pclose(in) != 0)
            throw std::runtime_error("add-manager failed");
    }
}

constexpr int kManagers = 4;

// Scenario 3 with one volume (its members' ids begin with `prefix`); answers whether every request succeeded.
bool concurrentAnalysesBenchmark(const Server &server, const std::string &sample, const std::string &prefix)
{
    std::ifstream in(sample, std::ios::binary);
    const std::string volume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (volume.empty())
        throw std::runtime_error("cannot read " + sample);

    const AnalysisRun alone = analyseSampleBrain(server, "bench1", prefix + "Solo", volume, [] {});

    std::mutex mutex;
    std::condition_variable ready;
    int waiting = 0;
    const auto together = [&] { // all managers start uploading at the same moment
        std::unique_lock lock(mutex);
        if (++waiting == kManagers)
            ready.notify_all();
        ready.wait(lock, [&] { return waiting == kManagers; });
    };
    std::vector<AnalysisRun> runs(kManagers);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int n = 0; n < kManagers; ++n) {
        threads.emplace_back([&, n] {
            try {
                runs[static_cast<std::size_t>(n)] =
                    analyseSampleBrain(server, "bench" + std::to_string(n + 1),
                                       prefix + "Crowd" + std::to_string(n + 1), volume, together);
            } catch (const std::exception &error) {
                std::printf("  manager %d: %s\n", n + 1, error.what());
                together();
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    const double wall = secondsSince(start);

    int failures = 0;
    double longest = 0;
    std::array<double, 3> longestStep{0, 0, 0};
    for (const AnalysisRun &run : runs) {
        for (std::size_t s = 0; s < 3; ++s) {
            failures += run.seconds[s] < 0;
            longestStep[s] = std::max(longestStep[s], run.seconds[s]);
            longest = std::max(longest, run.seconds[s]);
        }
    }
    std::printf("4 managers at once, each uploading, estimating and slicing %s: %d failed requests (goal: none), all "
                "done in %.2f s\n",
                sample.c_str(), failures, wall);
    std::printf("  longest wait %.2f s (goal < 10 s): upload %.2f s, estimate %.2f s, slicing %.2f s\n", longest,
                longestStep[0], longestStep[1], longestStep[2]);
    std::printf("  reference: one manager alone: upload %.2f s, estimate %.2f s, slicing %.2f s\n", alone.seconds[0],
                alone.seconds[1], alone.seconds[2]);
    return failures == 0 && *std::min_element(alone.seconds.begin(), alone.seconds.end()) >= 0;
}

// Scenario 3: the sample brain (from $MIRANDOLEN_SHARED_DATA where set, as for the tests), then a head with its
// skull.
bool concurrentAnalysesScenario(const Server &server, const std::string &binary, const fs::path &dataDir)
{
    addManagers(binary, dataDir, kManagers);
    bool passed = true;
    const char *shared = std::getenv("MIRANDOLEN_SHARED_DATA");
    const std::string sharedData = shared && *shared ? shared : MIRANDOLEN_SHARED_DATA;
    for (const std::string &sample :
         {sharedData + "/mni152_t1_1mm_brain.nii.gz", std::string("/usr/share/mricron/templates/ch2.nii.gz")})
        passed = concurrentAnalysesBenchmark(server, sample, fs::path(sample).stem().stem().string()) && passed;
    return passed;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string binary = argc > 1 ? argv[1] : MIRANDOLEN_SERVER_PATH;
    // After the binary, the scenarios to run (all when none is named): upload clients hostile flood slow slicing
    // analyses chunked idle parallel-guesses guessing.
    std::vector<std::string> chosen(argv + std::min(argc, 2), argv + argc);
    const auto wanted = [&](const std::string &name) {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    };
    // The idle connections need more descriptors than the usual soft limit of 1024.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    char folderTemplate[] = "/tmp/bench_server_load.XXXXXX";
    const fs::path folder = mkdtemp(folderTemplate);
    const auto seedStart = Clock::now();
    const Server server = startServer(binary, folder / "data");
    std::printf("command: bench_server_load %s\nserver pid %d on port %d, demo data seeded in %.1f s\n", binary.c_str(),
                server.pid, server.port, secondsSince(seedStart));
    int status = 0;
    try {
        if (wanted("upload"))
            uploadBenchmark(server, folder);
        if (wanted("clients")) {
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
        }
        if (wanted("hostile")) {
            hostileBodiesScenario(server, "/member/Signin", std::size_t{16} << 20);
            hostileBodiesScenario(server, "/member/Info?member_id=A123456789", std::size_t{1} << 20);
        }
        if (wanted("chunked"))
            chunkedBodiesScenario(server);
        if (wanted("flood"))
            fieldFloodScenario(server);
        if (wanted("slow")) {
            slowClientsScenario(server, true);
            slowClientsScenario(server, false);
        }
        if (wanted("idle")) {
            idleConnectionsScenario(server, false);
            idleConnectionsScenario(server, true);
        }
        if (wanted("slicing"))
            uploadsWithSlicingScenario(server);
        if (wanted("analyses") && !concurrentAnalysesScenario(server, binary, folder / "data"))
            status = 1;
        if (wanted("parallel-guesses"))
            parallelGuessesScenario(server);
        if (wanted("guessing"))
            guessingScenario(server); // last: it leaves its addresses waiting
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_server_load: %s\n", error.what());
        status = 1;
    }
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
    fs::remove_all(folder);
    return status;
}
