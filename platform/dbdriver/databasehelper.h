#ifndef QUV_DATABASEHELPER_H
#define QUV_DATABASEHELPER_H

#include <QObject>
#include <QSqlDatabase>

// Keeps a copy of a connection so that a signal from elsewhere (a proxy channel that dropped)
// can close it on the thread that owns it.
class DatabaseHelper : public QObject
{
    Q_OBJECT
public:
    explicit DatabaseHelper(QSqlDatabase db, QObject *parent = nullptr);

public slots:
    void dbClose();

private:
    QSqlDatabase m_db;
};

#endif
