#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class TokenStore;

// Signs members and managers in and holds the token that the other requests carry.
class AuthService final {
public:
    AuthService() = delete;

    // The server address the sign-in goes to; changed together with ApiService's by the base-URL dialog.
    static inline QString baseUrl = QStringLiteral("http://127.0.0.1:8080");
    static QString defaultBaseUrl() { return QStringLiteral("http://127.0.0.1:8080"); }

    // True: signed in and the token stored. False: the server refused (any status but 200 and 429).
    // Throws http::ServerBusy for 429 (too many attempts: wait and try again), and throws on a connection
    // failure, an answer that is not JSON or lacks the role's token, or a store failure.
    // A credential store that does not answer within the store's time limit (loading and writing together) is
    // given up: the token is then kept in memory for this run.
    static QCoro::Task<bool> signin(QString id, QString password, QString role);
    // Each waits on the credential store for at most its time limit, as the sign-in does.
    static QCoro::Task<std::optional<QString>> getToken();
    static QCoro::Task<> logout();

    // Start-up registration of where the token rests. Resets what was loaded, so the next use loads again.
    static void setTokenStore(std::unique_ptr<TokenStore> store);
    // How long one operation waits on the credential store: 2 s (tests shorten it).
    static void setStoreTimeLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds defaultStoreTimeLimit() { return std::chrono::milliseconds(2000); }
    // A job on the credential store has not finished yet (one given up included).
    static bool tokenStoreBusy();
    // True once per registered store: the first time it is asked after the store was given up for not answering
    // in time. The sign-in screen asks it, to tell the user that the sign-in will not be remembered.
    static bool takeUnansweredStoreNotice();
};
