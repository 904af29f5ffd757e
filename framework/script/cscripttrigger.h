#ifndef QUV_CSCRIPTTRIGGER_H
#define QUV_CSCRIPTTRIGGER_H

#include <QObject>
#include <QString>

// A named trigger that scripts or native code fire; listeners get the name.
class CScriptTrigger : public QObject
{
    Q_OBJECT
public:
    explicit CScriptTrigger(const QString &name);

signals:
    void trigger(const QString &);

public slots:
    void runTrigger();

private:
    QString m_name;
};

#endif
