// The one place where credentials are taken out of what the system logs, prints or packs: the
// values of token keys become "xxxxxx". Every line or file that may show a dictionary or an
// answer holding tokens goes through it.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace Redaction {

// What stands in place of a credential.
inline const QString kRedactedValue = QStringLiteral("xxxxxx");

// The key names a credential: "accountToken", "authToken", "refreshToken", "account_token",
// "auth_token", "refresh_token", "token" or "Authorization", compared without regard to case.
bool isTokenKey(const QString& key);

// A copy in which the value of every token key, at every depth (in dictionaries and in the
// dictionaries inside lists), is "xxxxxx", whatever the value was.
QVariantMap redactDictionary(const QVariantMap& dictionary);
QVariant redactValue(const QVariant& value);

// A text that parses as a JSON object or array comes back with its token values redacted, as
// compact JSON when one was replaced and as it was otherwise; any other text is left alone.
QString redactText(const QString& text);

// A URL's text as it may be shown: without its user information (which may hold a password) when
// it has some; any other text exactly as it is.
QString redactURLText(const QString& text);

}  // namespace Redaction
