/*
 * Lets a list of users travel inside a QVariant and be written to and read from XML. The
 * constructors run init(), which registers the type with RecordXml once; the static save and load
 * methods then convert between a QVariant and the XML, leaving the work on the items to
 * RecordXml's templates.
 */
#include "messengeruserinfolist.h"

#include "recordxml.h"
#include "variant.h"

#include <QtDebug>

void MessengerUserInfoList::init()
{
    // A function-local static is initialised once, also when threads race to the first use.
    static const bool registered = [] {
        MessengerUserInfo(); // the items' own serialisers must be there before a list is read
        RecordXml::registerType<MessengerUserInfoList>("MessengerUserInfoList");
        return true;
    }();
    Q_UNUSED(registered)
}

MessengerUserInfoList::MessengerUserInfoList()
{
    init();
}

// Written out because a compiler-made copy constructor would not call init(); after the first call
// it costs just a check of the static.
MessengerUserInfoList::MessengerUserInfoList(const MessengerUserInfoList &other)
    : QList<MessengerUserInfo>(other)
{
    init();
}

MessengerUserInfoList::MessengerUserInfoList(const QList<MessengerUserInfo> &list)
    : QList<MessengerUserInfo>(list)
{
    init();
}

void MessengerUserInfoList::save(QDomDocument &doc, QDomElement &element, const QVariant &value)
{
    RecordXml::writeItems(doc, element, RecordXml::valueOr<MessengerUserInfoList>(value));
}

void MessengerUserInfoList::saveStream(QXmlStreamWriter &writer, const QVariant &value)
{
    RecordXml::writeItems(writer, RecordXml::valueOr<MessengerUserInfoList>(value));
}

QVariant MessengerUserInfoList::load(const QDomElement &element)
{
    // readItems() fills the list in place, and the QVariant then carries it by value.
    MessengerUserInfoList list;
    RecordXml::readItems<MessengerUserInfo>(element, list);
    return QVariant::fromValue(list);
}

QVariant MessengerUserInfoList::loadStream(QXmlStreamReader &reader)
{
    return RecordXml::readList<MessengerUserInfo, MessengerUserInfoList>(reader);
}

QVariant MessengerUserInfoList::loadPlain(PlainXmlReader &reader)
{
    return RecordXml::readList<MessengerUserInfo, MessengerUserInfoList>(reader);
}

QDebug operator<<(QDebug dbg, const MessengerUserInfoList &list)
{
    // Restores the caller's spacing on return, since nospace() below changes the stream itself.
    QDebugStateSaver saver(dbg);
    dbg.nospace() << "MessengerUserInfoList(";
    for (int i = 0; i < list.size(); ++i) {
        // The separator precedes each item but the first: two items print as "(a, b)", an empty
        // list as "()".
        if (i > 0)
            dbg << ", ";
        dbg << list.at(i);
    }
    dbg << ")";
    return dbg;
}
