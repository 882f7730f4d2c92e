#include "auth_service.h"

#include "models/role.h"
#include "net/http.h"
#include "net/wire.h"
#include "runtime/diagnostics.h"
#include "storage/token_store.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {

// The token as this process knows it. The persistent store is read once, at the first use; afterwards reads are
// answered from memory and writes go to both. When no credential store answers, the token lives in memory only.
struct TokenState {
    std::unique_ptr<TokenStore> store;
    bool loaded = false;
    bool memoryOnly = false;
    std::optional<QString> token;
    quint64 generation = 0; // bumped when the store is replaced, so a load begun before is ignored
};

TokenState &state()
{
    static TokenState s;
    return s;
}

void switchToMemoryOnly(const std::exception &why)
{
    TokenState &s = state();
    if (s.memoryOnly)
        return;
    s.memoryOnly = true;
    diagnostics::printLine(QStringLiteral("⚠️ No credential store available (") + QString::fromUtf8(why.what()) +
                           QStringLiteral("): the sign-in token is kept in memory and will not survive a restart"));
}

QCoro::Task<> ensureLoaded()
{
    TokenState &s = state();
    if (s.loaded)
        co_return;
    if (!s.store)
        throw std::runtime_error("no token store registered");
    const quint64 generation = s.generation;
    std::optional<QString> loadedToken;
    bool unavailable = false;
    try {
        loadedToken = co_await s.store->load();
    } catch (const TokenStoreUnavailable &error) {
        if (generation == s.generation)
            switchToMemoryOnly(error);
        unavailable = true;
    }
    // Another operation may have finished loading (or written a token) while this one waited.
    if (s.loaded || generation != s.generation)
        co_return;
    s.loaded = true;
    if (!unavailable)
        s.token = std::move(loadedToken);
}

QCoro::Task<> storeToken(QString token)
{
    co_await ensureLoaded();
    TokenState &s = state();
    if (!s.memoryOnly) {
        try {
            co_await s.store->save(token);
        } catch (const TokenStoreUnavailable &error) {
            switchToMemoryOnly(error);
        }
    }
    s.token = std::move(token);
}

QString tokenFrom(const QByteArray &body, const QByteArray &contentType, const QString &role)
{
    const std::optional<QString> text = http::decodeDeclared(body, contentType);
    if (!text)
        throw std::runtime_error("the sign-in answer is not text in its declared charset");
    // Throws when not JSON, or nested deeper than any answer of the server, as every answer is read.
    const nlohmann::json answer = wire::parseUtf8Json(text->toUtf8());
    const char *member = isManager(role) ? "manager_token" : "member_token";
    if (!answer.is_object())
        throw std::runtime_error("the sign-in answer is not a JSON object");
    const auto found = answer.find(member);
    if (found == answer.end() || !found->is_string())
        throw std::runtime_error(std::string("the sign-in answer holds no text \"") + member + "\"");
    return QString::fromStdString(found->get<std::string>());
}

} // namespace

QCoro::Task<bool> AuthService::signin(QString id, QString password, QString role)
{
    const QString path = isManager(role) ? QStringLiteral("/manager/Signin") : QStringLiteral("/member/Signin");
    const QUrl url = http::joinUrl(baseUrl, path);

    nlohmann::ordered_json body;
    body["id"] = id.toStdString();
    body["password"] = password.toStdString();
    const http::Response response = co_await http::postJson(url, QByteArray::fromStdString(body.dump()));
    if (response.status != 200)
        co_return false;

    co_await storeToken(tokenFrom(response.body, response.contentType, role));
    co_return true;
}

QCoro::Task<std::optional<QString>> AuthService::getToken()
{
    co_await ensureLoaded();
    // A copy: QCoro 0.8 moves from any non-const lvalue given to co_return, which would empty the kept token.
    co_return std::optional<QString>(state().token);
}

QCoro::Task<> AuthService::logout()
{
    co_await ensureLoaded();
    TokenState &s = state();
    s.token.reset();
    if (s.memoryOnly)
        co_return;
    try {
        co_await s.store->remove();
    } catch (const TokenStoreUnavailable &error) {
        switchToMemoryOnly(error);
        throw; // the token may still rest in the store: let the caller's error report say so
    }
}

void AuthService::setTokenStore(std::unique_ptr<TokenStore> store)
{
    TokenState &s = state();
    s.store = std::move(store);
    s.loaded = false;
    s.memoryOnly = false;
    s.token.reset();
    ++s.generation;
}
