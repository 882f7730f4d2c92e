#pragma once

#include <QCoroTask>
#include <QString>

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

    // True: signed in and the token stored. False: the server refused (any status but 200).
    // Throws on a connection failure, an answer that is not JSON or lacks the role's token, or a store failure.
    static QCoro::Task<bool> signin(QString id, QString password, QString role);
    static QCoro::Task<std::optional<QString>> getToken();
    static QCoro::Task<> logout();

    // Start-up registration of where the token rests. Resets what was loaded, so the next use loads again.
    static void setTokenStore(std::unique_ptr<TokenStore> store);
};
