// List helpers.
#pragma once

#include <QString>
#include <QVariantList>

namespace ArrayExtensions {

// Indented JSON (the writer's pretty form); "" when a value inside has no JSON form.
QString jsonString(const QVariantList& array);
// The elements in order, each dropped when an equal one came earlier.
QVariantList uniqueItems(const QVariantList& array);
bool isEmpty(const QVariantList& array);

}  // namespace ArrayExtensions
