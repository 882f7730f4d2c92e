#pragma once

#include <QString>

// The client of the analysis server's endpoints other than the sign-in.
class ApiService final {
public:
    ApiService() = delete;

    static QString baseUrl() { return m_baseUrl; }
    static void setBaseUrl(const QString &url) { m_baseUrl = url; }

private:
    static inline QString m_baseUrl = QStringLiteral("http://127.0.0.1:8080");
};
