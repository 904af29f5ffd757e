/*
 * Registers the notification list as a variant type and turns it into XML and back. Each
 * constructor runs registerOnce, and the static functions leave the loop over the items to
 * RecordXml.
 */
#include "cnotificationlist.h"

#include "recordxml.h"
#include "variant.h"

#include <QDomDocument>
#include <QDomElement>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>


void CNotificationList::registerOnce()
{
    // A function-local static is initialised once, also when threads race to the first use.
    static const bool registered = [] {
        CNotification(); // the items' own serialisers must be there before a list is read
        RecordXml::registerType<CNotificationList>("CNotificationList");
        return true;
    }();
    // The variable exists only for the side effects of its initialiser.
    Q_UNUSED(registered)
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
    // The base operator is named in full because a plain assignment to *this would convert the
    // list through this same constructor and recurse without end.
    QList<CNotification>::operator=(list);
}

void CNotificationList::save(QDomDocument &doc, QDomElement &element, const QVariant &value)
{
    // A variant that cannot give a list is written as an empty one, so no child elements are
    // added.
    RecordXml::writeItems(doc, element, RecordXml::valueOr<CNotificationList>(value));
}

void CNotificationList::saveStream(QXmlStreamWriter &writer, const QVariant &value)
{
    RecordXml::writeItems(writer, RecordXml::valueOr<CNotificationList>(value));
}

QVariant CNotificationList::load(const QDomElement &element)
{
    CNotificationList list;
    RecordXml::readItems<CNotification>(element, list);
    return QVariant::fromValue(list);
}

QVariant CNotificationList::loadStream(QXmlStreamReader &reader)
{
    return RecordXml::readList<CNotification, CNotificationList>(reader);
}

QVariant CNotificationList::loadPlain(PlainXmlReader &reader)
{
    return RecordXml::readList<CNotification, CNotificationList>(reader);
}
