// A failed HTTP request that may succeed when it is sent again: its status and its parsed answer.
// The posting of queued console results catches it and posts the same record again later.
// Nothing in the daemon throws it; plugins may.
#pragma once

#include <QString>
#include <QVariantMap>
#include <exception>
#include <optional>

class HTTPTransientRequestException : public std::exception {
public:
    HTTPTransientRequestException(qint64 statusCode, const std::optional<QVariantMap>& response)
        : statusCode_(statusCode), jsonResponse_(response), userInfo_(response) {}

    // "An HTTPTransientRequestException has occurred".
    const char* what() const noexcept override { return "An HTTPTransientRequestException has occurred"; }
    // "HTTPTransientRequestException".
    static QString name() { return QStringLiteral("HTTPTransientRequestException"); }
    // The answer it was made with, as the exception's user information.
    std::optional<QVariantMap> userInfo() const { return userInfo_; }

    qint64 statusCode() const { return statusCode_; }
    void setStatusCode(qint64 value) { statusCode_ = value; }
    std::optional<QVariantMap> jsonResponse() const { return jsonResponse_; }
    void setJsonResponse(const std::optional<QVariantMap>& value) { jsonResponse_ = value; }

private:
    qint64 statusCode_;
    std::optional<QVariantMap> jsonResponse_;
    std::optional<QVariantMap> userInfo_;
};
