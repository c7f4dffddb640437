/*
 * Searches an element's direct children from the last one backwards, so the first hit is the
 * answer.
 */
#include "foundation/XMLElementExtensions.h"

QDomNode XMLElementExtensions::childNodeWithName(const QDomElement& element, const QString& name) {
    for (QDomNode child = element.lastChild(); !child.isNull(); child = child.previousSibling()) {
        if (child.nodeName() == name) return child;
    }
    return QDomNode();
}
