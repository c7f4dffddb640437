/*
 * Checks the lookup of a child node by name on one small document: the last match among direct
 * children wins.
 */
#include <gtest/gtest.h>

#include <QDomDocument>

#include "foundation/XMLElementExtensions.h"

TEST(XMLElementExtensions, ChildNodeWithNameIsTheLastOfThatName) {
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QStringLiteral("<r><a>1</a><b>x</b><a>2</a><c><a>3</a></c></r>")));
    const QDomElement root = document.documentElement();
    // The answer is "2", since the "a" holding "3" is a child of "c", not of the root.
    EXPECT_EQ(XMLElementExtensions::childNodeWithName(root, "a").toElement().text(), "2");
    EXPECT_EQ(XMLElementExtensions::childNodeWithName(root, "b").toElement().text(), "x");
    EXPECT_TRUE(XMLElementExtensions::childNodeWithName(root, "missing").isNull());
    EXPECT_TRUE(XMLElementExtensions::childNodeWithName(root, "r").isNull());
}
