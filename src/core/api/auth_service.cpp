#include "auth_service.h"

#include "models/role.h"
#include "net/http.h"
#include "net/wire.h"
#include "storage/token_keeper.h"
#include "storage/token_store.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {

// How long the client waits on the credential store in one sign-in, read of the token or log-out.
std::chrono::milliseconds storeTimeLimit = AuthService::defaultStoreTimeLimit();

std::unique_ptr<TokenKeeper> &keeper()
{
    static std::unique_ptr<TokenKeeper> k;
    return k;
}

TokenKeeper &registeredKeeper()
{
    if (!keeper())
        throw std::runtime_error("no token store registered");
    return *keeper();
}

QDeadlineTimer storeDeadline()
{
    return QDeadlineTimer(storeTimeLimit);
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
    if (response.status == 429) // too many attempts: no verdict on the password, a wait
        throw http::ServerBusy(429, http::retryAfterSeconds(response.retryAfter, QDateTime::currentDateTimeUtc()));
    if (response.status != 200)
        co_return false;

    QString token = tokenFrom(response.body, response.contentType, role);
    // One time limit for loading the store and writing to it: the sign-in never waits on the store for longer.
    co_await registeredKeeper().set(std::move(token), storeDeadline());
    co_return true;
}

QCoro::Task<std::optional<QString>> AuthService::getToken()
{
    co_return co_await registeredKeeper().token(storeDeadline());
}

QCoro::Task<> AuthService::logout()
{
    co_await registeredKeeper().remove(storeDeadline());
}

void AuthService::setTokenStore(std::unique_ptr<TokenStore> store)
{
    keeper() = std::make_unique<TokenKeeper>(std::move(store));
}

void AuthService::setStoreTimeLimit(std::chrono::milliseconds limit)
{
    storeTimeLimit = limit;
}

bool AuthService::tokenStoreBusy()
{
    return keeper() && keeper()->busy();
}

bool AuthService::takeUnansweredStoreNotice()
{
    return keeper() && keeper()->takeUnansweredNotice();
}
