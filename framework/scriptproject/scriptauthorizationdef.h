#ifndef QUV_SCRIPTAUTHORIZATIONDEF_H
#define QUV_SCRIPTAUTHORIZATIONDEF_H

#include <QList>
#include <QSharedDataPointer>
#include <QString>

class QDebug;
class QDomElement;
class QXmlStreamReader;
class QXmlStreamWriter;

// One node of the authorization tree that a script project declares for its host: an id, a
// display name, three flags the host interprets, and child definitions. Implicitly shared.
//
// Trees are read and written down to maxDepth() levels; a deeper document is refused (the
// stream reader raises an XML error), so a hostile descriptor cannot exhaust the stack.
class ScriptAuthorizationDef
{
public:
    class ScriptAuthorizationDefData;

    ScriptAuthorizationDef();
    ScriptAuthorizationDef(const ScriptAuthorizationDef &other);
    ScriptAuthorizationDef &operator=(const ScriptAuthorizationDef &other);
    ~ScriptAuthorizationDef();

    bool operator==(const ScriptAuthorizationDef &other) const;
    bool operator!=(const ScriptAuthorizationDef &other) const { return !(*this == other); }

    QString id() const;
    void set_id(const QString &id);
    QString name() const;
    void set_name(const QString &name);
    bool workplace() const;
    void set_workplace(bool on);
    bool person() const;
    void set_person(bool on);
    bool chapter() const;
    void set_chapter(bool on);

    QList<ScriptAuthorizationDef> subDefs() const;
    // Inserts before `row`, or appends when row is outside 0 .. count-1.
    void insertDef(const ScriptAuthorizationDef &def, int row);
    void removeDef(int row);
    // The caller passes 0 <= row < number of children.
    ScriptAuthorizationDef &subDef(int row);

    void serialize(QXmlStreamWriter &writer) const;
    bool serialize(QDomElement &parent) const;
    // Reads the "Authorization" element the reader stands on, children included; false when the
    // element has another name or the tree is nested too deeply (then the reader has an error).
    bool deserialize(QXmlStreamReader &reader);
    bool deserialize(const QDomElement &element);

    static int maxDepth();

private:
    void write(QXmlStreamWriter &writer, int depth) const;
    void write(QDomElement &parent, int depth) const;
    int read(QXmlStreamReader &reader, int depth);
    int read(const QDomElement &element, int depth);

    QSharedDataPointer<ScriptAuthorizationDefData> d;
};

QDebug operator<<(QDebug debug, const ScriptAuthorizationDef &def);

#endif
