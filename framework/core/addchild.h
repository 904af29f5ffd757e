#ifndef QUV_ADDCHILD_H
#define QUV_ADDCHILD_H

#include <QDomDocument>
#include <QDomElement>
#include <QString>

// Appends an element `name` to `parent`, with a text node only when `text` is not empty.
QDomElement addChild(QDomDocument &doc, QDomElement &parent, const QString &name, const QString &text);

#endif
