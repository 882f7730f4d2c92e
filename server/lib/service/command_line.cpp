/*
 * Turns the arguments into Options and obtains the password for a new manager. A leading
 * add-manager picks the command, which decides the options accepted; the rest is read in one pass,
 * and the combination is checked at the end. Parsing errors leave as UsageError, whereas
 * readNewPassword() reports on standard error and hands back an exit status. It works from parsed
 * Options, so parsing comes first.
 */
#include "command_line.h"

#include "platform.h"

#include <cstdio>
#include <iostream>

namespace server {

const char *const kVersion = MIRANDOLEN_VERSION;

const char *const kUsage =
    "usage: mirandolen-server [--port N] [--data-dir DIR] [--demo [--demo-volume FILE]] [--listen ADDRESS\n"
    "                         [--allow-remote]] [--max-upload-mb N]\n"
    "       mirandolen-server --version\n"
    "       mirandolen-server add-manager --id ID --name NAME --department TEXT [--data-dir DIR]\n"
    "                         [--password-stdin]\n"
    "\n"
    "add-manager asks for the password on the terminal, twice, without showing it. When standard input is not a\n"
    "terminal, or with --password-stdin, it reads the password from the first line of standard input instead.\n"
    "\n"
    "--port 0 picks a free port. The first line printed is the base URL. --listen takes 127.0.0.1 by default;\n"
    "any address but loopback needs --allow-remote, and demo data is never seeded then.\n";

namespace {
// Reads a whole number and refuses trailing text: for "80x" std::stoll uses 2 of 3 characters, so
// the value is not taken. Empty or overflowing text makes std::stoll throw, which ends in the same
// UsageError. The bounds given must fit an int, as the result is cast to one.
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
    // The command is recognised only as the first argument; later on, the word is either some
    // option's value or an unknown option.
    if (!arguments.empty() && arguments[0] == "add-manager") {
        options.command = Options::Command::AddManager;
        at = 1;
    }
    // Steps `at` onto the value, so the loop's own increment then passes it. The next argument is
    // taken whatever it looks like, even when it begins with dashes.
    const auto value = [&](const std::string &option) {
        if (at + 1 >= arguments.size())
            throw UsageError(option + " needs a value");
        return arguments[++at];
    };
    // Fixed before the loop, because --help and --version change the command while the remaining
    // options must still be judged by the original one.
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
        else if (!serving && option == "--password-stdin")
            options.passwordStdin = true;
        else
            throw UsageError("unknown option " + option);
    }
    // Returns before the checks below, so add-manager --help works without --id. An unknown option
    // anywhere on the line has already thrown by now.
    if (options.command == Options::Command::Help || options.command == Options::Command::Version)
        return options;
    if (options.dataDir.empty())
        options.dataDir = defaultDataDir();
    if (serving && !isLoopback(options.listen) && !options.allowRemote)
        throw UsageError("refusing to listen on " + options.listen +
                         ": the server has no transport security; pass --allow-remote to do it anyway");
    // An option given with empty text counts as missing.
    if (!serving && (options.id.empty() || options.name.empty() || options.department.empty()))
        throw UsageError("add-manager needs --id, --name and --department");
    return options;
}

std::size_t characterCount(const std::string &text)
{
    std::size_t count = 0;
    // Counts the bytes that start a character: "é" is 0xC3 0xA9, and only 0xC3 is counted, giving
    // 1.
    for (const char byte : text)
        count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80; // continuation bytes are no character of their own
    return count;
}

NewPassword readNewPassword(const Options &options)
{
    const auto refuse = [](int status, const std::string &why) {
        std::fprintf(stderr, "mirandolen-server: %s\n", why.c_str());
        return NewPassword{std::nullopt, status};
    };
    const std::string minimum = "at least " + std::to_string(kMinimumPasswordCharacters) + " characters";
    // Piped input gets a single try and no repeat, since nobody is there to answer a second
    // prompt.
    if (options.passwordStdin || !standardInputIsTerminal()) {
        std::string password;
        if (!std::getline(std::cin, password))
            password.clear();
        // getline removes only the line feed; the carriage return of a CRLF line would otherwise
        // become part of the password.
        if (!password.empty() && password.back() == '\r')
            password.pop_back();
        if (characterCount(password) < kMinimumPasswordCharacters)
            return refuse(2, "give a password of " + minimum + " on standard input");
        return {password, 0};
    }
    HiddenTerminalInput terminal;
    const std::string prompt = "Password for the new manager " + options.id + ": ";
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string password, again;
        HiddenTerminalInput::Read read = terminal.readLine(prompt, password);
        // A password that is too short uses up one of the three tries and skips the second prompt.
        if (read == HiddenTerminalInput::Read::Line && characterCount(password) < kMinimumPasswordCharacters) {
            std::fprintf(stderr, "The password must have %s.\n", minimum.c_str());
            continue;
        }
        // The second result replaces the first in `read`, so the checks below cover an
        // interruption or end of input at either prompt. Without a first line, the repeat is not
        // asked for.
        if (read == HiddenTerminalInput::Read::Line)
            read = terminal.readLine("The same password again: ", again);
        if (read == HiddenTerminalInput::Read::Interrupted)
            return refuse(130, "interrupted; no manager was added");
        if (read == HiddenTerminalInput::Read::EndOfInput)
            return refuse(2, "no password given; no manager was added");
        // Reached only when both prompts gave a line and the first was long enough, so equal texts
        // need no further check.
        if (password == again)
            return {password, 0};
        std::fputs("The two passwords differ.\n", stderr);
    }
    return refuse(2, "no password set after three tries; no manager was added");
}

} // namespace server
