#ifndef QUV_CSCRIPTOBJECT_H
#define QUV_CSCRIPTOBJECT_H

#include <QList>
#include <QObject>
#include <QScriptable>
#include <QString>

class QAction;

// A node of the object tree through which scripts reach their host. Scripts see the node
// under its object id, and its QObject children and virtual children below it. The target is
// the host object whose visibility the node stands for; neither it nor the virtual children
// are owned.
class CScriptObject : public QObject, public QScriptable
{
    Q_OBJECT
    Q_CLASSINFO("ScriptSkip", "true")
    Q_PROPERTY(bool visible READ isVisible WRITE setVisible)
public:
    CScriptObject(QObject *target, QObject *parent);
    ~CScriptObject() override;

    virtual QString fullPath() const;
    virtual QList<QAction *> contextActions() const;
    virtual QVariant scriptProperty(const QString &name);
    virtual QString objectId() const;
    virtual void setObjectId(const QString &id);
    virtual QList<const QMetaObject *> dependentMetaObjects();
    virtual bool isVisible() const;
    virtual void setVisible(bool visible);

    QObject *target() const;
    QString companyId() const;
    void setCompanyId(const QString &companyId);
    // The project of the script that is calling this node, when one is.
    QString projectName() const;

    bool addChild(CScriptObject *child);
    // Searches all descendants by object name, one "."-separated part after the other.
    CScriptObject *findChildByPath(const QString &path);
    // Object id, ".", and the signature of a method the node's own class declares.
    QString scriptId(const QString &method) const;

    QList<QObject *> virtualChildren(bool flagged) const;
    void addVirtualChild(QObject *child, bool flagged);
    void insertVirtualChild(int index, QObject *child);
    QObject *removeVirtualChild(int index);
    void dumpScriptObjectTree();

public slots:
    void blockSignals(bool b);

private:
    QString m_companyId;
    QObject *m_target;
    QString m_objectId;
    QList<QObject *> m_virtualChildren;
    QList<QObject *> m_flaggedVirtualChildren;
};

#endif
