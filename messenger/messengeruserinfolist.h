/*
 * Declares the list of message receivers as a type of its own, so that it can be stored in a
 * QVariant and has its own XML form.
 */
#ifndef MESSENGERUSERINFOLIST_H
#define MESSENGERUSERINFOLIST_H

#include "messengeruserinfo.h"

#include <QList>

class PlainXmlReader;

class MessengerUserInfoList : public QList<MessengerUserInfo>
{
public:
    MessengerUserInfoList();
    MessengerUserInfoList(const MessengerUserInfoList &other);
    // Not explicit, so a plain QList of users converts to this type wherever one is expected.
    MessengerUserInfoList(const QList<MessengerUserInfo> &list);
    // Needs no init(): both sides were constructed, and so registered, before.
    MessengerUserInfoList &operator=(const MessengerUserInfoList &other) = default;

    // Makes the list's XML form known, once per process; every constructor calls it.
    static void init();

    static void save(QDomDocument &doc, QDomElement &element, const QVariant &value);
    static QVariant load(const QDomElement &element);
    static void saveStream(QXmlStreamWriter &writer, const QVariant &value);
    static QVariant loadStream(QXmlStreamReader &reader);
    static QVariant loadPlain(PlainXmlReader &reader);
};

QDebug operator<<(QDebug dbg, const MessengerUserInfoList &list);

Q_DECLARE_METATYPE(MessengerUserInfoList)

#endif
