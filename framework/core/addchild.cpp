/*
 * Creates an element, attaches it and returns its handle, so callers can nest further.
 */
#include "addchild.h"

QDomElement addChild(QDomDocument &doc, QDomElement &parent, const QString &name, const QString &text)
{
    QDomElement element = doc.createElement(name);
    parent.appendChild(element);
    if (!text.isEmpty())
        element.appendChild(doc.createTextNode(text));
    return element;
}
