// One step of the credential-store round trip, run as its own process by keychain_roundtrip.sh:
//   keychain_probe signin <token>   signs in against a fake server that answers <token>
//   keychain_probe expect <token>   the token read back in this new process is <token>
//   keychain_probe logout           removes it
//   keychain_probe expect-none      no token is stored
// Exits 0 when the step held. Any console line about a memory-only fallback fails the step: it would mean the
// credential store was not used.
#include "fake_server.h"
#include "test_support.h"

#include "api/auth_service.h"
#include "storage/token_store.h"

#include <QCoreApplication>

#include <cstdio>

using namespace testsupport;

namespace {

int fail(const char *why)
{
    std::fprintf(stderr, "keychain_probe: %s\n", why);
    return 1;
}

// Answers the task's value; reports what it threw and answers nothing.
template<typename T>
std::optional<T> finish(QCoro::Task<T> task)
{
    Outcome<T> outcome = outcomeOf(std::move(task), 30000);
    if (outcome.threw())
        std::fprintf(stderr, "keychain_probe: %s\n", qPrintable(outcome.error));
    return outcome.value;
}

bool finish(QCoro::Task<> task)
{
    const Outcome<bool> outcome = outcomeOf(std::move(task), 30000);
    if (outcome.threw())
        std::fprintf(stderr, "keychain_probe: %s\n", qPrintable(outcome.error));
    return !outcome.threw();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return fail("no step given");
    AuthService::setTokenStore(std::make_unique<KeychainTokenStore>());
    DiagnosticsCapture console;
    const QString step = args.at(0);

    if (step == QStringLiteral("signin") && args.size() == 2) {
        FakeServer server;
        server.on("POST", "/member/Signin", Answer::json("{\"member_token\": \"" + args.at(1).toUtf8() + "\"}"));
        AuthService::baseUrl = server.baseUrl();
        if (finish(AuthService::signin(QStringLiteral("A1"), QStringLiteral("pw"), QStringLiteral("member"))) != true)
            return fail("sign-in did not succeed");
    } else if (step == QStringLiteral("expect") || step == QStringLiteral("expect-none")) {
        const std::optional<std::optional<QString>> token = finish(AuthService::getToken());
        if (!token)
            return fail("reading the token failed");
        const std::optional<QString> expected =
            step == QStringLiteral("expect") ? std::optional(args.value(1)) : std::nullopt;
        if (*token != expected)
            return fail("the stored token is not the expected one");
    } else if (step == QStringLiteral("logout")) {
        if (!finish(AuthService::logout()))
            return fail("logout failed");
    } else {
        return fail("unknown step");
    }

    if (!console.lines().isEmpty()) {
        std::fprintf(stderr, "keychain_probe: unexpected console output: %s\n", qPrintable(console.joined()));
        return 1;
    }
    return 0;
}
