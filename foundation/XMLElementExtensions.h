// XML element helpers.
#pragma once

#include <QDomElement>
#include <QDomNode>
#include <QString>

namespace XMLElementExtensions {

// The last child node whose name equals the name; a null node when none does.
QDomNode childNodeWithName(const QDomElement& element, const QString& name);

}  // namespace XMLElementExtensions
