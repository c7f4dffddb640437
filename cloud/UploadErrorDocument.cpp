/*
 * Extracts the code and message from an upload's XML error body in stages, any of which can end in
 * nothing: strict UTF-8 decoding, a token scan for a DTD, the DOM parse, and the search for the
 * error element.
 */
#include "cloud/UploadErrorDocument.h"

#include <QDomDocument>
#include <QXmlStreamReader>

#include "foundation/StrictUtf8.h"
#include "foundation/XMLElementExtensions.h"

namespace {

// Parses the text as an XML document, refusing one that brings a DTD; a null document when it
// does not parse.
QDomDocument documentWithoutDTD(const QString& text) {
    QXmlStreamReader scan(text);
    while (!scan.atEnd()) {
        const QXmlStreamReader::TokenType token = scan.readNext();
        if (token == QXmlStreamReader::DTD) return {};
        // A DTD can stand only before the root element, so the scan may stop at the first start
        // tag; the DOM parse below does the rest.
        if (token == QXmlStreamReader::StartElement) break;
    }
    if (scan.hasError()) return {};
    QDomDocument document;
    if (!document.setContent(text)) return {};
    return document;
}

}  // namespace

std::optional<UploadErrorDocument> UploadErrorDocument::read(const QByteArray& body) {
    if (body.isEmpty()) return std::nullopt;
    const std::optional<QString> text = StrictUtf8::decode(body);
    if (!text) return std::nullopt;
    const QDomDocument document = documentWithoutDTD(*text);
    const QDomElement root = document.documentElement();
    // A refused or unparsable text arrives as a null document, whose root is null, so it ends
    // here.
    if (root.isNull()) return std::nullopt;
    const QString errorName = QStringLiteral("Error");
    const QDomElement error =
        root.tagName() == errorName ? root : XMLElementExtensions::childNodeWithName(root, errorName).toElement();
    if (error.isNull()) return std::nullopt;
    return UploadErrorDocument{
        XMLElementExtensions::childNodeWithName(error, QStringLiteral("Code")).toElement().text(),
        XMLElementExtensions::childNodeWithName(error, QStringLiteral("Message")).toElement().text()};
}
