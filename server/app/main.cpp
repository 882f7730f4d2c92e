// mirandolen-server: the local analysis server of Mirandolen (see "The local analysis server" in README.md).

#include "command_line.h"
#include "demo.h"
#include "passwords.h"
#include "platform.h"
#include "routes.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <pthread.h>
#include <thread>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace server;

namespace {

#ifdef _WIN32
// Ctrl+C, Ctrl+Break, closing the console window and logging off or shutting down stop the server. Windows calls
// the handler on a thread of its own; for the last three it ends the process soon after the handler returns.
std::atomic<AnalysisServer *> g_serving{nullptr};
std::atomic<std::atomic<bool> *> g_stopRequested{nullptr};

BOOL WINAPI stopOnConsoleEvent(DWORD)
{
    AnalysisServer *server = g_serving.load();
    if (!server)
        return FALSE;
    if (std::atomic<bool> *requested = g_stopRequested.load())
        *requested = true;
    server->stop();
    return TRUE;
}
#endif

int addManager(const Options &options)
{
    if (!isAccountId(options.id)) {
        std::fprintf(stderr, "mirandolen-server: %s\n", kAccountIdRule);
        return 2;
    }
    // Asked before the data folder is opened, so a refused or interrupted password leaves nothing behind.
    const NewPassword password = readNewPassword(options);
    if (!password.password)
        return password.exitStatus;
    ServerConfig config;
    config.dataDir = options.dataDir;
    Service service(config);
    ManagerRow manager;
    manager.id = options.id;
    manager.name = options.name;
    manager.department = options.department;
    if (!service.store().addManager(manager, hashPassword(*password.password))) {
        std::fprintf(stderr, "mirandolen-server: a manager with the id %s already exists\n", manager.id.c_str());
        return 1;
    }
    std::printf("manager %s added\n", manager.id.c_str());
    return 0;
}

int serve(const Options &options)
{
    // glibc gives every thread that allocates under contention a heap of its own and rarely returns their freed
    // pages: with a thread per connection, volumes and slices would leave hundreds of MB behind. Two heaps are
    // plenty for this server; blocks of 1 MiB and more (volumes, slice images) are mapped apart and returned when
    // freed, and the routes trim the heaps after each analysis request. MALLOC_ARENA_MAX in the environment leaves
    // glibc's own settings in place.
    // Only glibc has these settings; other C libraries are left as they are.
#ifdef __GLIBC__
    if (!std::getenv("MALLOC_ARENA_MAX")) {
        mallopt(M_ARENA_MAX, 2);
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
    }
#endif

#ifndef _WIN32
    // SIGINT and SIGTERM are taken by one thread that stops the server; every other thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
#endif

    ServerConfig config;
    config.dataDir = options.dataDir;
    config.maxUploadBytes = options.maxUploadBytes;
    AnalysisServer server(config);

    // From here on a stop is honoured whenever it comes: during the start-up (the demo data stops growing, the
    // server never starts serving) or while serving. A signal sent before this point waits, blocked, until here.
    std::atomic<bool> stopRequested{false};
#ifdef _WIN32
    g_stopRequested = &stopRequested;
    g_serving = &server;
    SetConsoleCtrlHandler(stopOnConsoleEvent, TRUE);
    struct StopperGuard {
        ~StopperGuard()
        {
            SetConsoleCtrlHandler(stopOnConsoleEvent, FALSE);
            g_serving = nullptr;
            g_stopRequested = nullptr;
        }
    } stopper;
#else
    struct StopperGuard {
        std::thread thread;
        ~StopperGuard()
        {
            pthread_kill(thread.native_handle(), SIGTERM); // wakes the waiter when serving ended on its own
            thread.join();
        }
    } stopper{std::thread([&server, &stopRequested, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        stopRequested = true;
        server.stop();
    })};
#endif

    const int port = server.bind(options.listen, options.port);
    if (options.demo) {
        if (!isLoopback(options.listen))
            std::fprintf(stderr, "mirandolen-server: demo data is never seeded on a non-loopback address\n");
        else if (seedDemo(server.service(), options.demoVolume, [&stopRequested] { return stopRequested.load(); }))
            std::fprintf(stderr, "mirandolen-server: demo data seeded in %s\n", utf8Path(options.dataDir).c_str());
    }
    if (stopRequested)
        return 0;
    const std::string host =
        options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
    std::printf("http://%s:%d\n", host.c_str(), port);
    std::fflush(stdout);

    const bool served = server.listen();
    return served ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    useUtf8Console();
    Options options;
    try {
        options = parseCommandLine(commandLineArguments(argc, argv));
    } catch (const UsageError &error) {
        std::fprintf(stderr, "mirandolen-server: %s\n\n%s", error.what(), kUsage);
        return 2;
    }
    try {
        switch (options.command) {
        case Options::Command::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case Options::Command::Version:
            std::printf("mirandolen-server %s\n", kVersion);
            return 0;
        case Options::Command::AddManager:
            return addManager(options);
        case Options::Command::Serve:
            return serve(options);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "mirandolen-server: %s\n", error.what());
        return 1;
    }
    return 0;
}
