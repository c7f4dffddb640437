// The bodies of HTTP answers sent with a "Content-Encoding". A request that names its own
// "Accept-Encoding" gets the answer as the server compressed it; this undoes that.
#pragma once

#include <QByteArray>
#include <optional>

namespace ContentDecoding {

// The body under the encodings that the "Content-Encoding" value lists (applied in the order
// given, so undone from the last): "gzip" and "x-gzip" (one or more gzip members), "deflate" (a
// zlib stream, or a raw deflate stream as some servers send it) and "identity"; names compared
// without regard to case. Nothing for any other encoding or a body that does not inflate whole.
std::optional<QByteArray> decode(const QByteArray& contentEncoding, const QByteArray& body);

}  // namespace ContentDecoding
