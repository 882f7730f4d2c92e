// mirandolen-server: the local analysis server of Mirandolen (see "The local analysis server" in README.md).

#include "command_line.h"
#include "demo.h"
#include "passwords.h"
#include "routes.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <malloc.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

using namespace server;

namespace {

int addManager(const Options &options)
{
    std::string password;
    if (!std::getline(std::cin, password) || password.size() < 8) {
        std::fprintf(stderr, "mirandolen-server: give a password of at least 8 characters on standard input\n");
        return 2;
    }
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    ServerConfig config;
    config.dataDir = options.dataDir;
    Service service(config);
    ManagerRow manager;
    manager.id = options.id;
    manager.name = options.name;
    manager.department = options.department;
    if (!isAccountId(manager.id)) {
        std::fprintf(stderr, "mirandolen-server: the id must be 1 to 64 characters without spaces, / \\ ? # or %%\n");
        return 2;
    }
    if (!service.store().addManager(manager, hashPassword(password))) {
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
    if (!std::getenv("MALLOC_ARENA_MAX")) {
        mallopt(M_ARENA_MAX, 2);
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
    }

    // SIGINT and SIGTERM are taken by one thread that stops the server; every other thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ServerConfig config;
    config.dataDir = options.dataDir;
    config.maxUploadBytes = options.maxUploadBytes;
    AnalysisServer server(config);
    const int port = server.bind(options.listen, options.port);
    if (options.demo) {
        if (!isLoopback(options.listen))
            std::fprintf(stderr, "mirandolen-server: demo data is never seeded on a non-loopback address\n");
        else if (seedDemo(server.service(), options.demoVolume))
            std::fprintf(stderr, "mirandolen-server: demo data seeded in %s\n", options.dataDir.c_str());
    }
    const std::string host =
        options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
    std::printf("http://%s:%d\n", host.c_str(), port);
    std::fflush(stdout);

    std::thread stopper([&server, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
    });
    const bool served = server.listen();
    pthread_kill(stopper.native_handle(), SIGTERM); // wakes the waiter when serving ended on its own
    stopper.join();
    return served ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    try {
        options = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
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
