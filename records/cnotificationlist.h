/*
 * Declares a list of notifications as a type of its own, so that a whole list can travel in one
 * QVariant and have its own XML functions beside those of its items.
 */
#ifndef CNOTIFICATIONLIST_H
#define CNOTIFICATIONLIST_H

#include "clightlist.h"
#include "cnotification.h"

class PlainXmlReader;

class CNotificationList : public CLightListOf<CNotification, CNotificationList>
{
public:
    CNotificationList();
    CNotificationList(const CNotificationList &other);
    /* Not explicit, so a QList<CNotification> converts by itself where this type is expected. */
    CNotificationList(const QList<CNotification> &list);
    CNotificationList &operator=(const CNotificationList &other) = default;

    static void save(QDomDocument &doc, QDomElement &element, const QVariant &value);
    static QVariant load(const QDomElement &element);
    static void saveStream(QXmlStreamWriter &writer, const QVariant &value);
    static QVariant loadStream(QXmlStreamReader &reader);
    static QVariant loadPlain(PlainXmlReader &reader);

private:
    static void registerOnce();
};

Q_DECLARE_METATYPE(CNotificationList)

#endif
