#include "command_line.h"

#include "platform.h"

namespace server {

const char *const kVersion = MIRANDOLEN_VERSION;

const char *const kUsage =
    "usage: mirandolen-server [--port N] [--data-dir DIR] [--demo [--demo-volume FILE]] [--listen ADDRESS\n"
    "                         [--allow-remote]] [--max-upload-mb N]\n"
    "       mirandolen-server --version\n"
    "       mirandolen-server add-manager --id ID --name NAME --department TEXT [--data-dir DIR]\n"
    "                         (reads the password from the first line of standard input)\n"
    "\n"
    "--port 0 picks a free port. The first line printed is the base URL. --listen takes 127.0.0.1 by default;\n"
    "any address but loopback needs --allow-remote, and demo data is never seeded then.\n";

namespace {
int number(const std::string &option, const std::string &text, long long low, long long high)
{
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        if (used == text.size() && value >= low && value <= high)
            return static_cast<int>(value);
    } catch (...) {
    }
    throw UsageError(option + " takes a number from " + std::to_string(low) + " to " + std::to_string(high));
}
} // namespace

bool isLoopback(const std::string &host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

Options parseCommandLine(const std::vector<std::string> &arguments)
{
    Options options;
    std::size_t at = 0;
    if (!arguments.empty() && arguments[0] == "add-manager") {
        options.command = Options::Command::AddManager;
        at = 1;
    }
    const auto value = [&](const std::string &option) {
        if (at + 1 >= arguments.size())
            throw UsageError(option + " needs a value");
        return arguments[++at];
    };
    const bool serving = options.command == Options::Command::Serve;
    for (; at < arguments.size(); ++at) {
        const std::string &option = arguments[at];
        if (option == "--help" || option == "-h")
            options.command = Options::Command::Help;
        else if (option == "--version")
            options.command = Options::Command::Version;
        else if (option == "--data-dir")
            options.dataDir = pathFromUtf8(value(option));
        else if (serving && option == "--port")
            options.port = number(option, value(option), 0, 65535);
        else if (serving && option == "--demo")
            options.demo = true;
        else if (serving && option == "--demo-volume")
            options.demoVolume = pathFromUtf8(value(option));
        else if (serving && option == "--listen")
            options.listen = value(option);
        else if (serving && option == "--allow-remote")
            options.allowRemote = true;
        else if (serving && option == "--max-upload-mb")
            options.maxUploadBytes = static_cast<std::uint64_t>(number(option, value(option), 1, 1 << 20)) << 20;
        else if (!serving && option == "--id")
            options.id = value(option);
        else if (!serving && option == "--name")
            options.name = value(option);
        else if (!serving && option == "--department")
            options.department = value(option);
        else
            throw UsageError("unknown option " + option);
    }
    if (options.command == Options::Command::Help || options.command == Options::Command::Version)
        return options;
    if (options.dataDir.empty())
        options.dataDir = defaultDataDir();
    if (serving && !isLoopback(options.listen) && !options.allowRemote)
        throw UsageError("refusing to listen on " + options.listen +
                         ": the server has no transport security; pass --allow-remote to do it anyway");
    if (!serving && (options.id.empty() || options.name.empty() || options.department.empty()))
        throw UsageError("add-manager needs --id, --name and --department");
    return options;
}

} // namespace server
