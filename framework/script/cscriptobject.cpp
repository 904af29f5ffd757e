/*
 * Gives host objects a place in a tree that scripts can address by dotted paths. Paths upward are
 * built from object ids through the QObject parents, while lookups downward go by QObject names.
 * Visibility is read from and written to the target alone, and only when that is a widget. Virtual
 * children live in two lists apart from the QObject children, the flagged list being a subset of
 * the full one.
 */
#include "cscriptobject.h"

#include "quvscriptengine.h"

#include <QDebug>
#include <QMetaMethod>
#include <QScriptEngine>
#include <QVariant>

// The target is kept as a plain pointer, so it must outlive the node or at least each use of its
// visibility.
CScriptObject::CScriptObject(QObject *target, QObject *parent)
    : QObject(parent)
    , m_target(target)
{
}

CScriptObject::~CScriptObject() = default;

QString CScriptObject::fullPath() const
{
    QString path;
    // A parent of another type ends the climb. Ids "app", "form" and "ok" from the root down give
    // "app.form.ok"; a parent whose path is empty adds no leading dot.
    if (auto *parentNode = qobject_cast<CScriptObject *>(parent())) {
        path = parentNode->fullPath();
        if (!path.isEmpty())
            path += QLatin1Char('.');
    }
    return path + objectId();
}

QList<QAction *> CScriptObject::contextActions() const
{
    return QList<QAction *>();
}

QVariant CScriptObject::scriptProperty(const QString &)
{
    return QVariant();
}

QString CScriptObject::objectId() const
{
    return m_objectId;
}

void CScriptObject::setObjectId(const QString &id)
{
    m_objectId = id;
}

QList<const QMetaObject *> CScriptObject::dependentMetaObjects()
{
    return QList<const QMetaObject *>();
}

bool CScriptObject::isVisible() const
{
    // Going through the property system spares this code the widget headers. For a widget nested
    // in a hidden parent the value is false even if it was never hidden itself.
    if (m_target && m_target->isWidgetType())
        return m_target->property("visible").toBool();
    return false;
}

void CScriptObject::setVisible(bool visible)
{
    const bool widget = m_target && m_target->isWidgetType();
    qDebug().noquote() << "CScriptObject::setVisible: begin, visible=" << (visible ? "true" : "false")
                       << "target=" << m_target << "is widget type=" << (widget ? "true" : "false");
    if (widget)
        m_target->setProperty("visible", visible);
}

QObject *CScriptObject::target() const
{
    return m_target;
}

QString CScriptObject::companyId() const
{
    return m_companyId;
}

void CScriptObject::setCompanyId(const QString &companyId)
{
    m_companyId = companyId;
    qDebug().noquote() << "CScriptObject::setCompanyId: this=" << this << "company id=" << companyId;
}

QString CScriptObject::projectName() const
{
    // The cast also yields null when no script call is running, so that case and a foreign engine
    // both give an empty name.
    if (auto *engine = qobject_cast<QUVScriptEngine *>(QScriptable::engine()))
        return engine->projectName();
    return QString();
}

bool CScriptObject::addChild(CScriptObject *child)
{
    if (child)
        child->setParent(this);
    return true;
}

CScriptObject *CScriptObject::findChildByPath(const QString &path)
{
    const int dot = path.indexOf(QLatin1Char('.'));
    const QString head = dot < 0 ? path : path.left(dot);
    // For "a.b.c" this finds "a" at any depth, then the recursion looks for "b.c" below it.
    CScriptObject *child = findChild<CScriptObject *>(head, Qt::FindChildrenRecursively);
    if (child && dot >= 0)
        return child->findChildByPath(path.mid(dot + 1));
    return child;
}

QString CScriptObject::scriptId(const QString &method) const
{
    // The first character is dropped because the SIGNAL and SLOT macros put a type digit there:
    // "2changed()" becomes "changed()".
    const QByteArray signature = method.mid(1).toLatin1();
    const QMetaObject *mo = metaObject();
    QByteArray found;
    // Starting at methodOffset() leaves out inherited methods. Without a match the result is the
    // id with a bare trailing dot.
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
        if (mo->method(i).methodSignature() == signature)
            found = signature;
    }
    return objectId() + QLatin1Char('.') + QString::fromLatin1(found);
}

QList<QObject *> CScriptObject::virtualChildren(bool flagged) const
{
    return flagged ? m_flaggedVirtualChildren : m_virtualChildren;
}

void CScriptObject::addVirtualChild(QObject *child, bool flagged)
{
    if (!child)
        return;
    m_virtualChildren.append(child);
    if (flagged)
        m_flaggedVirtualChildren.append(child);
}

void CScriptObject::insertVirtualChild(int index, QObject *child)
{
    if (!child)
        return;
    // The index is clamped, so -1 inserts at the front and 10 in a list of 3 appends.
    m_virtualChildren.insert(qBound(0, index, m_virtualChildren.size()), child);
    m_flaggedVirtualChildren.append(child);
}

QObject *CScriptObject::removeVirtualChild(int index)
{
    if (index < 0 || index >= m_virtualChildren.size())
        return nullptr;
    // The index counts in the full list, so the flagged list is cleared by pointer. The object
    // itself is not deleted.
    QObject *child = m_virtualChildren.takeAt(index);
    m_flaggedVirtualChildren.removeAll(child);
    return child;
}

void CScriptObject::dumpScriptObjectTree()
{
}

void CScriptObject::blockSignals(bool b)
{
    // The qualified call is needed, as an unqualified one would recurse into this slot.
    QObject::blockSignals(b);
}
