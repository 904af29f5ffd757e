#include "cnotificationlist.h"

#include "variant.h"

#include <QDomDocument>
#include <QDomElement>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

CNotificationList listFrom(const QVariant &value)
{
    if (value.canConvert<CNotificationList>())
        return value.value<CNotificationList>();
    return CNotificationList();
}

CNotification notificationFrom(const QVariant &value)
{
    if (value.canConvert<CNotification>())
        return value.value<CNotification>();
    return CNotification();
}

} // namespace

void CNotificationList::registerOnce()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    CNotification(); // the items' own serialisers must be there before a list is read
    qRegisterMetaType<CNotificationList>("CNotificationList");
    Variant::registerDomOperators("CNotificationList", &CNotificationList::save, &CNotificationList::load);
    Variant::registerStreamOperators("CNotificationList", &CNotificationList::saveStream,
                                     &CNotificationList::loadStream);
}

CNotificationList::CNotificationList()
{
    registerOnce();
}

CNotificationList::CNotificationList(const CNotificationList &other)
    : CLightListOf<CNotification, CNotificationList>(other)
{
    registerOnce();
}

CNotificationList::CNotificationList(const QList<CNotification> &list)
{
    registerOnce();
    QList<CNotification>::operator=(list);
}

void CNotificationList::save(QDomDocument &doc, QDomElement &element, const QVariant &value)
{
    for (const CNotification &n : listFrom(value))
        element.appendChild(Variant::writeVariant(doc, QVariant::fromValue(n), QString(), false));
}

void CNotificationList::saveStream(QXmlStreamWriter &writer, const QVariant &value)
{
    for (const CNotification &n : listFrom(value))
        Variant::writeVariant(writer, QVariant::fromValue(n), QString(), false);
}

QVariant CNotificationList::load(const QDomElement &element)
{
    CNotificationList list;
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
        list.append(notificationFrom(Variant::readVariant(child, QString())));
    return QVariant::fromValue(list);
}

QVariant CNotificationList::loadStream(QXmlStreamReader &reader)
{
    CNotificationList list;
    while (reader.readNextStartElement())
        list.append(notificationFrom(Variant::readVariant(reader, QString())));
    return QVariant::fromValue(list);
}
